/*
 * Prepares and starts one stream. initialize draws the stream key, starts SDL video, runs the
 * launch checks and a test decoder in a hidden window, and fills the stream request and callbacks.
 * start brings up gamepads and input, opens the stream window, and hands the launch to a separate
 * thread. That thread waits on the one-slot sessionSlot, publishes the session as currentSession,
 * asks the host to launch or resume the app and starts the connection; exec then runs through a
 * queued finished signal. interrupt can arrive at any of these steps, and the flag it sets is
 * checked before each one that would start the connection.
 */
#include "Session.h"

#include "AsyncConnectionStartThread.h"
#include "DeferredSessionCleanupTask.h"
#include "LaunchChecker.h"

#include <streaming/mappings/GamepadMappings.h>
#include <streaming/video/FFmpegVideoDecoder.h>

#include <hosts/NvComputer.h>
#include <hosts/NvHTTP.h>
#include <preferences/StreamingPreferences.h>

#include <QHostAddress>
#include <QQuickWindow>
#include <QReadLocker>
#include <QThreadPool>

#include <SDL.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

// The session's construction, launch checks, launch and start, and its hand-over to the cleanup.
// The stream loop is in SessionLoop.cpp, the core's callbacks in SessionCallbacks.cpp.

std::atomic<Session*> Session::currentSession{nullptr};
// At most one session holds this slot at a time; runStartThread blocks on it before doing anything
// with the connection.
QSemaphore Session::sessionSlot(1);

namespace {

// Every stream the host offers to encrypt.
constexpr int kEncryptEverything = static_cast<int>(0xFFFFFFFF);

// Reads CPUID leaf 1 and tests bit 25 of ECX, the AES instruction flag. __get_cpuid returns 0 when
// that leaf is unavailable, and other architectures always report false, so video encryption is
// then not requested.
bool cpuHasAes()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (ecx & (1u << 25)) != 0;
#else
    return false;
#endif
}

// True only when HAS_DESKTOP_ENVIRONMENT parses as an integer equal to 0; an unset, empty or
// non-numeric value counts as having a desktop.
bool hasNoDesktopEnvironment()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("HAS_DESKTOP_ENVIRONMENT", &ok);
    return ok && value == 0;
}

// An environment override of an integer setting: true with the value when the variable is set.
bool envOverride(const char* name, int& value)
{
    const QByteArray text = qgetenv(name);
    if (text.isEmpty()) {
        return false;
    }
    bool ok = false;
    // Base 0 accepts C-style prefixes, so "0x10" reads as 16; on a parse failure the caller's
    // value is left as it was.
    const int parsed = text.toInt(&ok, 0);
    if (!ok) {
        return false;
    }
    value = parsed;
    return true;
}

} // namespace

// A null preferences pointer falls back to the shared instance. Full screen is wanted unless the
// mode is windowed on a desktop; applyChosenDecoder may still turn it on.
Session::Session(NvComputer* computer, const NvApp& app, StreamingPreferences* preferences, QObject* parent)
    : QObject(parent), m_Preferences(preferences ? preferences : StreamingPreferences::sharedInstance()),
      m_Computer(computer), m_App(app)
{
    m_FullScreenWanted =
        m_Preferences->windowMode() != StreamingPreferences::WM_WINDOWED || hasNoDesktopEnvironment();
    resetStreamSettings(&m_StreamConfig);
    resetVideoCallbacks(&m_VideoCallbacks);
    resetAudioCallbacks(&m_AudioCallbacks);
}

// Quits the video subsystem only when initialize left it started, so each successful
// SDL_InitSubSystem is matched by exactly one quit.
Session::~Session()
{
    if (m_SdlVideoStarted) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
}

// Copies what the launch needs of the host while holding the computer's read lock, so the checks
// and logging read this copy without the lock; launchAndConnect re-reads several of these fields
// before the host request.
void Session::readHostFacts()
{
    QReadLocker locker(&m_Computer->lock);
    m_Host.name = m_Computer->name;
    m_Host.gpuModel = m_Computer->gpuModel;
    m_Host.gfeVersion = m_Computer->hostSoftwareVersion;
    m_Host.appVersion = m_Computer->hostAppVersion;
    m_Host.activeAddress = m_Computer->activeEndpoint.address;
    m_Host.codecModes = m_Computer->codecModeSupport;
    m_Host.maxLumaPixelsHevc = m_Computer->maxLumaPixelsHevc;
    m_Host.serverVersionSupported = m_Computer->serverVersionSupported;
    m_Host.isNvidiaSoftware = m_Computer->isNvidiaSoftware;
    m_Host.displayModes.clear();
    for (const HostDisplayMode& mode : m_Computer->displayModes) {
        m_Host.displayModes.append(qMakePair(mode.width, mode.height));
    }
}

// Drops the warning entirely when configuration warnings are off; otherwise it emits one change
// signal per warning added.
void Session::addLaunchWarning(const QString& text)
{
    if (!m_Preferences->configurationWarnings()) {
        return;
    }
    m_LaunchWarnings.append(text);
    emit launchWarningsChanged();
}

// Returns false with SDL video stopped again on any failure; on success the stream request,
// callbacks and full-screen mode are filled in, and m_Formats holds the formats to offer.
bool Session::initialize(QQuickWindow* qtWindow)
{
    m_QtWindow = qtWindow;
    readHostFacts();

    // Drawn first, before anything needs undoing: a stream must never run on a key that is not random.
    unsigned char streamKey[sizeof(m_StreamConfig.streamAesKey)];
    // Only four bytes of IV are random; they fill the start of an IV that is zeroed first below.
    unsigned char streamIv[4];
    if (RAND_bytes(streamKey, sizeof(streamKey)) != 1 || RAND_bytes(streamIv, sizeof(streamIv)) != 1) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "RAND_bytes() failed: no random stream key");
        return false;
    }

    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s",
                     SDL_GetError());
        return false;
    }
    m_SdlVideoStarted = true;
    SDL_StopTextInput();

    resetStreamSettings(&m_StreamConfig);
    m_StreamConfig.width = m_Preferences->width();
    m_StreamConfig.height = m_Preferences->height();
    // Asked once now so that the display the stream will open on (and its reserved areas) is known.
    m_Window.computeGeometry(m_QtWindow, m_StreamConfig.width, m_StreamConfig.height);

    // Tried first with the Vulkan flag, so that renderers needing a Vulkan-capable window can be
    // tested; if that fails a plain hidden window is tried, and if both fail the video start is
    // undone.
    SDL_Window* testWindow = SDL_CreateWindow("", 0, 0, 1280, 720, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
    if (testWindow == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Failed to create test window with platform flags: %s",
                    SDL_GetError());
        testWindow = SDL_CreateWindow("", 0, 0, 1280, 720, SDL_WINDOW_HIDDEN);
        if (testWindow == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create window for hardware decode test: %s",
                         SDL_GetError());
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            m_SdlVideoStarted = false;
            return false;
        }
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Server GPU: %s", qUtf8Printable(m_Host.gpuModel));
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Server GFE version: %s", qUtf8Printable(m_Host.gfeVersion));

    resetVideoCallbacks(&m_VideoCallbacks);
    m_VideoCallbacks.setup = videoSetup;
    m_StreamConfig.fps = m_Preferences->fps();
    m_StreamConfig.bitrate = m_Preferences->bitrateKbps();
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Video bitrate: %d kbps", m_StreamConfig.bitrate);

    // Encrypting video costs little only with AES instructions and cores to spare.
    m_StreamConfig.encryptWishes =
        cpuHasAes() && SDL_GetCPUCount() > 2 ? kEncryptEverything : WANT_AUDIO_ENCRYPTION;

    // The key is copied into the request and the local copy is then wiped; the IV is zeroed, then
    // its first four bytes are set from streamIv.
    memcpy(m_StreamConfig.streamAesKey, streamKey, sizeof(streamKey));
    memset(m_StreamConfig.streamAesIv, 0, sizeof(m_StreamConfig.streamAesIv));
    memcpy(m_StreamConfig.streamAesIv, streamIv, sizeof(streamIv));
    OPENSSL_cleanse(streamKey, sizeof(streamKey));

    // Any audio setting other than 5.1 or 7.1 becomes stereo.
    switch (m_Preferences->audioConfig()) {
    case StreamingPreferences::AC_51_SURROUND:
        m_StreamConfig.audioLayoutCode = AUDIO_LAYOUT_51_SURROUND;
        break;
    case StreamingPreferences::AC_71_SURROUND:
        m_StreamConfig.audioLayoutCode = AUDIO_LAYOUT_71_SURROUND;
        break;
    default:
        m_StreamConfig.audioLayoutCode = AUDIO_LAYOUT_STEREO;
        break;
    }

    resetAudioCallbacks(&m_AudioCallbacks);
    m_AudioCallbacks.init = audioInit;
    m_AudioCallbacks.cleanup = audioCleanup;
    m_AudioCallbacks.playPacket = audioPlayPacket;
    m_AudioCallbacks.capabilities = CAPABILITY_ANY_PACKET_DURATION;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio channel count: %d",
                AUDIO_LAYOUT_CHANNEL_COUNT(m_StreamConfig.audioLayoutCode));
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio channel mask: %X",
                AUDIO_LAYOUT_CHANNEL_MASK(m_StreamConfig.audioLayoutCode));

    // Exclusive full screen only when the user chose full screen mode or there is no desktop;
    // windowed and other modes on a desktop get desktop full screen.
    m_FullScreenMode =
        m_Preferences->windowMode() != StreamingPreferences::WM_FULLSCREEN && !hasNoDesktopEnvironment()
            ? StreamWindow::kFullScreenDesktop
            : StreamWindow::kFullScreenExclusive;

    // Short-circuit order matters: the decoder is only built after the checks succeed, which
    // guarantees m_Formats is not empty for applyChosenDecoder. The test window is destroyed on
    // both paths.
    bool ok = runLaunchChecks(testWindow) && applyChosenDecoder(testWindow);

    SDL_DestroyWindow(testWindow);
    if (!ok) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        m_SdlVideoStarted = false;
    }
    return ok;
}

// The checker's formats and size are taken even when it reports an error. Its warnings go through
// addLaunchWarning, so they are dropped when configuration warnings are off. An error is shown and
// makes this return false.
bool Session::runLaunchChecks(SDL_Window* testWindow)
{
    LaunchChecker::Host host;
    host.name = m_Host.name;
    host.gfeVersion = m_Host.gfeVersion;
    host.codecModes = m_Host.codecModes;
    host.maxLumaPixelsHevc = m_Host.maxLumaPixelsHevc;
    host.serverVersionSupported = m_Host.serverVersionSupported;
    host.isNvidiaSoftware = m_Host.isNvidiaSoftware;
    LaunchChecker checker(*m_Preferences, host, m_App.appCollectorGame, testWindow);
    LaunchChecker::Result result = checker.run(m_StreamConfig.width, m_StreamConfig.height,
                                               m_StreamConfig.fps, m_StreamConfig.audioLayoutCode);

    m_Formats = result.formats;
    m_StreamConfig.width = result.width;
    m_StreamConfig.height = result.height;
    for (const QString& warning : result.warnings) {
        addLaunchWarning(warning);
    }
    if (!result.error.isEmpty()) {
        emit displayLaunchError(result.error);
        return false;
    }
    return true;
}

// The decoder and renderer the stream will use, built once in the test window: its capabilities and
// colour choices go into the stream request.
bool Session::applyChosenDecoder(SDL_Window* testWindow)
{
    // The best format is first; the list is not empty here because runLaunchChecks only succeeds
    // with a non-empty list.
    m_StreamConfig.acceptedFormats = m_Formats.first();

    DECODER_PARAMETERS params;
    params.window = testWindow;
    params.videoDecoderSelection = m_Preferences->videoDecoderSelection();
    params.rendererSelection = m_Preferences->rendererSelection();
    params.videoFormat = m_StreamConfig.acceptedFormats;
    params.width = m_StreamConfig.width;
    params.height = m_StreamConfig.height;
    params.frameRate = m_StreamConfig.fps;
    params.testOnly = true;
    const std::unique_ptr<IVideoDecoder> decoder = FFmpegVideoDecoder::create(params);
    if (!decoder) {
        return false;
    }
    m_VideoCallbacks.capabilities = decoder->capabilityBits();
    // A pull renderer fetches frames itself, so submitDecodeUnit stays unset; otherwise decoded
    // units are pushed to submitDecodeUnit.
    if (!(m_VideoCallbacks.capabilities & CAPABILITY_PULL_RENDERER)) {
        m_VideoCallbacks.submitDecodeUnit = submitDecodeUnit;
    }

    int value = 0;
    // Each override replaces the decoder's choice only when its variable parses; value is shared
    // between the two, but each successful parse overwrites it.
    if (envOverride("COLOR_SPACE_OVERRIDE", value)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using colorspace override: %d", value);
        m_StreamConfig.colorSpace = value;
    } else {
        m_StreamConfig.colorSpace = decoder->streamColorSpace();
    }
    if (envOverride("COLOR_RANGE_OVERRIDE", value)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using color range override: %d", value);
        m_StreamConfig.colorRange = value;
    } else {
        m_StreamConfig.colorRange = decoder->streamColorRange();
    }
    // A decoder that needs full screen turns it on; nothing here turns it off.
    if (decoder->requiresFullScreen()) {
        m_FullScreenWanted = true;
    }
    return true;
}

// The capture mode is converted by numeric value, so the preference enum and
// InputBridge::CaptureSysKeysMode must keep matching numbers.
InputBridge::Settings Session::inputSettings(const StreamingPreferences& preferences)
{
    InputBridge::Settings settings;
    settings.multiController = preferences.multiController();
    settings.gamepadMouse = preferences.gamepadMouse();
    settings.swapMouseButtons = preferences.swapMouseButtons();
    settings.reverseScrollDirection = preferences.reverseScrollDirection();
    settings.swapFaceButtons = preferences.swapFaceButtons();
    settings.captureSysKeysMode =
        static_cast<InputBridge::CaptureSysKeysMode>(preferences.captureSysKeysMode());
    settings.absoluteMouseMode = preferences.absoluteMouseMode();
    settings.absoluteTouchMode = preferences.absoluteTouchMode();
    return settings;
}

void Session::start()
{
    // The gamepad mappings (saved, environment and the mapping list) go in between the two subsystem
    // starts, so that the game-controller subsystem reports the attached pads with them.
    m_GamepadSubsystems = std::make_unique<GamepadSubsystems>(m_Preferences->backgroundGamepad());
    GamepadMappings::registerMappingsWithSdl(GamepadMappings::loadStoredMappings());
    m_GamepadSubsystems->startGameControllers();
    m_InputBridge = std::make_unique<InputBridge>(this, inputSettings(*m_Preferences), m_StreamConfig.width,
                                                  m_StreamConfig.height);

    // The wait for the session slot happens on the start thread: the previous session's cleanup may
    // still be stopping its connection, and the GUI thread must keep running meanwhile.
    auto* thread = new AsyncConnectionStartThread(this);
    thread->setObjectName(QStringLiteral("Async Conn Start"));
    // finished is emitted on the start thread, so both connections are queued: exec runs in this
    // session's thread only after runStartThread has set m_ConnectionStarted, and the thread
    // object is deleted later.
    connect(thread, &QThread::finished, this, &Session::exec);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);

    // The window is made while the host launches the app and the connection starts, not after them:
    // made afterwards it put off the first picture by its own making and by the IDR frame the decoder
    // then had to wait for, the frames that came meanwhile having overflowed the queue.
    m_WindowOpened = openStreamWindow();
}

// Blocks until the previous holder releases the slot, then publishes this session. m_HoldsSlot is
// set last, so interrupt only stops a connection once this session owns the slot. An interrupt
// that came during the wait skips the launch and leaves m_ConnectionStarted false.
void Session::runStartThread()
{
    sessionSlot.acquire();
    currentSession.store(this);
    m_HoldsSlot.store(true);
    m_ConnectionStarted = !m_Interrupted.load() && launchAndConnect();
}

// The flag stops runStartThread and launchAndConnect before a connection starts.
// interruptStreamConnection is only called once this session holds the slot. The pushed SDL_QUIT
// ends the stream's event loop.
void Session::interrupt()
{
    m_Interrupted.store(true);
    if (m_HoldsSlot.load()) {
        interruptStreamConnection();
    }
    SDL_Event event = {};
    event.type = SDL_QUIT;
    event.quit.timestamp = SDL_GetTicks();
    SDL_PushEvent(&event);
}

// Runs on the start thread. Returns false when the host request throws (after emitting a launch
// error), when the session was interrupted, or when the connection fails to start.
bool Session::launchAndConnect()
{
    const int width = m_StreamConfig.width;
    const int height = m_StreamConfig.height;

    bool gameOptimizations = m_Preferences->gameOptimizations();
    if (m_Host.isNvidiaSoftware) {
        // NVIDIA's own host can only optimise the game for a mode its display offers.
        bool found = false;
        // For example, a 1920x1080 stream keeps game optimisations only if the host lists
        // 1920x1080 among its modes; otherwise they are turned off.
        for (const auto& mode : m_Host.displayModes) {
            if (mode.first == width && mode.second == height) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Found host supported resolution: %dx%d", width,
                            height);
                found = true;
                break;
            }
        }
        gameOptimizations = gameOptimizations && found;
    }

    uint32_t runningGameId = 0;
    {
        // Re-read because these fields may have changed since initialize. A running game id other
        // than 0 makes the request a resume instead of a launch.
        QReadLocker locker(&m_Computer->lock);
        runningGameId = m_Computer->runningGameId;
        m_Host.activeAddress = m_Computer->activeEndpoint.address;
        m_Host.appVersion = m_Computer->hostAppVersion;
        m_Host.gfeVersion = m_Computer->hostSoftwareVersion;
        m_Host.codecModes = m_Computer->codecModeSupport;
    }

    QString rtspUrl;
    try {
        NvHTTP http(m_Computer);
        rtspUrl = http.startApp(runningGameId != 0 ? QStringLiteral("resume") : QStringLiteral("launch"),
                                m_Host.isNvidiaSoftware, m_App.id, &m_StreamConfig, gameOptimizations,
                                m_Preferences->playAudioOnHost(), m_InputBridge->attachedGamepadMask(),
                                !m_Preferences->multiController());
    } catch (const GfeHttpResponseException& e) {
        emit displayLaunchError(tr("Host returned error: %1").arg(e.toQString()));
        return false;
    } catch (const QtNetworkReplyException& e) {
        emit displayLaunchError(e.toQString());
        return false;
    }

    SERVER_INFORMATION serverInfo = {};
    // The strings are kept in members so that the pointers in serverInfo stay valid for the
    // connection; an empty GFE version or RTSP URL is passed as null.
    m_ServerAddress = m_Host.activeAddress.toUtf8();
    m_ServerAppVersion = m_Host.appVersion.toUtf8();
    m_ServerGfeVersion = m_Host.gfeVersion.toUtf8();
    m_RtspUrl = rtspUrl.toUtf8();
    serverInfo.hostAddress = m_ServerAddress.constData();
    serverInfo.hostAppVersion = m_ServerAppVersion.constData();
    serverInfo.hostGfeVersion = m_ServerGfeVersion.isEmpty() ? nullptr : m_ServerGfeVersion.constData();
    serverInfo.rtspUrl = m_RtspUrl.isEmpty() ? nullptr : m_RtspUrl.constData();
    serverInfo.serverCodecModeSupport = static_cast<int>(m_Host.codecModes);

    // A custom packet size also forces local mode, whatever the route to the host.
    if (m_Preferences->customPacketSize != 0) {
        m_StreamConfig.packetSize = m_Preferences->customPacketSize;
        m_StreamConfig.remoteMode = REMOTE_MODE_LOCAL;
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using custom packet size: %d bytes",
                    m_StreamConfig.packetSize);
    } else {
        m_StreamConfig.packetSize = 1392;
        switch (m_Computer->classifyActiveAddress()) {
        case NvComputer::AR_LAN:
            m_StreamConfig.remoteMode = REMOTE_MODE_LOCAL;
            break;
        case NvComputer::AR_VPN:
            m_StreamConfig.remoteMode = REMOTE_MODE_REMOTE;
            m_StreamConfig.packetSize = 1024;
            break;
        default:
            // Carrier-grade NAT space is where VPN overlays (Tailscale among them) put their peers.
            if (QHostAddress(m_Host.activeAddress)
                    .isInSubnet(QHostAddress(QStringLiteral("100.64.0.0")), 10)) {
                m_StreamConfig.remoteMode = REMOTE_MODE_REMOTE;
                m_StreamConfig.packetSize = 1024;
            } else {
                m_StreamConfig.remoteMode = REMOTE_MODE_AUTO;
            }
            break;
        }
    }

    // When YUV 4:4:4 was wanted but the chosen format lacks it, a bitrate equal to the 4:4:4
    // default drops to the normal default. A bitrate the user set themselves differs from that
    // default and is kept.
    if (m_Preferences->enableYUV444() && !(m_StreamConfig.acceptedFormats & VFMT_MASK_YUV444) &&
        m_StreamConfig.bitrate == m_Preferences->getDefaultBitrate(width, height, m_StreamConfig.fps, true)) {
        m_StreamConfig.bitrate = m_Preferences->getDefaultBitrate(width, height, m_StreamConfig.fps, false);
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                "Stream request: %dx%d at %d FPS, %d Kbps, packet %d, route mode %d, renderer %d, V-sync %d, "
                "pacing %d, absolute mouse %d",
                width, height, m_StreamConfig.fps, m_StreamConfig.bitrate, m_StreamConfig.packetSize,
                m_StreamConfig.remoteMode, static_cast<int>(m_Preferences->rendererSelection()),
                m_Preferences->enableVsync() ? 1 : 0, m_Preferences->framePacing() ? 1 : 0,
                m_Preferences->absoluteMouseMode() ? 1 : 0);

    CONNECTION_CALLBACKS connectionCallbacks = {};
    connectionCallbacks.stageStarting = onStageStarting;
    connectionCallbacks.stageFailed = onStageFailed;
    connectionCallbacks.streamTerminated = onStreamTerminated;
    connectionCallbacks.logLine = onLogLine;
    connectionCallbacks.rumble = onRumble;
    connectionCallbacks.linkStatusChanged = onLinkStatusChanged;
    connectionCallbacks.hdrModeChanged = onHdrModeChanged;
    connectionCallbacks.triggerRumble = onTriggerRumble;
    connectionCallbacks.motionReportRequest = onMotionReportRequest;
    connectionCallbacks.ledColorRequest = onLedColorRequest;
    connectionCallbacks.adaptiveTriggerRequest = onAdaptiveTriggerRequest;

    // Checked again right before connecting, so an interrupt that arrives during the host request
    // stops the connection from being started.
    if (m_Interrupted.load()) {
        return false;
    }
    if (startStreamConnection(&serverInfo, &m_StreamConfig, &connectionCallbacks, &m_VideoCallbacks,
                              &m_AudioCallbacks, nullptr, 0, nullptr, 0) != 0) {
        return false;
    }
    // Emitted from the start thread, after the connection has started.
    emit connectionStarted();
    return true;
}

void Session::queueCleanup()
{
    // The cleanup runs on a pool thread rather than the caller's thread, and the task is given
    // this session.
    QThreadPool::globalInstance()->start(new DeferredSessionCleanupTask(this));
}
