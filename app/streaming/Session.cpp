#include "Session.h"

#include "LowLatencyTuning.h"

#include "AsyncConnectionStartThread.h"
#include "DeferredSessionCleanupTask.h"

#include <FFmpegVideoDecoder.h>
#include <GamepadMappings.h>
#include <StreamUtils.h>

#include <LogSink.h>
#include <NetworkProbes.h>
#include <NvComputer.h>
#include <NvHTTP.h>
#include <StreamingPreferences.h>
#include <StreamPresence.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHostAddress>
#include <QQuickWindow>
#include <QReadLocker>
#include <QThreadPool>
#include <QWindow>

#include <SDL.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

std::atomic<Session*> Session::currentSession{nullptr};
QSemaphore Session::sessionSlot(1);

namespace {

// Format masks of the launch checks.
constexpr int kAllFormats = static_cast<int>(0xFFFFFFFF);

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
    const int parsed = text.toInt(&ok, 0);
    if (!ok) {
        return false;
    }
    value = parsed;
    return true;
}

QString portFlagsText(unsigned int flags)
{
    char buffer[128];
    formatPortFlags(flags, ", ", buffer, sizeof(buffer));
    return QString::fromUtf8(buffer);
}

int runPortTest(unsigned int flags)
{
    return NetworkProbes::probeHostPorts(NetworkProbes::connectionTestHost(), 443, flags);
}

bool pushUserEvent(int code, void* data1, void* data2)
{
    SDL_Event event = {};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    event.user.data1 = data1;
    event.user.data2 = data2;
    return SDL_PushEvent(&event) > 0;
}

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

void* packWord(uintptr_t value)
{
    return reinterpret_cast<void*>(value);
}

uintptr_t unpackWord(void* value)
{
    return reinterpret_cast<uintptr_t>(value);
}

} // namespace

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

Session::~Session()
{
    if (m_SdlVideoStarted) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
}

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

void Session::addLaunchWarning(const QString& text)
{
    if (!m_Preferences->configurationWarnings()) {
        return;
    }
    m_LaunchWarnings.append(text);
    emit launchWarningsChanged();
}

IVideoDecoder* Session::createDecoder(const DECODER_PARAMETERS& params)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "V-sync %s", params.enableVsync ? "enabled" : "disabled");
    auto* decoder = new FFmpegVideoDecoder(params.testOnly);
    if (decoder->initializeDecoder(params)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "FFmpeg-based video decoder chosen");
        return decoder;
    }
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to load FFmpeg decoder");
    delete decoder;
    return nullptr;
}

int Session::probeDecoder(SDL_Window* testWindow, int decoderSelection, int videoFormat)
{
    DECODER_PARAMETERS params;
    params.window = testWindow;
    params.videoDecoderSelection = decoderSelection;
    params.rendererSelection = RS_PROBE_ONLY;
    params.videoFormat = videoFormat;
    params.width = m_StreamConfig.width;
    params.height = m_StreamConfig.height;
    params.frameRate = m_StreamConfig.fps;
    params.testOnly = true;
    IVideoDecoder* decoder = createDecoder(params);
    if (decoder == nullptr) {
        return PROBE_NONE;
    }
    const int result = decoder->usesHardwareDecoding() ? PROBE_HARDWARE : PROBE_SOFTWARE;
    delete decoder;
    return result;
}

bool Session::initialize(QQuickWindow* qtWindow)
{
    m_QtWindow = qtWindow;
    readHostFacts();

    // Drawn first, before anything needs undoing: a stream must never run on a key that is not random.
    unsigned char streamKey[sizeof(m_StreamConfig.streamAesKey)];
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
        cpuHasAes() && SDL_GetCPUCount() > 2 ? static_cast<int>(0xFFFFFFFF) : WANT_AUDIO_ENCRYPTION;

    memcpy(m_StreamConfig.streamAesKey, streamKey, sizeof(streamKey));
    memset(m_StreamConfig.streamAesIv, 0, sizeof(m_StreamConfig.streamAesIv));
    memcpy(m_StreamConfig.streamAesIv, streamIv, sizeof(streamIv));
    OPENSSL_cleanse(streamKey, sizeof(streamKey));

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

    // Each 10-bit or 4:4:4 variant before its plain sibling; AV1, then HEVC, then H.264.
    m_Formats = VideoFormatList{VFMT_AV1_444_10BIT, VFMT_AV1_10BIT, VFMT_HEVC_444_10BIT, VFMT_HEVC_10BIT,
                                VFMT_AV1_444,       VFMT_AV1,       VFMT_HEVC_444,       VFMT_HEVC,
                                VFMT_H264_444,      VFMT_H264};

    switch (m_Preferences->videoCodecConfig()) {
    case StreamingPreferences::VCC_FORCE_H264:
        m_Formats.dropFormats(static_cast<int>(0xFFFFFFF0));
        break;
    case StreamingPreferences::VCC_FORCE_HEVC:
    case StreamingPreferences::VCC_FORCE_HEVC_HDR_DEPRECATED:
        m_Formats.dropFormats(static_cast<int>(0xFFFFF0FF));
        break;
    case StreamingPreferences::VCC_FORCE_AV1:
        // HEVC stays as a fallback until the host's AV1 support is known.
        m_Formats.dropFormats(static_cast<int>(0xFFFF00FF));
        break;
    default:
        orderFormatsForAutomaticCodec(testWindow);
        break;
    }

    if (!m_Preferences->enableYUV444()) {
        m_Formats.dropFormats(VFMT_MASK_YUV444);
    } else {
        m_Formats.moveFormatsToEnd(~VFMT_MASK_YUV444);
    }
    if (!m_Preferences->enableHdr()) {
        m_Formats.dropFormats(VFMT_MASK_10BIT);
    } else {
        m_Formats.moveFormatsToEnd(~VFMT_MASK_10BIT);
    }

    m_FullScreenMode =
        m_Preferences->windowMode() != StreamingPreferences::WM_FULLSCREEN && !hasNoDesktopEnvironment()
            ? StreamWindow::kFullScreenDesktop
            : StreamWindow::kFullScreenExclusive;

    bool ok = checkLaunchConditions(testWindow);
    if (ok) {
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
        IVideoDecoder* decoder = createDecoder(params);
        if (decoder == nullptr) {
            ok = false;
        } else {
            m_VideoCallbacks.capabilities = decoder->capabilityBits();
            if (!(m_VideoCallbacks.capabilities & CAPABILITY_PULL_RENDERER)) {
                m_VideoCallbacks.submitDecodeUnit = submitDecodeUnit;
            }

            int value = 0;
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
            if (decoder->requiresFullScreen()) {
                m_FullScreenWanted = true;
            }
            delete decoder;
        }
    }

    SDL_DestroyWindow(testWindow);
    if (!ok) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        m_SdlVideoStarted = false;
    }
    return ok;
}

void Session::orderFormatsForAutomaticCodec(SDL_Window* testWindow)
{
    const bool hdr = m_Preferences->enableHdr();
    const bool yuv444 = m_Preferences->enableYUV444();
    const int selection = m_Preferences->videoDecoderSelection();

    // Hardware HEVC decoding is the best all-round choice; when the GPU can't do it, AV1 is tried
    // before HEVC, and what only decodes in software goes to the end.
    const int hevcFormat = hdr && yuv444 ? VFMT_HEVC_444_10BIT
                           : hdr         ? VFMT_HEVC_10BIT
                           : yuv444      ? VFMT_HEVC_444
                                         : VFMT_HEVC;
    const int hevcResult = probeDecoder(testWindow, selection, hevcFormat);
    if (hevcResult == PROBE_HARDWARE) {
        m_Formats.moveFormatsToEnd(VFMT_MASK_AV1);
        return;
    }

    if (hevcResult == PROBE_NONE && hdr) {
        // No 10-bit HEVC decoder at all: HDR rests on AV1, else on nothing.
        m_Formats.dropFormats(VFMT_HEVC_10BIT | VFMT_HEVC_444_10BIT);
        if (probeDecoder(testWindow, selection, yuv444 ? VFMT_AV1_444_10BIT : VFMT_AV1_10BIT) == PROBE_NONE) {
            m_Formats.dropFormats(VFMT_AV1_10BIT | VFMT_AV1_444_10BIT);
            if (probeDecoder(testWindow, selection, yuv444 ? VFMT_HEVC_444 : VFMT_HEVC) == PROBE_HARDWARE) {
                m_Formats.moveFormatsToEnd(VFMT_MASK_AV1);
                return;
            }
        }
    }

    if (selection == VDS_FORCE_SOFTWARE && hdr) {
        return;
    }
    m_Formats.moveFormatsToEnd(VFMT_MASK_HEVC);
    if (hdr) {
        return;
    }
    if (probeDecoder(testWindow, selection, yuv444 ? VFMT_AV1_444 : VFMT_AV1) != PROBE_HARDWARE) {
        m_Formats.moveFormatsToEnd(VFMT_MASK_AV1);
    }
}

bool Session::checkLaunchConditions(SDL_Window* testWindow)
{
    const int codec = m_Preferences->videoCodecConfig();
    const int selection = m_Preferences->videoDecoderSelection();
    const bool hdr = m_Preferences->enableHdr();
    const uint32_t codecModes = m_Host.codecModes;
    const bool hostHasHevc = m_Host.maxLumaPixelsHevc != 0;

    if (!m_Host.serverVersionSupported) {
        emit displayLaunchError(
            tr("The version of GeForce Experience on %1 is not supported by this build of "
               "Vantorell. You must update Vantorell to stream from %1.")
                .arg(m_Host.name));
        return false;
    }

    if (m_Preferences->absoluteMouseMode() && !m_App.appCollectorGame) {
        addLaunchWarning(
            tr("Your selection to enable remote desktop mouse mode may cause problems in games."));
    }

    if (selection == VDS_FORCE_SOFTWARE) {
        addLaunchWarning(
            tr("Your settings selection to force software decoding may cause poor streaming performance."));
    }

    // AV1 and HEVC alike: a codec the host can't encode goes, forcing one the GPU can't decode
    // warns of software decoding, and a forced codec keeps only its own formats.
    const auto checkForcedCodec = [&](int codecMask, int forcedCodec, bool hostEncodes, int probeFormat,
                                      int droppedWhenForced, const QString& hostLacksCodec,
                                      const QString& softwareDecoding) {
        if (!m_Formats.containsAny(codecMask)) {
            return;
        }
        if (!hostEncodes) {
            if (codec == forcedCodec) {
                addLaunchWarning(hostLacksCodec);
            }
            m_Formats.dropFormats(codecMask);
            return;
        }
        if (!hdr && selection == VDS_AUTO && codec != StreamingPreferences::VCC_AUTO &&
            probeDecoder(testWindow, VDS_AUTO, probeFormat) != PROBE_HARDWARE) {
            addLaunchWarning(softwareDecoding);
        }
        if (codec == forcedCodec) {
            m_Formats.dropFormats(droppedWhenForced);
        }
    };
    checkForcedCodec(VFMT_MASK_AV1, StreamingPreferences::VCC_FORCE_AV1,
                     m_Formats.formatsSupportedByHost(codecModes & 0x630000) != 0, VFMT_AV1,
                     static_cast<int>(0xFFFF0FFF),
                     tr("Your host software or GPU doesn't support encoding AV1."),
                     tr("Using software decoding due to your selection to force AV1 without GPU "
                        "support. This may cause poor streaming performance."));
    checkForcedCodec(VFMT_MASK_HEVC, StreamingPreferences::VCC_FORCE_HEVC, hostHasHevc, VFMT_HEVC,
                     static_cast<int>(0xFFFFF0FF), tr("Your host PC doesn't support encoding HEVC."),
                     tr("Using software decoding due to your selection to force HEVC without GPU "
                        "support. This may cause poor streaming performance."));

    if (!m_Formats.containsAny(~VFMT_MASK_H264) && selection == VDS_AUTO &&
        probeDecoder(testWindow, VDS_AUTO, VFMT_H264) != PROBE_HARDWARE) {
        const QString noH264 =
            tr("Your client GPU doesn't support H.264 decoding. This may cause poor streaming performance.");
        if (codec == StreamingPreferences::VCC_FORCE_H264) {
            addLaunchWarning(tr("Using software decoding due to your selection to force H.264 without GPU "
                                "support. This may cause poor streaming performance."));
        } else if (!hostHasHevc) {
            addLaunchWarning(noH264);
        } else if (probeDecoder(testWindow, selection, VFMT_HEVC) == PROBE_HARDWARE) {
            addLaunchWarning(
                tr("Your host PC and client PC don't support the same video codecs. This may cause "
                   "poor streaming performance."));
        } else {
            addLaunchWarning(noH264);
        }
    }

    if (hdr) {
        if (codec == StreamingPreferences::VCC_FORCE_H264) {
            addLaunchWarning(tr("HDR is not supported using the H.264 codec."));
            m_Formats.dropFormats(VFMT_MASK_10BIT);
        } else if (!m_Formats.containsAny(VFMT_MASK_10BIT)) {
            addLaunchWarning(
                tr("This PC's GPU doesn't support 10-bit HEVC or AV1 decoding for HDR streaming."));
        } else if (m_Formats.formatsSupportedByHost(codecModes & 0x520200) == 0) {
            addLaunchWarning(tr("Your host PC doesn't support HDR streaming."));
            m_Formats.dropFormats(VFMT_MASK_10BIT);
        } else if (codec != StreamingPreferences::VCC_AUTO) {
            const QString softwareHdr =
                tr("Using software decoding due to your selection to force HDR without "
                   "GPU support. This may cause poor streaming performance.");
            // AV1 before HEVC; one software-decoding warning covers both.
            bool warnedSoftware = false;
            const auto checkMain10 = [&](uint32_t hostMode, int format, const QString& noDecoder) {
                if (m_Formats.formatsSupportedByHost(codecModes & hostMode) == 0) {
                    return;
                }
                const int result = probeDecoder(testWindow, selection, format);
                if (result == PROBE_NONE) {
                    addLaunchWarning(noDecoder);
                    m_Formats.dropFormats(format);
                } else if (result == PROBE_SOFTWARE && selection != VDS_FORCE_SOFTWARE && !warnedSoftware) {
                    addLaunchWarning(softwareHdr);
                    warnedSoftware = true;
                }
            };
            checkMain10(SCM_AV1_MAIN10, VFMT_AV1_10BIT,
                        tr("This PC's GPU doesn't support AV1 Main10 decoding for HDR streaming."));
            checkMain10(SCM_HEVC_MAIN10, VFMT_HEVC_10BIT,
                        tr("This PC's GPU doesn't support HEVC Main10 decoding for HDR streaming."));
        }

        if (m_Formats.containsAny(VFMT_MASK_10BIT) &&
            (m_Formats.formatsSupportedByHost(codecModes) & VFMT_MASK_10BIT) == 0) {
            addLaunchWarning(tr("Your host PC and client PC don't support the same HDR video codecs."));
            m_Formats.dropFormats(VFMT_MASK_10BIT);
        }
    }

    if (m_Preferences->enableYUV444()) {
        if ((codecModes & 0x7C0000) == 0) {
            addLaunchWarning(tr("Your host PC doesn't support YUV 4:4:4 streaming."));
            m_Formats.dropFormats(VFMT_MASK_YUV444);
        } else {
            m_Formats.dropFormats(~m_Formats.formatsSupportedByHost(codecModes));
            if (!m_Formats.isEmpty() && !(m_Formats.first() & VFMT_MASK_YUV444)) {
                addLaunchWarning(
                    tr("Your host PC doesn't support YUV 4:4:4 streaming for selected video codec."));
            } else if (selection != VDS_FORCE_SOFTWARE) {
                while (!m_Formats.isEmpty() && (m_Formats.first() & VFMT_MASK_YUV444)) {
                    const int result = probeDecoder(testWindow, selection, m_Formats.first());
                    if (result == PROBE_HARDWARE) {
                        break;
                    }
                    if (selection != VDS_FORCE_HARDWARE) {
                        addLaunchWarning(
                            tr("Using software decoding due to your selection to force YUV 4:4:4 "
                               "without GPU support. This may cause poor streaming performance."));
                        break;
                    }
                    m_Formats.removeFirst();
                }
                if (!m_Formats.isEmpty() && !(m_Formats.first() & VFMT_MASK_YUV444)) {
                    addLaunchWarning(
                        tr("This PC's GPU doesn't support YUV 4:4:4 decoding for selected video codec."));
                }
            }
        }
    }

    if (m_StreamConfig.width >= 3840 &&
        (m_Host.gfeVersion.isEmpty() || m_Host.gfeVersion.startsWith(QStringLiteral("2.")))) {
        addLaunchWarning(tr("GeForce Experience 3.0 or higher is required for 4K streaming."));
        m_StreamConfig.width = 1920;
        m_StreamConfig.height = 1080;
    }

    switch (AudioOutput::checkAudioLayout(m_StreamConfig.audioLayoutCode)) {
    case AudioOutput::LAYOUT_FELL_BACK_TO_STEREO:
        addLaunchWarning(
            tr("Your selected surround sound setting is not supported by the current audio device."));
        break;
    case AudioOutput::LAYOUT_UNAVAILABLE:
        addLaunchWarning(tr("Failed to open audio device. Audio will be unavailable during this session."));
        break;
    default:
        break;
    }

    if (!GamepadMappings::listUnmappedGamepads().isEmpty()) {
        addLaunchWarning(
            tr("An attached gamepad has no mapping and won't be usable. Visit the Vantorell help to "
               "resolve this."));
    }

    if (m_Formats.isEmpty()) {
        m_Formats.append(VFMT_H264);
    }

    if ((m_StreamConfig.width > 4096 || m_StreamConfig.height > 4096) && m_Host.isNvidiaSoftware) {
        const bool hostHevcMain10 = hostHasHevc && (codecModes & SCM_HEVC_MAIN10) != 0;
        if (!(hostHevcMain10 && m_Formats.containsAny(~VFMT_MASK_H264))) {
            emit displayLaunchError(
                hostHevcMain10
                    ? tr("Video resolutions over 4K are not supported by the H.264 codec.")
                    : tr("Your host PC's GPU doesn't support streaming video resolutions over 4K."));
            return false;
        }
    }

    if (selection == VDS_FORCE_HARDWARE && !m_Formats.containsAny(VFMT_MASK_10BIT) &&
        probeDecoder(testWindow, selection, m_Formats.first()) != PROBE_HARDWARE) {
        emit displayLaunchError(
            codec == StreamingPreferences::VCC_AUTO
                ? tr("Your selection to force hardware decoding cannot be satisfied due to "
                     "missing hardware decoding support on this PC's GPU.")
                : tr("Your codec selection and force hardware decoding setting are not "
                     "compatible. This PC's GPU lacks support for decoding your chosen codec."));
        return false;
    }

    return true;
}

void Session::start()
{
    m_InputBridge =
        std::make_unique<InputBridge>(this, m_Preferences, m_StreamConfig.width, m_StreamConfig.height);

    // The wait for the session slot happens on the start thread: the previous session's cleanup may
    // still be stopping its connection, and the GUI thread must keep running meanwhile.
    auto* thread = new AsyncConnectionStartThread(this);
    thread->setObjectName(QStringLiteral("Async Conn Start"));
    connect(thread, &QThread::finished, this, &Session::exec);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
}

void Session::runStartThread()
{
    sessionSlot.acquire();
    currentSession.store(this);
    m_HoldsSlot.store(true);
    m_ConnectionStarted = !m_Interrupted.load() && launchAndConnect();
}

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

bool Session::launchAndConnect()
{
    const int width = m_StreamConfig.width;
    const int height = m_StreamConfig.height;

    bool gameOptimizations = m_Preferences->gameOptimizations();
    if (m_Host.isNvidiaSoftware) {
        // NVIDIA's own host can only optimise the game for a mode its display offers.
        bool found = false;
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
    m_ServerAddress = m_Host.activeAddress.toUtf8();
    m_ServerAppVersion = m_Host.appVersion.toUtf8();
    m_ServerGfeVersion = m_Host.gfeVersion.toUtf8();
    m_RtspUrl = rtspUrl.toUtf8();
    serverInfo.hostAddress = m_ServerAddress.constData();
    serverInfo.hostAppVersion = m_ServerAppVersion.constData();
    serverInfo.hostGfeVersion = m_ServerGfeVersion.isEmpty() ? nullptr : m_ServerGfeVersion.constData();
    serverInfo.rtspUrl = m_RtspUrl.isEmpty() ? nullptr : m_RtspUrl.constData();
    serverInfo.serverCodecModeSupport = static_cast<int>(m_Host.codecModes);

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

    if (m_Interrupted.load()) {
        return false;
    }
    if (startStreamConnection(&serverInfo, &m_StreamConfig, &connectionCallbacks, &m_VideoCallbacks,
                              &m_AudioCallbacks, nullptr, 0, nullptr, 0) != 0) {
        return false;
    }
    emit connectionStarted();
    return true;
}

void Session::queueCleanup()
{
    QThreadPool::globalInstance()->start(new DeferredSessionCleanupTask(this));
}

void Session::exec()
{
    if (!m_ConnectionStarted) {
        m_InputBridge.reset();
        if (m_SdlVideoStarted) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            m_SdlVideoStarted = false;
        }
        queueCleanup();
        return;
    }

    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    QCoreApplication::sendPostedEvents();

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
        m_InputBridge.reset();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        m_SdlVideoStarted = false;
        queueCleanup();
        return;
    }

    m_InputBridge->setWindow(m_Window.window());
    m_Window.setIconFromResource(":/res/orvo-logo.png");

    m_Window.pickFullScreenDisplayMode(m_VideoWidth, m_VideoHeight, m_VideoFps);
    if (m_FullScreenWanted) {
        const uint32_t now = m_Window.setFullScreen(true, m_FullScreenMode);
        if (now == StreamWindow::kFullScreenDesktop && m_FullScreenMode == StreamWindow::kFullScreenExclusive) {
            m_FullScreenMode = StreamWindow::kFullScreenDesktop;
        }
        m_FullScreenWanted = m_Window.isFullScreen();
    }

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

    for (;;) {
        SDL_Event event;
        if (!SDL_WaitEventTimeout(&event, 1000)) {
            continue;
        }

        bool recreate = false;
        bool leave = false;
        switch (event.type) {
        case SDL_QUIT:
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Quit event received");
            leave = true;
            break;
        case SDL_DISPLAYEVENT:
            if (event.display.event == SDL_DISPLAYEVENT_CONNECTED ||
                event.display.event == SDL_DISPLAYEVENT_DISCONNECTED) {
                m_InputBridge->applyPointerConfinement();
            }
            break;
        case SDL_WINDOWEVENT:
            handleWindowEvent(event.window, recreate);
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            m_InputBridge->onKeyboardEvent(event.key);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            m_InputBridge->onMouseButton(event.button);
            break;
        case SDL_MOUSEMOTION:
            m_InputBridge->onMouseMotion(event.motion);
            break;
        case SDL_MOUSEWHEEL:
            m_InputBridge->onMouseWheel(event.wheel);
            break;
        case SDL_JOYDEVICEADDED:
            m_InputBridge->onJoystickAdded(event.jdevice);
            break;
        case SDL_JOYBATTERYUPDATED:
            m_InputBridge->onJoystickBattery(event.jbattery);
            break;
        case SDL_CONTROLLERAXISMOTION:
            m_InputBridge->onControllerAxis(event.caxis);
            break;
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
            m_InputBridge->onControllerButton(event.cbutton);
            break;
        case SDL_CONTROLLERDEVICEADDED:
        case SDL_CONTROLLERDEVICEREMOVED:
        case SDL_CONTROLLERDEVICEREMAPPED:
            m_InputBridge->onControllerDevice(event.cdevice);
            break;
        case SDL_CONTROLLERTOUCHPADDOWN:
        case SDL_CONTROLLERTOUCHPADMOTION:
        case SDL_CONTROLLERTOUCHPADUP:
            m_InputBridge->onControllerTouchpad(event.ctouchpad);
            break;
        case SDL_CONTROLLERSENSORUPDATE:
            m_InputBridge->onControllerSensor(event.csensor);
            break;
        case SDL_FINGERDOWN:
        case SDL_FINGERMOTION:
        case SDL_FINGERUP:
            m_InputBridge->onTouchFinger(event.tfinger);
            break;
        case SDL_RENDER_DEVICE_RESET:
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Recreating renderer by internal request: %d",
                        event.type);
            recreate = true;
            break;
        case SDL_USEREVENT: {
            const auto controller = static_cast<uint16_t>(unpackWord(event.user.data1));
            const uintptr_t packed = unpackWord(event.user.data2);
            switch (event.user.code) {
            case SUE_FRAME_READY:
                // Frames of a decoder that is gone (or failed to come back) may still be queued.
                if (m_Decoder != nullptr) {
                    m_Decoder->drawPendingFrame();
                }
                break;
            case SUE_FLUSH_BARRIER:
                m_FlushBarrierCount--;
                break;
            case SUE_RUMBLE:
                m_InputBridge->applyRumble(controller, static_cast<uint16_t>(packed >> 16),
                                           static_cast<uint16_t>(packed & 0xFFFF));
                break;
            case SUE_TRIGGER_RUMBLE:
                m_InputBridge->applyTriggerRumble(controller, static_cast<uint16_t>(packed >> 16),
                                                  static_cast<uint16_t>(packed & 0xFFFF));
                break;
            case SUE_MOTION_EVENT_STATE:
                m_InputBridge->applyMotionReportRate(controller, static_cast<uint8_t>(packed >> 16),
                                                     static_cast<uint16_t>(packed & 0xFFFF));
                break;
            case SUE_CONTROLLER_LED:
                m_InputBridge->applyControllerLed(controller, static_cast<uint8_t>(packed >> 16),
                                                  static_cast<uint8_t>(packed >> 8),
                                                  static_cast<uint8_t>(packed));
                break;
            case SUE_ADAPTIVE_TRIGGERS:
                m_InputBridge->applyAdaptiveTriggers(controller, static_cast<uint8_t*>(event.user.data2));
                break;
            default:
                break;
            }
            break;
        }
        default:
            break;
        }

        if (leave) {
            break;
        }
        if (recreate && !recreateDecoder()) {
            break;
        }
    }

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
    {
        std::lock_guard<std::mutex> lock(m_DecoderGuard);
        delete m_Decoder;
        m_Decoder = nullptr;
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

    const bool sizeOrShown = event.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
                             (event.event == SDL_WINDOWEVENT_SHOWN && m_Decoder == nullptr);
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

    if (m_Decoder != nullptr) {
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
    delete m_Decoder;
    m_Decoder = nullptr;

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
    m_Decoder = createDecoder(params);
    if (m_Decoder == nullptr) {
        lock.unlock();
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to recreate decoder after reset");
        emit displayLaunchError(
            tr("Unable to initialize video decoder. Please check your streaming settings and try again."));
        // A stream that lost its picture did not end cleanly: no quitting the app on the host.
        m_AbnormalEnd.store(true);
        return false;
    }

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
        delete m_Decoder;
        m_Decoder = nullptr;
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

// ---------------------------------------------------------------------------------------------------
// Core callbacks

int Session::videoSetup(int videoFormat, int width, int height, int fps, void*, int)
{
    Session* session = currentSession.load();
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Video stream is %dx%dx%d (format 0x%x)", width, height, fps,
                videoFormat);
    if (session != nullptr) {
        session->m_VideoFormat = videoFormat;
        session->m_VideoWidth = width;
        session->m_VideoHeight = height;
        session->m_VideoFps = fps;
    }
    return 0;
}

int Session::submitDecodeUnit(PFRAME_UNIT frame)
{
    Session* session = currentSession.load();
    if (session == nullptr) {
        return DECODE_OK;
    }
    // Never wait behind a decoder rebuild on the receive thread.
    std::unique_lock<std::mutex> lock(session->m_DecoderGuard, std::try_to_lock);
    if (!lock.owns_lock() || session->m_Decoder == nullptr) {
        return DECODE_OK;
    }
    return session->m_Decoder->submitFrame(frame);
}

int Session::audioInit(int, const AUDIO_STREAM_LAYOUT* layout, void*, int)
{
    Session* session = currentSession.load();
    if (session != nullptr && layout != nullptr) {
        session->m_Audio.init(*layout);
    }
    return 0;
}

void Session::audioCleanup()
{
    Session* session = currentSession.load();
    if (session != nullptr) {
        session->m_Audio.cleanup();
    }
}

void Session::audioPlayPacket(char* data, int length)
{
    Session* session = currentSession.load();
    if (session != nullptr) {
        session->m_Audio.playPacket(data, length);
    }
}

void Session::onStageStarting(int stage)
{
    Session* session = currentSession.load();
    if (session != nullptr) {
        emit session->stageStarting(QString::fromLocal8Bit(connectionStageName(stage)));
    }
}

void Session::onStageFailed(int stage, int errorCode)
{
    Session* session = currentSession.load();
    if (session == nullptr) {
        return;
    }
    const unsigned int ports = portsToTestForStage(stage);
    session->m_PortTestResult.store(runPortTest(ports));
    emit session->stageFailed(QString::fromLocal8Bit(connectionStageName(stage)), errorCode,
                              portFlagsText(ports));
}

void Session::onStreamTerminated(int errorCode)
{
    Session* session = currentSession.load();
    if (session == nullptr) {
        return;
    }
    const unsigned int ports = portsToTestForTermination(errorCode);
    session->m_PortTestResult.store(runPortTest(ports));

    if (errorCode != 0) {
        session->m_AbnormalEnd.store(true);
    }
    QString text;
    switch (errorCode) {
    case TERMINATED_GRACEFULLY:
        break;
    case TERMINATED_NO_VIDEO_TRAFFIC:
        text = tr("No video received from host.") + QStringLiteral("\n\n") +
               tr("Check your firewall and port forwarding rules for port(s): %1").arg(portFlagsText(ports));
        break;
    case TERMINATED_NO_VIDEO_FRAME:
        text = tr("Your network connection isn't performing well. Reduce your video bitrate setting or try a "
                  "faster connection.");
        break;
    case TERMINATED_EARLY_BY_HOST:
    case TERMINATED_HOST_CONTENT_PROTECTION:
        text = tr("Something went wrong on your host PC when starting the stream.") + QStringLiteral("\n\n") +
               tr("Make sure you don't have any DRM-protected content open on your host PC. You can also try "
                  "restarting your host PC.");
        break;
    case TERMINATED_HOST_ENCODER_ERROR:
        text = tr("The host PC reported a fatal video encoding error.") + QStringLiteral("\n\n") +
               tr("Try disabling HDR mode, changing the streaming resolution, or changing your host PC's "
                  "display resolution.");
        break;
    default: {
        const QString code =
            std::abs(static_cast<long long>(errorCode)) <= 1000
                ? QString::number(errorCode)
                : QStringLiteral("%1").arg(static_cast<uint32_t>(errorCode), 8, 16, QLatin1Char('0'));
        text = tr("Connection terminated") + QStringLiteral("\n\n") + tr("Error code: %1").arg(code);
        break;
    }
    }
    if (!text.isEmpty()) {
        emit session->displayLaunchError(text);
    }

    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Connection terminated: %d", errorCode);
    SDL_Event event = {};
    event.type = SDL_QUIT;
    event.quit.timestamp = SDL_GetTicks();
    SDL_PushEvent(&event);
}

void Session::onLogLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    SDL_LogMessageV(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_INFO, format, args);
    va_end(args);
}

void Session::onRumble(uint16_t controllerNumber, uint16_t lowFrequencyMotor, uint16_t highFrequencyMotor)
{
    pushUserEvent(SUE_RUMBLE, packWord(controllerNumber),
                  packWord((static_cast<uintptr_t>(lowFrequencyMotor) << 16) | highFrequencyMotor));
}

void Session::onTriggerRumble(uint16_t controllerNumber, uint16_t leftTrigger, uint16_t rightTrigger)
{
    pushUserEvent(SUE_TRIGGER_RUMBLE, packWord(controllerNumber),
                  packWord((static_cast<uintptr_t>(leftTrigger) << 16) | rightTrigger));
}

void Session::onMotionReportRequest(uint16_t controllerNumber, uint8_t motionType, uint16_t reportRateHz)
{
    pushUserEvent(SUE_MOTION_EVENT_STATE, packWord(controllerNumber),
                  packWord(((static_cast<uintptr_t>(motionType) << 16) & 0xFFFFFF) | reportRateHz));
}

void Session::onLedColorRequest(uint16_t controllerNumber, uint8_t red, uint8_t green, uint8_t blue)
{
    pushUserEvent(
        SUE_CONTROLLER_LED, packWord(controllerNumber),
        packWord((static_cast<uintptr_t>(red) << 16) | (static_cast<uintptr_t>(green) << 8) | blue));
}

void Session::onAdaptiveTriggerRequest(uint16_t controllerNumber, uint8_t eventFlags, uint8_t typeLeft,
                                       uint8_t typeRight, const uint8_t* left, const uint8_t* right)
{
    auto* block = static_cast<uint8_t*>(SDL_calloc(1, 47));
    if (block == nullptr) {
        return;
    }
    block[0] = eventFlags & 0x0C;
    block[10] = typeRight;
    memcpy(block + 11, right, 10);
    block[21] = typeLeft;
    memcpy(block + 22, left, 10);
    if (!pushUserEvent(SUE_ADAPTIVE_TRIGGERS, packWord(controllerNumber), block)) {
        SDL_free(block);
    }
}

void Session::onLinkStatusChanged(int status)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Connection status update: %d", status);
    Session* session = currentSession.load();
    // The gamepad mouse notice owns the status overlay while it is shown.
    if (session == nullptr || !session->m_Preferences->connectionWarnings() ||
        session->m_GamepadMouseNotices.load() > 0) {
        return;
    }
    if (status == 0) {
        session->m_Overlay.setOverlayEnabled(OVERLAY_STATUS, false);
    } else if (status == 1) {
        const QString text = session->m_Preferences->bitrateKbps() > 5000
                                 ? tr("Slow connection to PC\nReduce your bitrate")
                                 : tr("Poor connection to PC");
        session->m_Overlay.setOverlayText(OVERLAY_STATUS, text.toUtf8().constData());
        session->m_Overlay.setOverlayEnabled(OVERLAY_STATUS, true);
    }
}

void Session::onHdrModeChanged(bool enabled)
{
    Session* session = currentSession.load();
    if (session == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(session->m_DecoderGuard, std::try_to_lock);
    if (lock.owns_lock() && session->m_Decoder != nullptr) {
        session->m_Decoder->applyHdrMode(enabled);
    }
}
