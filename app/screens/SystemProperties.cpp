/*
 * Gathers facts about the machine for the screens: architecture, session type and desktop come
 * from Qt and environment variables at construction, and per-display sizes and refresh rates are
 * read through SDL's video subsystem. startAsyncLoad runs once: it reports unmapped gamepads,
 * creates a hidden SDL test window and starts a thread whose probeDecoders tries decoder setups in
 * a fixed order. The result returns through a queued call to updateDecoderProperties on the
 * object's thread, which emits change signals and destroys the window. Each SDL video init is
 * matched by a quit; the test window holds one until updateDecoderProperties or the destructor
 * releases it.
 */
#include "SystemProperties.h"

#include <streaming/mappings/GamepadMappings.h>
#include <streaming/video/FFmpegVideoDecoder.h>

#include <QGuiApplication>
#include <QLibraryInfo>
#include <QSysInfo>
#include <QThread>
#include <QVersionNumber>

#include <SDL.h>

namespace {

// What one probe attempt learns; every field stays false, and the size empty, unless the decoder
// initialized.
struct DecoderFacts
{
    bool works = false;
    bool hardware = false;
    bool fullScreen = false;
    bool hdr = false;
    QSize maximumResolution;
};

// Builds a test-only 1920x1080 at 60 fps decoder with a probe-only renderer for one format and
// decoder selection. It reads the capabilities of that decoder.
DecoderFacts probeOne(SDL_Window* testWindow, int videoFormat, int decoderSelection)
{
    DECODER_PARAMETERS params;
    params.window = testWindow;
    params.videoDecoderSelection = decoderSelection;
    params.rendererSelection = RS_PROBE_ONLY;
    params.videoFormat = videoFormat;
    params.width = 1920;
    params.height = 1080;
    params.frameRate = 60;
    params.testOnly = true;

    DecoderFacts facts;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "V-sync %s", "disabled");
    FFmpegVideoDecoder decoder(true);
    if (!decoder.initializeDecoder(params)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to load FFmpeg decoder");
        return facts;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "FFmpeg-based video decoder chosen");
    facts.works = true;
    facts.hardware = decoder.usesHardwareDecoding();
    facts.fullScreen = decoder.requiresFullScreen();
    facts.hdr = decoder.canRenderHdr();
    // The decoder's VideoSize becomes a QSize so it can go through the queued Q_ARG call as a
    // property value.
    const VideoSize size = decoder.maxDecodeResolution();
    facts.maximumResolution = QSize(size.width, size.height);
    return facts;
}

} // namespace

SystemProperties::SystemProperties(QObject* parent) : QObject(parent)
{
    const QString nativeArch = QSysInfo::currentCpuArchitecture();
    // An emulated build shows here: an i386 build on an x86_64 host compares "x86_64" with "i386",
    // giving true and the name "x64".
    m_IsWow64 = nativeArch != QSysInfo::buildCpuArchitecture();
    m_FriendlyNativeArchName = friendlyArchName(nativeArch);

    // Either a Wayland display socket or a session type of "wayland" counts as Wayland.
    m_IsRunningWayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
                         qgetenv("XDG_SESSION_TYPE") == QByteArrayLiteral("wayland");
    // XWayland means a Wayland session in which Qt runs through its xcb (X11) platform plugin.
    m_IsRunningXWayland = m_IsRunningWayland && QGuiApplication::platformName() == QLatin1String("xcb");

    // An unset variable reads as empty, which is not "0", so only an explicit "0" means there is
    // no desktop.
    m_HasDesktopEnvironment = qgetenv("HAS_DESKTOP_ENVIRONMENT") != QByteArrayLiteral("0");
    m_HasBrowser = m_HasDesktopEnvironment;
    m_UsesMaterial3Theme = QLibraryInfo::version() >= QVersionNumber(6, 5, 0);
    m_VersionString = QStringLiteral("6.3.4");

    // Filled at construction so the display getters answer before startAsyncLoad is ever called.
    refreshDisplays();
}

SystemProperties::~SystemProperties()
{
    // Joining the thread first means the probe no longer uses the test window when it is destroyed
    // below.
    waitForAsyncLoad();
    if (m_TestWindow != nullptr) {
        // The probe's answer never arrived (the event loop ended first).
        SDL_DestroyWindow(m_TestWindow);
        m_TestWindow = nullptr;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
}

QString SystemProperties::friendlyArchName(const QString& nativeArch)
{
    if (nativeArch == QLatin1String("i386")) {
        return QStringLiteral("x86");
    }
    if (nativeArch == QLatin1String("x86_64")) {
        return QStringLiteral("x64");
    }
    return nativeArch.toUpper();
}

int SystemProperties::normalizeRefreshRate(int refreshRate)
{
    if (refreshRate <= 0) {
        return 60;
    }
    if (refreshRate >= 58 && refreshRate <= 62) {
        return 60;
    }
    if (refreshRate >= 28 && refreshRate <= 32) {
        return 30;
    }
    // Other rates pass through unchanged, e.g. 75 stays 75, 144 stays 144, and 57 or 63 are not
    // rounded.
    return refreshRate;
}

QRect SystemProperties::getNativeResolution(int displayIndex)
{
    // Any index outside the list, negative or past the end, yields an empty QRect instead of
    // reading out of range.
    return displayIndex >= 0 && displayIndex < m_MonitorNativeResolutions.size()
               ? m_MonitorNativeResolutions[displayIndex]
               : QRect();
}

QRect SystemProperties::getSafeAreaResolution(int displayIndex)
{
    return displayIndex >= 0 && displayIndex < m_MonitorSafeAreaResolutions.size()
               ? m_MonitorSafeAreaResolutions[displayIndex]
               : QRect();
}

int SystemProperties::getRefreshRate(int displayIndex)
{
    // An unknown index answers 0, not the 60 Hz default that normalizeRefreshRate gives.
    return displayIndex >= 0 && displayIndex < m_MonitorRefreshRates.size() ? m_MonitorRefreshRates[displayIndex]
                                                                           : 0;
}

void SystemProperties::refreshDisplays()
{
    // On failure the lists from the previous call are left as they were.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s", SDL_GetError());
        return;
    }

    m_MonitorNativeResolutions.clear();
    m_MonitorSafeAreaResolutions.clear();
    m_MonitorRefreshRates.clear();

    const int displays = SDL_GetNumVideoDisplays();
    for (int display = 0; display < displays; display++) {
        SDL_DisplayMode desktopMode;
        // A display whose desktop mode can't be read adds an entry to none of the lists.
        if (SDL_GetDesktopDisplayMode(display, &desktopMode) != 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDesktopDisplayMode(%d) failed: %s", display,
                        SDL_GetError());
            continue;
        }

        // The refresh rate below is still recorded for a display skipped here.
        if (desktopMode.w > kMaxDisplaySide || desktopMode.h > kMaxDisplaySide) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Skipping resolution over 8K: %dx%d", desktopMode.w,
                        desktopMode.h);
        } else {
            m_MonitorNativeResolutions.append(QRect(0, 0, desktopMode.w, desktopMode.h));
            m_MonitorSafeAreaResolutions.append(QRect(0, 0, desktopMode.w, desktopMode.h));
        }

        // The desktop mode's rate may be a rounded-down fractional one; the display's own modes of
        // the same size tell the best rate it can run at that size.
        int refreshRate = desktopMode.refresh_rate;
        const int modes = SDL_GetNumDisplayModes(display);
        if (modes > 0) {
            // Example: a 2560x1440 desktop reporting 59 Hz whose modes at 2560x1440 list 59 and 60
            // ends at 60; modes of other sizes are ignored. If none match, 0 is left and becomes
            // 60 in normalizeRefreshRate.
            refreshRate = 0;
            for (int i = 0; i < modes; i++) {
                SDL_DisplayMode mode;
                if (SDL_GetDisplayMode(display, i, &mode) == 0 && mode.w == desktopMode.w &&
                    mode.h == desktopMode.h && mode.refresh_rate > refreshRate) {
                    refreshRate = mode.refresh_rate;
                }
            }
        }
        if (refreshRate <= 0) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Display %d reports no refresh rate; assuming 60 Hz",
                        display);
        }
        refreshRate = normalizeRefreshRate(refreshRate);
        m_MonitorRefreshRates.append(refreshRate);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Display %d: %dx%d at %d Hz", display, desktopMode.w,
                    desktopMode.h, refreshRate);
    }

    // Balances the init at the top, so each refresh leaves SDL's video reference count as it found
    // it.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void SystemProperties::startAsyncLoad()
{
    // The flag is set before anything can fail, so a second call does nothing even if this one
    // returned early.
    if (m_AsyncLoadStarted) {
        return;
    }
    m_AsyncLoadStarted = true;

    const QString unmapped = GamepadMappings::listUnmappedGamepads();
    // The signal fires only when there is something to report; an empty list leaves the property
    // unchanged.
    if (!unmapped.isEmpty()) {
        m_UnmappedGamepads = unmapped;
        emit unmappedGamepadsChanged();
    }

    // This init is held past the end of the method; updateDecoderProperties or the destructor
    // quits it along with the window.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s", SDL_GetError());
        return;
    }
    // A hidden 1280x720 window, first Vulkan-capable, then plain if that window can't be made.
    m_TestWindow = SDL_CreateWindow("", 0, 0, 1280, 720, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
    if (m_TestWindow == nullptr) {
        m_TestWindow = SDL_CreateWindow("", 0, 0, 1280, 720, SDL_WINDOW_HIDDEN);
    }
    if (m_TestWindow == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create window for hardware decode test: %s",
                     SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return;
    }

    // Its own init and quit nest inside the one held for the window, so the subsystem stays up for
    // the probe.
    refreshDisplays();

    // The thread gets the window through this copy and not through the member, which the GUI
    // thread may clear.
    SDL_Window* testWindow = m_TestWindow;
    m_QueryThread = QThread::create([testWindow, this]() { probeDecoders(testWindow, this); });
    m_QueryThread->setObjectName(QStringLiteral("System Properties Async Query Thread"));
    m_QueryThread->start(QThread::InheritPriority);
}

void SystemProperties::probeDecoders(SDL_Window* testWindow, SystemProperties* target)
{
    // A working hardware 10-bit HEVC decoder settles every fact, HDR included, in one attempt.
    DecoderFacts best = probeOne(testWindow, VFMT_HEVC_10BIT, VDS_FORCE_HARDWARE);
    bool hdr = best.hdr;
    // Otherwise HDR comes from the first of three 10-bit attempts that works, and the other facts
    // from 8-bit HEVC in hardware, then H.264 with automatic selection. For example, with hardware
    // AV1 10-bit reporting HDR, hdr is true while the other facts come from HEVC or H.264.
    if (!best.works) {
        hdr = false;
        const std::pair<int, int> hdrAttempts[] = {{VFMT_AV1_10BIT, VDS_FORCE_HARDWARE},
                                                   {VFMT_HEVC_10BIT, VDS_FORCE_SOFTWARE},
                                                   {VFMT_AV1_10BIT, VDS_FORCE_SOFTWARE}};
        for (const auto& [format, selection] : hdrAttempts) {
            const DecoderFacts facts = probeOne(testWindow, format, selection);
            if (facts.works) {
                hdr = facts.hdr;
                break;
            }
        }
        best = probeOne(testWindow, VFMT_HEVC, VDS_FORCE_HARDWARE);
        if (!best.works) {
            best = probeOne(testWindow, VFMT_H264, VDS_AUTO);
        }
        if (!best.works) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to find ANY working H.264 or HEVC decoder!");
        }
    }

    // With no working decoder at all these defaults are sent; hdr is already false.
    bool hardware = true;
    bool fullScreen = false;
    QSize maximumResolution;
    if (best.works) {
        hardware = best.hardware;
        fullScreen = best.fullScreen;
        maximumResolution = best.maximumResolution;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                "Decoder capabilities: hardware acceleration %d, always full screen %d, maximum resolution "
                "%dx%d, HDR %d",
                hardware, fullScreen, maximumResolution.width(), maximumResolution.height(), hdr);
    // The queued call runs updateDecoderProperties, looked up by name, on target's thread, so the
    // probe thread never writes the properties.
    QMetaObject::invokeMethod(target, "updateDecoderProperties", Qt::QueuedConnection, Q_ARG(bool, hardware),
                              Q_ARG(bool, fullScreen), Q_ARG(QSize, maximumResolution), Q_ARG(bool, hdr));
}

void SystemProperties::waitForAsyncLoad()
{
    // Before startAsyncLoad, or after an earlier wait, there is no thread and the call returns at
    // once.
    if (m_QueryThread == nullptr) {
        return;
    }
    // Blocks until probeDecoders has returned; deleting the QThread is only done after that.
    m_QueryThread->wait();
    delete m_QueryThread;
    m_QueryThread = nullptr;
}

void SystemProperties::updateDecoderProperties(bool hasHardwareAcceleration, bool rendererAlwaysFullScreen,
                                               QSize maximumResolution, bool supportsHdr)
{
    // Each property emits its signal only when the value changes, so a result equal to the
    // defaults emits nothing.
    if (hasHardwareAcceleration != m_HasHardwareAcceleration) {
        m_HasHardwareAcceleration = hasHardwareAcceleration;
        emit hasHardwareAccelerationChanged();
    }
    if (rendererAlwaysFullScreen != m_RendererAlwaysFullScreen) {
        m_RendererAlwaysFullScreen = rendererAlwaysFullScreen;
        emit rendererAlwaysFullScreenChanged();
    }
    if (maximumResolution != m_MaximumResolution) {
        m_MaximumResolution = maximumResolution;
        emit maximumResolutionChanged();
    }
    if (supportsHdr != m_SupportsHdr) {
        m_SupportsHdr = supportsHdr;
        emit supportsHdrChanged();
    }

    // The null check keeps the destructor from destroying the window and quitting the subsystem a
    // second time.
    if (m_TestWindow != nullptr) {
        SDL_DestroyWindow(m_TestWindow);
        m_TestWindow = nullptr;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
}
