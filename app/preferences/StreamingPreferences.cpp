#include "StreamingPreferences.h"

#include <QCoreApplication>
#include <QLocale>
#include <QQmlEngine>
#include <QReadWriteLock>
#include <QSettings>
#include <QTranslator>
#include <QtDebug>

#include <cmath>
#include <iterator>

namespace {

// Bumped when a stored value changes meaning; loading an older store migrates it.
constexpr int kCurrentDefaultVersion = 3;

QReadWriteLock s_instanceLock;
StreamingPreferences* s_instance = nullptr; // guarded by s_instanceLock

// Language code of each explicit choice; anything else follows the system locale.
QString languageCode(StreamingPreferences::Language language)
{
    switch (language) {
    case StreamingPreferences::LANG_EN:
        return QStringLiteral("en");
    case StreamingPreferences::LANG_FR:
        return QStringLiteral("fr");
    case StreamingPreferences::LANG_ZH_CN:
        return QStringLiteral("zh_CN");
    case StreamingPreferences::LANG_DE:
        return QStringLiteral("de");
    case StreamingPreferences::LANG_NB_NO:
        return QStringLiteral("nb_NO");
    case StreamingPreferences::LANG_RU:
        return QStringLiteral("ru");
    case StreamingPreferences::LANG_ES:
        return QStringLiteral("es");
    case StreamingPreferences::LANG_JA:
        return QStringLiteral("ja");
    case StreamingPreferences::LANG_VI:
        return QStringLiteral("vi");
    case StreamingPreferences::LANG_TH:
        return QStringLiteral("th");
    case StreamingPreferences::LANG_KO:
        return QStringLiteral("ko");
    case StreamingPreferences::LANG_HU:
        return QStringLiteral("hu");
    case StreamingPreferences::LANG_NL:
        return QStringLiteral("nl");
    case StreamingPreferences::LANG_SV:
        return QStringLiteral("sv");
    case StreamingPreferences::LANG_TR:
        return QStringLiteral("tr");
    case StreamingPreferences::LANG_UK:
        return QStringLiteral("uk");
    case StreamingPreferences::LANG_ZH_TW:
        return QStringLiteral("zh_TW");
    case StreamingPreferences::LANG_PT:
        return QStringLiteral("pt");
    case StreamingPreferences::LANG_PT_BR:
        return QStringLiteral("pt_BR");
    case StreamingPreferences::LANG_EL:
        return QStringLiteral("el");
    case StreamingPreferences::LANG_IT:
        return QStringLiteral("it");
    case StreamingPreferences::LANG_HI:
        return QStringLiteral("hi");
    case StreamingPreferences::LANG_PL:
        return QStringLiteral("pl");
    case StreamingPreferences::LANG_CS:
        return QStringLiteral("cs");
    case StreamingPreferences::LANG_HE:
        return QStringLiteral("he");
    case StreamingPreferences::LANG_CKB:
        return QStringLiteral("ckb");
    case StreamingPreferences::LANG_LT:
        return QStringLiteral("lt");
    case StreamingPreferences::LANG_ET:
        return QStringLiteral("et");
    case StreamingPreferences::LANG_BG:
        return QStringLiteral("bg");
    case StreamingPreferences::LANG_EO:
        return QStringLiteral("eo");
    case StreamingPreferences::LANG_TA:
        return QStringLiteral("ta");
    case StreamingPreferences::LANG_AUTO:
        break;
    }
    return QLocale::system().name();
}

} // namespace

StreamingPreferences* StreamingPreferences::sharedInstance(QQmlEngine* qmlEngine)
{
    {
        QReadLocker locker(&s_instanceLock);
        if (s_instance != nullptr && (s_instance->m_qmlEngine != nullptr || qmlEngine == nullptr)) {
            return s_instance;
        }
    }

    QWriteLocker locker(&s_instanceLock);
    if (s_instance == nullptr) {
        s_instance = new StreamingPreferences(qmlEngine);
        // The first caller may be a short-lived thread; the object belongs with QML and the GUI.
        if (QCoreApplication::instance() != nullptr) {
            s_instance->moveToThread(QCoreApplication::instance()->thread());
        }
        QSettings settings;
        s_instance->load(settings);
    } else if (s_instance->m_qmlEngine == nullptr) {
        s_instance->m_qmlEngine = qmlEngine;
    }
    return s_instance;
}

std::unique_ptr<StreamingPreferences> StreamingPreferences::loadDetached()
{
    std::unique_ptr<StreamingPreferences> preferences(new StreamingPreferences(nullptr));
    QSettings settings;
    preferences->load(settings);
    return preferences;
}

StreamingPreferences::StreamingPreferences(QQmlEngine* qmlEngine) : m_qmlEngine(qmlEngine) {}

StreamingPreferences::~StreamingPreferences()
{
    if (m_translator != nullptr) {
        QCoreApplication::removeTranslator(m_translator);
        delete m_translator;
    }
}

void StreamingPreferences::load(QSettings& settings)
{
    const int storedVersion = settings.value("defaultver", 0).toInt();

    m_width = settings.value("width", 1920).toInt();
    m_height = settings.value("height", 1080).toInt();
    m_fps = settings.value("fps", 60).toInt();
    // Read before the bitrate: its default depends on the stored chroma choice.
    m_enableYUV444 = settings.value("yuv444", false).toBool();
    m_bitrateKbps =
        settings.value("bitrate", getDefaultBitrate(m_width, m_height, m_fps, m_enableYUV444)).toInt();
    m_unlockBitrate = settings.value("unlockbitrate", false).toBool();
    m_autoAdjustBitrate = settings.value("autoadjustbitrate", true).toBool();
    m_enableVsync = settings.value("vsync", false).toBool();
    m_gameOptimizations = settings.value("gameopts", true).toBool();
    m_playAudioOnHost = settings.value("hostaudio", false).toBool();
    m_multiController = settings.value("multicontroller", true).toBool();
    m_enableMdns = settings.value("mdns", true).toBool();
    m_quitAppAfter = settings.value("quitAppAfter", false).toBool();
    m_absoluteMouseMode = settings.value("mouseacceleration", false).toBool();
    m_absoluteTouchMode = settings.value("abstouchmode", true).toBool();
    m_framePacing = settings.value("framepacing", false).toBool();
    m_connectionWarnings = settings.value("connwarnings", true).toBool();
    m_configurationWarnings = settings.value("confwarnings", true).toBool();
    m_richPresence = settings.value("richpresence", true).toBool();
    m_gamepadMouse = settings.value("gamepadmouse", true).toBool();
    m_detectNetworkBlocking = settings.value("detectnetblocking", true).toBool();
    m_showPerformanceOverlay = settings.value("showperfoverlay", false).toBool();
    m_audioConfig = static_cast<AudioConfig>(settings.value("audiocfg", int(AC_STEREO)).toInt());
    m_videoCodecConfig = static_cast<VideoCodecConfig>(settings.value("videocfg", int(VCC_AUTO)).toInt());
    m_enableHdr = settings.value("hdr", false).toBool();
    m_videoDecoderSelection =
        static_cast<VideoDecoderSelection>(settings.value("videodec", int(VDS_AUTO)).toInt());
    m_rendererSelection = static_cast<RendererSelection>(settings.value("renderer", int(RS_AUTO)).toInt());

    // Older versions kept only on/off switches for the stream window and the GUI window; they decide
    // until an explicit mode has been saved.
    const bool legacyFullScreen = settings.value("fullscreen", true).toBool();
    m_windowMode = static_cast<WindowMode>(
        settings.value("windowmode", int(legacyFullScreen ? recommendedFullScreenMode() : WM_WINDOWED))
            .toInt());
    const bool legacyStartWindowed = settings.value("startwindowed", true).toBool();
    m_uiDisplayMode = static_cast<UIDisplayMode>(
        settings.value("uidisplaymode", int(legacyStartWindowed ? UI_WINDOWED : UI_MAXIMIZED)).toInt());

    m_swapMouseButtons = settings.value("swapmousebuttons", false).toBool();
    m_muteOnFocusLoss = settings.value("muteonfocusloss", false).toBool();
    m_backgroundGamepad = settings.value("backgroundgamepad", false).toBool();
    m_reverseScrollDirection = settings.value("reversescroll", false).toBool();
    m_swapFaceButtons = settings.value("swapfacebuttons", false).toBool();
    m_keepAwake = settings.value("keepawake", true).toBool();
    m_captureSysKeysMode =
        static_cast<CaptureSysKeysMode>(settings.value("capturesyskeys", int(CSK_OFF)).toInt());
    m_language = static_cast<Language>(settings.value("language", int(LANG_AUTO)).toInt());
    customPacketSize = settings.value("packetsize", 0).toInt();

    // Stores written before version 3 had V-Sync and frame pacing on by default; they start off again.
    if (storedVersion < kCurrentDefaultVersion) {
        m_enableVsync = false;
        m_framePacing = false;
    }

    if (m_videoCodecConfig == VCC_FORCE_HEVC_HDR_DEPRECATED) {
        m_videoCodecConfig = VCC_AUTO;
        m_enableHdr = true;
    }
}

void StreamingPreferences::save()
{
    QSettings settings;

    settings.setValue("defaultver", kCurrentDefaultVersion);
    settings.setValue("width", m_width);
    settings.setValue("height", m_height);
    settings.setValue("fps", m_fps);
    settings.setValue("bitrate", m_bitrateKbps);
    settings.setValue("unlockbitrate", m_unlockBitrate);
    settings.setValue("autoadjustbitrate", m_autoAdjustBitrate);
    settings.setValue("vsync", m_enableVsync);
    settings.setValue("gameopts", m_gameOptimizations);
    settings.setValue("hostaudio", m_playAudioOnHost);
    settings.setValue("multicontroller", m_multiController);
    settings.setValue("mdns", m_enableMdns);
    settings.setValue("quitAppAfter", m_quitAppAfter);
    settings.setValue("mouseacceleration", m_absoluteMouseMode);
    settings.setValue("abstouchmode", m_absoluteTouchMode);
    settings.setValue("framepacing", m_framePacing);
    settings.setValue("connwarnings", m_connectionWarnings);
    settings.setValue("confwarnings", m_configurationWarnings);
    settings.setValue("richpresence", m_richPresence);
    settings.setValue("gamepadmouse", m_gamepadMouse);
    settings.setValue("detectnetblocking", m_detectNetworkBlocking);
    settings.setValue("showperfoverlay", m_showPerformanceOverlay);
    settings.setValue("audiocfg", int(m_audioConfig));
    settings.setValue("videocfg", int(m_videoCodecConfig));
    settings.setValue("hdr", m_enableHdr);
    settings.setValue("yuv444", m_enableYUV444);
    settings.setValue("videodec", int(m_videoDecoderSelection));
    settings.setValue("renderer", int(m_rendererSelection));
    settings.setValue("windowmode", int(m_windowMode));
    settings.setValue("uidisplaymode", int(m_uiDisplayMode));
    settings.setValue("swapmousebuttons", m_swapMouseButtons);
    settings.setValue("muteonfocusloss", m_muteOnFocusLoss);
    settings.setValue("backgroundgamepad", m_backgroundGamepad);
    settings.setValue("reversescroll", m_reverseScrollDirection);
    settings.setValue("swapfacebuttons", m_swapFaceButtons);
    settings.setValue("keepawake", m_keepAwake);
    settings.setValue("capturesyskeys", int(m_captureSysKeysMode));
    settings.setValue("language", int(m_language));
    settings.setValue("packetsize", customPacketSize);
}

int StreamingPreferences::getDefaultBitrate(int width, int height, int fps, bool yuv444) const
{
    // Above 60 FPS each extra frame costs less, since consecutive frames differ less.
    float frameRateFactor = static_cast<float>(fps);
    if (fps > 60) {
        frameRateFactor = std::sqrt(frameRateFactor / 60.0f) * 60.0f;
    }
    frameRateFactor /= 30.0f;

    struct PixelsToMbps
    {
        float pixels;
        float mbps;
    };
    static const PixelsToMbps table[] = {
        {640.0f * 360.0f, 1.0f},    {854.0f * 480.0f, 2.0f},    {1280.0f * 720.0f, 5.0f},
        {1920.0f * 1080.0f, 10.0f}, {2560.0f * 1440.0f, 20.0f}, {3840.0f * 2160.0f, 40.0f},
    };

    // In floating point so that no resolution, however absurd, overflows.
    const float pixels = static_cast<float>(width) * static_cast<float>(height);
    float resolutionFactor = table[std::size(table) - 1].mbps;
    for (size_t i = 0; i < std::size(table); i++) {
        if (pixels == table[i].pixels) {
            resolutionFactor = table[i].mbps;
            break;
        }
        if (pixels < table[i].pixels) {
            if (i == 0) {
                resolutionFactor = table[i].mbps;
            } else {
                const PixelsToMbps& previous = table[i - 1];
                resolutionFactor = previous.mbps + (pixels - previous.pixels) /
                                                       (table[i].pixels - previous.pixels) *
                                                       (table[i].mbps - previous.mbps);
            }
            break;
        }
    }

    if (yuv444) {
        resolutionFactor *= 2.0f;
    }

    return static_cast<int>(std::lround(resolutionFactor * frameRateFactor)) * 1000;
}

bool StreamingPreferences::retranslate()
{
    auto* translator = new QTranslator();
    const QString code = languageCode(m_language);

    if (m_translator != nullptr) {
        QCoreApplication::removeTranslator(m_translator);
        delete m_translator;
        m_translator = nullptr;
    }

    if (translator->load(QStringLiteral(":/languages/qml_") + code)) {
        qInfo() << "Successfully loaded translation for" << code;
        QCoreApplication::installTranslator(translator);
        m_translator = translator;
    } else {
        qInfo() << "No translation available for" << code;
        delete translator;
    }

    if (m_qmlEngine != nullptr) {
        m_qmlEngine->retranslate();
    }
    return true;
}

template <typename T>
void StreamingPreferences::assign(T& field, T value, void (StreamingPreferences::*notify)())
{
    if (field != value) {
        field = value;
        emit(this->*notify)();
    }
}

void StreamingPreferences::setWidth(int width)
{
    assign(m_width, width, &StreamingPreferences::displayModeChanged);
}

void StreamingPreferences::setHeight(int height)
{
    assign(m_height, height, &StreamingPreferences::displayModeChanged);
}

void StreamingPreferences::setFps(int fps)
{
    assign(m_fps, fps, &StreamingPreferences::displayModeChanged);
}

void StreamingPreferences::setBitrateKbps(int bitrateKbps)
{
    assign(m_bitrateKbps, bitrateKbps, &StreamingPreferences::bitrateChanged);
}

void StreamingPreferences::setUnlockBitrate(bool unlockBitrate)
{
    assign(m_unlockBitrate, unlockBitrate, &StreamingPreferences::unlockBitrateChanged);
}

void StreamingPreferences::setAutoAdjustBitrate(bool autoAdjustBitrate)
{
    assign(m_autoAdjustBitrate, autoAdjustBitrate, &StreamingPreferences::autoAdjustBitrateChanged);
}

void StreamingPreferences::setEnableVsync(bool enableVsync)
{
    assign(m_enableVsync, enableVsync, &StreamingPreferences::enableVsyncChanged);
}

void StreamingPreferences::setGameOptimizations(bool gameOptimizations)
{
    assign(m_gameOptimizations, gameOptimizations, &StreamingPreferences::gameOptimizationsChanged);
}

void StreamingPreferences::setPlayAudioOnHost(bool playAudioOnHost)
{
    assign(m_playAudioOnHost, playAudioOnHost, &StreamingPreferences::playAudioOnHostChanged);
}

void StreamingPreferences::setMultiController(bool multiController)
{
    assign(m_multiController, multiController, &StreamingPreferences::multiControllerChanged);
}

void StreamingPreferences::setEnableMdns(bool enableMdns)
{
    assign(m_enableMdns, enableMdns, &StreamingPreferences::enableMdnsChanged);
}

void StreamingPreferences::setQuitAppAfter(bool quitAppAfter)
{
    assign(m_quitAppAfter, quitAppAfter, &StreamingPreferences::quitAppAfterChanged);
}

void StreamingPreferences::setAbsoluteMouseMode(bool absoluteMouseMode)
{
    assign(m_absoluteMouseMode, absoluteMouseMode, &StreamingPreferences::absoluteMouseModeChanged);
}

void StreamingPreferences::setAbsoluteTouchMode(bool absoluteTouchMode)
{
    assign(m_absoluteTouchMode, absoluteTouchMode, &StreamingPreferences::absoluteTouchModeChanged);
}

void StreamingPreferences::setFramePacing(bool framePacing)
{
    assign(m_framePacing, framePacing, &StreamingPreferences::framePacingChanged);
}

void StreamingPreferences::setConnectionWarnings(bool connectionWarnings)
{
    assign(m_connectionWarnings, connectionWarnings, &StreamingPreferences::connectionWarningsChanged);
}

void StreamingPreferences::setConfigurationWarnings(bool configurationWarnings)
{
    assign(m_configurationWarnings, configurationWarnings,
           &StreamingPreferences::configurationWarningsChanged);
}

void StreamingPreferences::setRichPresence(bool richPresence)
{
    assign(m_richPresence, richPresence, &StreamingPreferences::richPresenceChanged);
}

void StreamingPreferences::setGamepadMouse(bool gamepadMouse)
{
    assign(m_gamepadMouse, gamepadMouse, &StreamingPreferences::gamepadMouseChanged);
}

void StreamingPreferences::setDetectNetworkBlocking(bool detectNetworkBlocking)
{
    assign(m_detectNetworkBlocking, detectNetworkBlocking,
           &StreamingPreferences::detectNetworkBlockingChanged);
}

void StreamingPreferences::setShowPerformanceOverlay(bool showPerformanceOverlay)
{
    assign(m_showPerformanceOverlay, showPerformanceOverlay,
           &StreamingPreferences::showPerformanceOverlayChanged);
}

void StreamingPreferences::setAudioConfig(AudioConfig audioConfig)
{
    assign(m_audioConfig, audioConfig, &StreamingPreferences::audioConfigChanged);
}

void StreamingPreferences::setVideoCodecConfig(VideoCodecConfig videoCodecConfig)
{
    assign(m_videoCodecConfig, videoCodecConfig, &StreamingPreferences::videoCodecConfigChanged);
}

void StreamingPreferences::setEnableHdr(bool enableHdr)
{
    assign(m_enableHdr, enableHdr, &StreamingPreferences::enableHdrChanged);
}

void StreamingPreferences::setEnableYUV444(bool enableYUV444)
{
    assign(m_enableYUV444, enableYUV444, &StreamingPreferences::enableYUV444Changed);
}

void StreamingPreferences::setVideoDecoderSelection(VideoDecoderSelection videoDecoderSelection)
{
    assign(m_videoDecoderSelection, videoDecoderSelection,
           &StreamingPreferences::videoDecoderSelectionChanged);
}

void StreamingPreferences::setRendererSelection(RendererSelection rendererSelection)
{
    assign(m_rendererSelection, rendererSelection, &StreamingPreferences::rendererSelectionChanged);
}

void StreamingPreferences::setWindowMode(WindowMode windowMode)
{
    assign(m_windowMode, windowMode, &StreamingPreferences::windowModeChanged);
}

void StreamingPreferences::setUiDisplayMode(UIDisplayMode uiDisplayMode)
{
    assign(m_uiDisplayMode, uiDisplayMode, &StreamingPreferences::uiDisplayModeChanged);
}

void StreamingPreferences::setSwapMouseButtons(bool swapMouseButtons)
{
    assign(m_swapMouseButtons, swapMouseButtons, &StreamingPreferences::mouseButtonsChanged);
}

void StreamingPreferences::setMuteOnFocusLoss(bool muteOnFocusLoss)
{
    assign(m_muteOnFocusLoss, muteOnFocusLoss, &StreamingPreferences::muteOnFocusLossChanged);
}

void StreamingPreferences::setBackgroundGamepad(bool backgroundGamepad)
{
    assign(m_backgroundGamepad, backgroundGamepad, &StreamingPreferences::backgroundGamepadChanged);
}

void StreamingPreferences::setReverseScrollDirection(bool reverseScrollDirection)
{
    assign(m_reverseScrollDirection, reverseScrollDirection,
           &StreamingPreferences::reverseScrollDirectionChanged);
}

void StreamingPreferences::setSwapFaceButtons(bool swapFaceButtons)
{
    assign(m_swapFaceButtons, swapFaceButtons, &StreamingPreferences::swapFaceButtonsChanged);
}

void StreamingPreferences::setKeepAwake(bool keepAwake)
{
    assign(m_keepAwake, keepAwake, &StreamingPreferences::keepAwakeChanged);
}

void StreamingPreferences::setCaptureSysKeysMode(CaptureSysKeysMode captureSysKeysMode)
{
    assign(m_captureSysKeysMode, captureSysKeysMode, &StreamingPreferences::captureSysKeysModeChanged);
}

void StreamingPreferences::setLanguage(Language language)
{
    assign(m_language, language, &StreamingPreferences::languageChanged);
}
