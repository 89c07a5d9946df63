#include "Session.h"

#include <service/LowLatencyTuning.h>

#include <base/LogSink.h>
#include <preferences/StreamingPreferences.h>
#include <service/StreamPresence.h>
#include <streaming/video/FFmpegVideoDecoder.h>
#include <streaming/video/StreamUtils.h>

#include <QGuiApplication>
#include <QWindow>

#include <SDL.h>

// The session's stream phase on the GUI thread: the stream window, its event loop, decoder rebuilds
// and full screen, and what the input bridge asks of the session.

namespace {

// Effect blocks travel in user events; any left in the queue when the loop ends are freed here.
void discardQueuedUserEvents()
{
    SDL_Event events[32];
    int count;
    while ((count = SDL_PeepEvents(events, 32, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT)) > 0) {
        for (int i = 0; i < count; i++) {
            if (events[i].user.code == SUE_ADAPTIVE_TRIGGERS) {
                SDL_free(events[i].user.data2);
            }
        }
    }
}

} // namespace

void Session::exec()
{
    if (!m_ConnectionStarted || !m_WindowOpened) {
        m_InputBridge.reset();
        m_Window.destroy();
        m_WindowOpened = false;
        m_GamepadSubsystems.reset();
        if (m_SdlVideoStarted) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            m_SdlVideoStarted = false;
        }
        queueCleanup();
        return;
    }

    // The stream window exists from here on.
    fitStreamWindowToStream();
    startStreamLoop();
    runEventLoop();
    // The event loop has ended; the window is still there until endStream destroys it.
    endStream();
}

// The window-creation step, run by start while the connection starts (Qt events are not processed
// here: the start thread's end, which runs exec, must not overtake it).
bool Session::openStreamWindow()
{
    const StreamWindow::Geometry geometry =
        m_Window.computeGeometry(m_QtWindow, m_StreamConfig.width, m_StreamConfig.height);
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);

    uint32_t flags = SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE;
    if (!m_FullScreenWanted && m_QtWindow) {
        // The stream window takes over the state the user left the program's window in.
        if (m_QtWindow->windowStates() & Qt::WindowMaximized) {
            flags |= SDL_WINDOW_MAXIMIZED;
        }
        if (m_QtWindow->windowStates() & Qt::WindowMinimized) {
            flags |= SDL_WINDOW_MINIMIZED;
        }
    }
    if (!m_Window.create("Orvo Deruz", geometry, flags)) {
        return false;
    }

    m_InputBridge->setWindow(m_Window.window());
    m_Window.setIconFromResource(":/res/orvo-logo.png");
    return true;
}

// Once the connection has started: the full-screen mode for the stream the host agreed to.
void Session::fitStreamWindowToStream()
{
    m_Window.pickFullScreenDisplayMode(m_VideoWidth, m_VideoHeight, m_VideoFps);
    if (m_FullScreenWanted) {
        const uint32_t now = m_Window.setFullScreen(true, m_FullScreenMode);
        if (now == StreamWindow::kFullScreenDesktop &&
            m_FullScreenMode == StreamWindow::kFullScreenExclusive) {
            m_FullScreenMode = StreamWindow::kFullScreenDesktop;
        }
        m_FullScreenWanted = m_Window.isFullScreen();
    }
}

// Everything the stream changes about the desktop while it runs; endStream undoes it.
void Session::startStreamLoop()
{
    m_MouseCaptureDue = m_FullScreenWanted || m_Preferences->absoluteMouseMode();
    if (m_Preferences->keepAwake()) {
        SDL_DisableScreenSaver();
    }
    if (QGuiApplication::platformName() == QLatin1String("eglfs")) {
        QGuiApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
        m_CursorOverridden = true;
    }
    SDL_SetHint("SDL_TIMER_RESOLUTION", "1");
    LowLatencyTuning::apply();
    m_DisplayIndex = m_Window.displayIndex();
    m_AbnormalEnd.store(false);
    m_Overlay.setOverlayEnabled(OVERLAY_PERFORMANCE, m_Preferences->showPerformanceOverlay());
    LogSink::activeStreamCount.fetch_add(1);
    StreamPresence::start(m_Preferences->richPresence());
}

// Until the stream ends (quit event) or loses its picture (a decoder that could not be rebuilt).
void Session::runEventLoop()
{
    for (;;) {
        SDL_Event event;
        if (!SDL_WaitEventTimeout(&event, 1000)) {
            continue;
        }
        if (m_InputBridge->handleEvent(event)) {
            continue;
        }

        bool recreate = false;
        switch (event.type) {
        case SDL_QUIT:
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Quit event received");
            return;
        case SDL_WINDOWEVENT:
            handleWindowEvent(event.window, recreate);
            break;
        case SDL_RENDER_DEVICE_RESET:
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Recreating renderer by internal request: %d",
                        event.type);
            recreate = true;
            break;
        case SDL_USEREVENT:
            if (event.user.code == SUE_FRAME_READY) {
                // Frames of a decoder that is gone (or failed to come back) may still be queued.
                if (m_Decoder) {
                    m_Decoder->drawPendingFrame();
                }
            } else if (event.user.code == SUE_FLUSH_BARRIER) {
                m_FlushBarrierCount--;
            }
            break;
        default:
            break;
        }

        if (recreate && !recreateDecoder()) {
            return;
        }
    }
}

// Right after the event loop ended: the desktop back as it was, the decoder and window gone, and the
// cleanup queued.
void Session::endStream()
{
    LogSink::activeStreamCount.fetch_sub(1);
    StreamPresence::stop();
    if (m_InputBridge) {
        m_InputBridge->setMouseCaptured(false);
    }
    SDL_EnableScreenSaver();
    SDL_SetHint("SDL_TIMER_RESOLUTION", "0");
    LowLatencyTuning::restore();
    if (m_CursorOverridden) {
        QGuiApplication::restoreOverrideCursor();
        m_CursorOverridden = false;
    }
    m_InputBridge.reset();
    m_GamepadSubsystems.reset();
    {
        std::lock_guard<std::mutex> lock(m_DecoderGuard);
        m_Decoder.reset();
    }
    if (!m_FullScreenWanted && m_QtWindow) {
        const bool sdlMinimized = m_Window.isMinimized();
        const bool qtMinimized = (m_QtWindow->windowStates() & Qt::WindowMinimized) != 0;
        if (sdlMinimized && !qtMinimized) {
            m_QtWindow->setWindowStates(m_QtWindow->windowStates() | Qt::WindowMinimized);
        } else if (!sdlMinimized && qtMinimized) {
            m_QtWindow->setWindowStates(m_QtWindow->windowStates() & ~Qt::WindowMinimized);
        }
    }
    m_Window.destroy();
    discardQueuedUserEvents();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    m_SdlVideoStarted = false;
    queueCleanup();
}

void Session::handleWindowEvent(const SDL_WindowEvent& event, bool& recreate)
{
    switch (event.event) {
    case SDL_WINDOWEVENT_LEAVE:
        m_InputBridge->onWindowMouseLeave();
        break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
        if (m_Preferences->muteOnFocusLoss()) {
            m_Audio.setMutedByFocus(false);
        }
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        if (m_Preferences->muteOnFocusLoss()) {
            m_Audio.setMutedByFocus(true);
        }
        m_InputBridge->onWindowFocusLost();
        break;
    default:
        break;
    }

    const bool sizeOrShown =
        event.event == SDL_WINDOWEVENT_SIZE_CHANGED || (event.event == SDL_WINDOWEVENT_SHOWN && !m_Decoder);
    if (!sizeOrShown && event.event != SDL_WINDOWEVENT_DISPLAY_CHANGED) {
        return;
    }
    if (sizeOrShown && m_Window.isMinimized()) {
        return;
    }
    if (m_FlushBarrierCount > 0) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Dropping window event during flush: %d (%d %d)",
                    event.event, event.data1, event.data2);
        return;
    }

    if (m_Decoder) {
        WindowChangeNotice notice;
        if (event.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            notice.flags |= WindowChangeNotice::WINDOW_SIZE_CHANGED;
            notice.width = event.data1;
            notice.height = event.data2;
        }
        const int display = m_Window.displayIndex();
        if (display != m_DisplayIndex) {
            notice.flags |= WindowChangeNotice::WINDOW_DISPLAY_CHANGED;
            notice.displayIndex = display;

            SDL_DisplayMode oldMode;
            SDL_DisplayMode newMode;
            if (SDL_GetCurrentDisplayMode(m_DisplayIndex, &oldMode) != 0 ||
                SDL_GetCurrentDisplayMode(display, &newMode) != 0 ||
                oldMode.refresh_rate != newMode.refresh_rate) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                            "Forcing renderer recreation due to refresh rate change between displays");
                notice.flags = 0;
            }
        }

        if (notice.flags != 0 && m_Decoder->handleWindowChange(notice)) {
            if (notice.flags & WindowChangeNotice::WINDOW_DISPLAY_CHANGED) {
                m_Window.pickFullScreenDisplayMode(m_VideoWidth, m_VideoHeight, m_VideoFps);
                m_DisplayIndex = display;
            }
            return;
        }
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Recreating renderer for window event: %d (%d %d)", event.event,
                event.data1, event.data2);
    recreate = true;
}

bool Session::recreateDecoder()
{
    std::unique_lock<std::mutex> lock(m_DecoderGuard);
    m_Decoder.reset();

    SDL_PumpEvents();
    // Window events already queued describe the window before this rebuild; the barrier marks where
    // they end so the loop can drop them.
    m_FlushBarrierCount++;
    pushUserEvent(SUE_FLUSH_BARRIER, nullptr, nullptr);

    const int display = m_Window.displayIndex();
    if (display != m_DisplayIndex) {
        m_DisplayIndex = display;
        m_Window.pickFullScreenDisplayMode(m_VideoWidth, m_VideoHeight, m_VideoFps);
    }
    SDL_PumpEvents();
    SDL_FlushEvent(SDL_RENDER_DEVICE_RESET);

    bool vsync = m_Preferences->enableVsync();
    bool pacing = vsync && m_Preferences->framePacing();
    if (m_Window.refreshRate() + 5 < m_VideoFps) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Disabling V-sync because refresh rate limit exceeded");
        vsync = false;
        pacing = false;
    }

    DECODER_PARAMETERS params;
    params.window = m_Window.window();
    params.videoDecoderSelection = m_Preferences->videoDecoderSelection();
    params.rendererSelection = m_Preferences->rendererSelection();
    params.videoFormat = m_VideoFormat;
    params.width = m_VideoWidth;
    params.height = m_VideoHeight;
    params.frameRate = m_VideoFps;
    params.enableVsync = vsync;
    params.enableFramePacing = pacing;
    params.context = &m_PipelineContext;
    params.rebuild = m_DecoderBuilt;
    m_Decoder = FFmpegVideoDecoder::create(params);
    if (!m_Decoder) {
        lock.unlock();
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to recreate decoder after reset");
        emit displayLaunchError(
            tr("Unable to initialize video decoder. Please check your streaming settings and try again."));
        // A stream that lost its picture did not end cleanly: no quitting the app on the host.
        m_AbnormalEnd.store(true);
        return false;
    }

    m_DecoderBuilt = true;
    if (m_MouseCaptureDue) {
        m_MouseCaptureDue = false;
        m_InputBridge->setMouseCaptured(true);
    }
    requestIdrFrame();
    m_Decoder->applyHdrMode(hostHdrModeEnabled());
    m_InputBridge->applyPointerConfinement();
    return true;
}

void Session::switchFullScreen()
{
    const uint32_t windowFlags = SDL_GetWindowFlags(m_Window.window());
    const bool isFullScreen = (windowFlags & SDL_WINDOW_FULLSCREEN) != 0;
    const uint32_t effective =
        isFullScreen ? (windowFlags & StreamWindow::kFullScreenDesktop) : m_FullScreenMode;
    const bool exclusive = effective == StreamWindow::kFullScreenExclusive;

    if (exclusive) {
        // The renderer holds on to the exclusive display mode; it must go before the mode changes.
        std::lock_guard<std::mutex> lock(m_DecoderGuard);
        m_Decoder.reset();
    }

    const uint32_t now = m_Window.setFullScreen(!isFullScreen, m_FullScreenMode);
    if (!isFullScreen && now == StreamWindow::kFullScreenDesktop &&
        m_FullScreenMode == StreamWindow::kFullScreenExclusive) {
        m_FullScreenMode = StreamWindow::kFullScreenDesktop;
    }

    if (exclusive) {
        SDL_Event event = {};
        event.type = SDL_RENDER_DEVICE_RESET;
        if (SDL_PushEvent(&event) < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Could not queue fullscreen renderer reset: %s",
                         SDL_GetError());
        }
    }

    m_InputBridge->applyKeyboardGrab();
    m_InputBridge->applyPointerConfinement();
}

void Session::quitAndExit(bool quitApp)
{
    if (quitApp) {
        // For this session only; the stored preference is left as the user set it.
        m_Preferences->setQuitAppAfter(true);
    }
    m_ExitAfterSession.store(true);
}

void Session::togglePerformanceOverlay()
{
    m_Overlay.setOverlayEnabled(OVERLAY_PERFORMANCE, !m_Overlay.isOverlayEnabled(OVERLAY_PERFORMANCE));
}

void Session::gamepadMouseNotice(bool entering)
{
    const int notices = m_GamepadMouseNotices.fetch_add(entering ? 1 : -1) + (entering ? 1 : -1);
    if (notices > 0) {
        m_Overlay.setOverlayText(
            OVERLAY_STATUS,
            tr("Gamepad mouse mode active\nLong press Start to deactivate").toUtf8().constData());
        m_Overlay.setOverlayEnabled(OVERLAY_STATUS, true);
    } else {
        m_Overlay.setOverlayEnabled(OVERLAY_STATUS, false);
    }
}
