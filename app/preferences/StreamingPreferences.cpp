/*
 * Holds the stream and interface settings: one shared instance created lazily, filled from
 * QSettings by load and written back in full by save, while each setter changes a field and emits
 * its signal only on a real change. Setters do not persist; save must be called for a change to
 * reach the store. retranslate installs the translation for the chosen language and asks the
 * attached QML engine to refresh. loadDetached gives a caller its own copy, read from the same
 * store but independent of the shared one.
 */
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

// Guards both the creation of the shared instance and the attachment of its QML engine;
// sharedInstance takes the read lock on the common path and the write lock only to create or
// attach.
QReadWriteLock s_instanceLock;
StreamingPreferences* s_instance = nullptr; // guarded by s_instanceLock

// Language code of each explicit choice; anything else follows the system locale.
QString languageCode(StreamingPreferences::Language language)
{
    // Explicit choices map to fixed codes; LANG_AUTO, and any value no case names, falls through
    // to the system locale name, such as "de_DE".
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

// Callers without an engine get whatever instance exists; the first call that passes an engine
// attaches it for later retranslate calls. An engine passed after one is attached is ignored.
StreamingPreferences* StreamingPreferences::sharedInstance(QQmlEngine* qmlEngine)
{
    {
        QReadLocker locker(&s_instanceLock);
        // Nothing to create or attach, so a read lock is enough and concurrent callers do not
        // block each other.
        if (s_instance != nullptr && (s_instance->m_QmlEngine != nullptr || qmlEngine == nullptr)) {
            return s_instance;
        }
    }

    // Another thread may have created the instance or attached an engine between the read lock
    // being released and this lock being taken, so both conditions are checked again.
    QWriteLocker locker(&s_instanceLock);
    if (s_instance == nullptr) {
        s_instance = new StreamingPreferences(qmlEngine);
        // The first caller may be a short-lived thread; the object belongs with QML and the GUI.
        if (QCoreApplication::instance() != nullptr) {
            s_instance->moveToThread(QCoreApplication::instance()->thread());
        }
        // Loading happens while the write lock is still held, so no other caller can receive the
        // object before its fields are read from the store.
        QSettings settings;
        s_instance->load(settings);
    } else if (s_instance->m_QmlEngine == nullptr) {
        s_instance->m_QmlEngine = qmlEngine;
    }
    return s_instance;
}

// The caller owns the result. It has no QML engine, and its setters and signals do not touch the
// shared instance, although its save writes to the same store.
std::unique_ptr<StreamingPreferences> StreamingPreferences::loadDetached()
{
    std::unique_ptr<StreamingPreferences> preferences(new StreamingPreferences(nullptr));
    QSettings settings;
    preferences->load(settings);
    return preferences;
}

StreamingPreferences::StreamingPreferences(QQmlEngine* qmlEngine) : m_QmlEngine(qmlEngine) {}

StreamingPreferences::~StreamingPreferences()
{
    // Removing the translator before deleting it keeps QCoreApplication from holding a pointer to
    // a freed object.
    if (m_Translator != nullptr) {
        QCoreApplication::removeTranslator(m_Translator);
        delete m_Translator;
    }
}

void StreamingPreferences::load(QSettings& settings)
{
    // A store with no "defaultver" reads as 0, so a fresh store and any store saved before version
    // 3 both take the reset below.
    const int storedVersion = settings.value("defaultver", 0).toInt();

    m_Width = settings.value("width", 1920).toInt();
    m_Height = settings.value("height", 1080).toInt();
    m_Fps = settings.value("fps", 60).toInt();
    // Read before the bitrate: its default depends on the stored chroma choice.
    m_EnableYUV444 = settings.value("yuv444", false).toBool();
    // Example: an empty store at 1920x1080, 60 FPS and no YUV 4:4:4 gets getDefaultBitrate's 20000
    // Kbps; a stored bitrate always wins.
    m_BitrateKbps =
        settings.value("bitrate", getDefaultBitrate(m_Width, m_Height, m_Fps, m_EnableYUV444)).toInt();
    m_UnlockBitrate = settings.value("unlockbitrate", false).toBool();
    m_AutoAdjustBitrate = settings.value("autoadjustbitrate", true).toBool();
    m_EnableVsync = settings.value("vsync", false).toBool();
    m_GameOptimizations = settings.value("gameopts", true).toBool();
    m_PlayAudioOnHost = settings.value("hostaudio", false).toBool();
    m_MultiController = settings.value("multicontroller", true).toBool();
    m_EnableMdns = settings.value("mdns", true).toBool();
    m_QuitAppAfter = settings.value("quitAppAfter", false).toBool();
    m_AbsoluteMouseMode = settings.value("mouseacceleration", false).toBool();
    m_AbsoluteTouchMode = settings.value("abstouchmode", true).toBool();
    m_FramePacing = settings.value("framepacing", false).toBool();
    m_ConnectionWarnings = settings.value("connwarnings", true).toBool();
    m_ConfigurationWarnings = settings.value("confwarnings", true).toBool();
    m_RichPresence = settings.value("richpresence", true).toBool();
    m_GamepadMouse = settings.value("gamepadmouse", true).toBool();
    m_DetectNetworkBlocking = settings.value("detectnetblocking", true).toBool();
    m_ShowPerformanceOverlay = settings.value("showperfoverlay", false).toBool();
    m_AudioConfig = static_cast<AudioConfig>(settings.value("audiocfg", int(AC_STEREO)).toInt());
    m_VideoCodecConfig = static_cast<VideoCodecConfig>(settings.value("videocfg", int(VCC_AUTO)).toInt());
    m_EnableHdr = settings.value("hdr", false).toBool();
    m_VideoDecoderSelection =
        static_cast<VideoDecoderSelection>(settings.value("videodec", int(VDS_AUTO)).toInt());
    m_RendererSelection = static_cast<RendererSelection>(settings.value("renderer", int(RS_AUTO)).toInt());

    // Older versions kept only on/off switches for the stream window and the GUI window; they decide
    // until an explicit mode has been saved.
    const bool legacyFullScreen = settings.value("fullscreen", true).toBool();
    // With neither key stored, the legacy switch reads true and the mode becomes
    // recommendedFullScreenMode(); once "windowmode" has been saved, the legacy key no longer has
    // any effect.
    m_WindowMode = static_cast<WindowMode>(
        settings.value("windowmode", int(legacyFullScreen ? recommendedFullScreenMode() : WM_WINDOWED))
            .toInt());
    const bool legacyStartWindowed = settings.value("startwindowed", true).toBool();
    m_UiDisplayMode = static_cast<UIDisplayMode>(
        settings.value("uidisplaymode", int(legacyStartWindowed ? UI_WINDOWED : UI_MAXIMIZED)).toInt());

    m_SwapMouseButtons = settings.value("swapmousebuttons", false).toBool();
    m_MuteOnFocusLoss = settings.value("muteonfocusloss", false).toBool();
    m_BackgroundGamepad = settings.value("backgroundgamepad", false).toBool();
    m_ReverseScrollDirection = settings.value("reversescroll", false).toBool();
    m_SwapFaceButtons = settings.value("swapfacebuttons", false).toBool();
    m_KeepAwake = settings.value("keepawake", true).toBool();
    m_CaptureSysKeysMode =
        static_cast<CaptureSysKeysMode>(settings.value("capturesyskeys", int(CSK_OFF)).toInt());
    m_Language = static_cast<Language>(settings.value("language", int(LANG_AUTO)).toInt());
    customPacketSize = settings.value("packetsize", 0).toInt();

    // Stores written before version 3 had V-Sync and frame pacing on by default; they start off again.
    if (storedVersion < kCurrentDefaultVersion) {
        // Both defaults are already false, so this only changes stores that hold true for either
        // key; save then writes version 3, so the reset does not repeat.
        m_EnableVsync = false;
        m_FramePacing = false;
    }

    // The retired HDR codec choice becomes automatic codec selection with HDR on, overriding the
    // "hdr" key read above; the next save stores the new pair.
    if (m_VideoCodecConfig == VCC_FORCE_HEVC_HDR_DEPRECATED) {
        m_VideoCodecConfig = VCC_AUTO;
        m_EnableHdr = true;
    }
}

void StreamingPreferences::save()
{
    QSettings settings;

    // Written first so that the next load treats the store as current and skips the reset of
    // V-Sync and frame pacing.
    settings.setValue("defaultver", kCurrentDefaultVersion);
    settings.setValue("width", m_Width);
    settings.setValue("height", m_Height);
    settings.setValue("fps", m_Fps);
    settings.setValue("bitrate", m_BitrateKbps);
    settings.setValue("unlockbitrate", m_UnlockBitrate);
    settings.setValue("autoadjustbitrate", m_AutoAdjustBitrate);
    settings.setValue("vsync", m_EnableVsync);
    settings.setValue("gameopts", m_GameOptimizations);
    settings.setValue("hostaudio", m_PlayAudioOnHost);
    settings.setValue("multicontroller", m_MultiController);
    settings.setValue("mdns", m_EnableMdns);
    settings.setValue("quitAppAfter", m_QuitAppAfter);
    settings.setValue("mouseacceleration", m_AbsoluteMouseMode);
    settings.setValue("abstouchmode", m_AbsoluteTouchMode);
    settings.setValue("framepacing", m_FramePacing);
    settings.setValue("connwarnings", m_ConnectionWarnings);
    settings.setValue("confwarnings", m_ConfigurationWarnings);
    settings.setValue("richpresence", m_RichPresence);
    settings.setValue("gamepadmouse", m_GamepadMouse);
    settings.setValue("detectnetblocking", m_DetectNetworkBlocking);
    settings.setValue("showperfoverlay", m_ShowPerformanceOverlay);
    settings.setValue("audiocfg", int(m_AudioConfig));
    settings.setValue("videocfg", int(m_VideoCodecConfig));
    settings.setValue("hdr", m_EnableHdr);
    settings.setValue("yuv444", m_EnableYUV444);
    settings.setValue("videodec", int(m_VideoDecoderSelection));
    settings.setValue("renderer", int(m_RendererSelection));
    settings.setValue("windowmode", int(m_WindowMode));
    settings.setValue("uidisplaymode", int(m_UiDisplayMode));
    settings.setValue("swapmousebuttons", m_SwapMouseButtons);
    settings.setValue("muteonfocusloss", m_MuteOnFocusLoss);
    settings.setValue("backgroundgamepad", m_BackgroundGamepad);
    settings.setValue("reversescroll", m_ReverseScrollDirection);
    settings.setValue("swapfacebuttons", m_SwapFaceButtons);
    settings.setValue("keepawake", m_KeepAwake);
    settings.setValue("capturesyskeys", int(m_CaptureSysKeysMode));
    settings.setValue("language", int(m_Language));
    settings.setValue("packetsize", customPacketSize);
}

int StreamingPreferences::getDefaultBitrate(int width, int height, int fps, bool yuv444) const
{
    // Above 60 FPS each extra frame costs less, since consecutive frames differ less.
    float frameRateFactor = static_cast<float>(fps);
    // Example: 120 FPS gives sqrt(2) × 60 ≈ 84.9, then ÷ 30 ≈ 2.83; 60 FPS gives exactly 2, and 30
    // FPS gives 1.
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
    // Starting at the last entry means any resolution above 3840x2160 keeps 40 Mbps, because the
    // loop then ends without a break.
    float resolutionFactor = table[std::size(table) - 1].mbps;
    for (size_t i = 0; i < std::size(table); i++) {
        // An exact table size takes its own value: 1920x1080 gives 10.
        if (pixels == table[i].pixels) {
            resolutionFactor = table[i].mbps;
            break;
        }
        if (pixels < table[i].pixels) {
            // Below 640x360 there is no lower point to interpolate from, so the smallest entry's 1
            // Mbps is used.
            if (i == 0) {
                resolutionFactor = table[i].mbps;
            } else {
                const PixelsToMbps& previous = table[i - 1];
                // Linear interpolation between the neighbouring points: 1600x900 lies 45% of the
                // way from 1280x720 to 1920x1080, giving 5 + 0.45 × 5 = 7.25 Mbps.
                resolutionFactor = previous.mbps + (pixels - previous.pixels) /
                                                       (table[i].pixels - previous.pixels) *
                                                       (table[i].mbps - previous.mbps);
            }
            break;
        }
    }

    // The chroma choice doubles the figure: 1920x1080 at 60 FPS goes from 20 to 40 Mbps.
    if (yuv444) {
        resolutionFactor *= 2.0f;
    }

    // Rounding happens in Mbps before the multiply, so every result is a whole thousand Kbps:
    // 1600x900 at 30 FPS gives 7.25, then 7, then 7000.
    return static_cast<int>(std::lround(resolutionFactor * frameRateFactor)) * 1000;
}

bool StreamingPreferences::retranslate()
{
    // The old translator is removed and deleted before the new one loads, so at most one of ours
    // is ever installed. When no file matches the code, none is installed and the source-language
    // text shows. The result is always true.
    auto* translator = new QTranslator();
    const QString code = languageCode(m_Language);

    if (m_Translator != nullptr) {
        QCoreApplication::removeTranslator(m_Translator);
        delete m_Translator;
        m_Translator = nullptr;
    }

    // The resource name is the prefix plus the code, e.g. ":/languages/qml_fr" for LANG_FR.
    if (translator->load(QStringLiteral(":/languages/qml_") + code)) {
        qInfo() << "Successfully loaded translation for" << code;
        QCoreApplication::installTranslator(translator);
        m_Translator = translator;
    } else {
        qInfo() << "No translation available for" << code;
        delete translator;
    }

    // Without an attached engine, only the application translator changes; QML text already on
    // screen is refreshed only once sharedInstance has been given an engine.
    if (m_QmlEngine != nullptr) {
        m_QmlEngine->retranslate();
    }
    return true;
}

template <typename T>
void StreamingPreferences::assign(T& field, T value, void (StreamingPreferences::*notify)())
{
    // Emitting only on a real change keeps a setter that is called with the current value silent,
    // so writing back an unchanged value triggers no handlers.
    if (field != value) {
        field = value;
        emit(this->*notify)();
    }
}

void StreamingPreferences::setWidth(int width)
{
    // Width, height and fps share displayModeChanged, so setting all three to new values fires it
    // three times.
    assign(m_Width, width, &StreamingPreferences::displayModeChanged);
}

void StreamingPreferences::setHeight(int height)
{
    assign(m_Height, height, &StreamingPreferences::displayModeChanged);
}

void StreamingPreferences::setFps(int fps)
{
    assign(m_Fps, fps, &StreamingPreferences::displayModeChanged);
}

void StreamingPreferences::setBitrateKbps(int bitrateKbps)
{
    // The bitrate is stored as given; changing resolution or fps does not recompute it from
    // getDefaultBitrate.
    assign(m_BitrateKbps, bitrateKbps, &StreamingPreferences::bitrateChanged);
}

void StreamingPreferences::setUnlockBitrate(bool unlockBitrate)
{
    assign(m_UnlockBitrate, unlockBitrate, &StreamingPreferences::unlockBitrateChanged);
}

void StreamingPreferences::setAutoAdjustBitrate(bool autoAdjustBitrate)
{
    assign(m_AutoAdjustBitrate, autoAdjustBitrate, &StreamingPreferences::autoAdjustBitrateChanged);
}

void StreamingPreferences::setEnableVsync(bool enableVsync)
{
    assign(m_EnableVsync, enableVsync, &StreamingPreferences::enableVsyncChanged);
}

void StreamingPreferences::setGameOptimizations(bool gameOptimizations)
{
    assign(m_GameOptimizations, gameOptimizations, &StreamingPreferences::gameOptimizationsChanged);
}

void StreamingPreferences::setPlayAudioOnHost(bool playAudioOnHost)
{
    assign(m_PlayAudioOnHost, playAudioOnHost, &StreamingPreferences::playAudioOnHostChanged);
}

void StreamingPreferences::setMultiController(bool multiController)
{
    assign(m_MultiController, multiController, &StreamingPreferences::multiControllerChanged);
}

void StreamingPreferences::setEnableMdns(bool enableMdns)
{
    assign(m_EnableMdns, enableMdns, &StreamingPreferences::enableMdnsChanged);
}

void StreamingPreferences::setQuitAppAfter(bool quitAppAfter)
{
    assign(m_QuitAppAfter, quitAppAfter, &StreamingPreferences::quitAppAfterChanged);
}

void StreamingPreferences::setAbsoluteMouseMode(bool absoluteMouseMode)
{
    assign(m_AbsoluteMouseMode, absoluteMouseMode, &StreamingPreferences::absoluteMouseModeChanged);
}

void StreamingPreferences::setAbsoluteTouchMode(bool absoluteTouchMode)
{
    assign(m_AbsoluteTouchMode, absoluteTouchMode, &StreamingPreferences::absoluteTouchModeChanged);
}

void StreamingPreferences::setFramePacing(bool framePacing)
{
    assign(m_FramePacing, framePacing, &StreamingPreferences::framePacingChanged);
}

void StreamingPreferences::setConnectionWarnings(bool connectionWarnings)
{
    assign(m_ConnectionWarnings, connectionWarnings, &StreamingPreferences::connectionWarningsChanged);
}

void StreamingPreferences::setConfigurationWarnings(bool configurationWarnings)
{
    assign(m_ConfigurationWarnings, configurationWarnings,
           &StreamingPreferences::configurationWarningsChanged);
}

void StreamingPreferences::setRichPresence(bool richPresence)
{
    assign(m_RichPresence, richPresence, &StreamingPreferences::richPresenceChanged);
}

void StreamingPreferences::setGamepadMouse(bool gamepadMouse)
{
    assign(m_GamepadMouse, gamepadMouse, &StreamingPreferences::gamepadMouseChanged);
}

void StreamingPreferences::setDetectNetworkBlocking(bool detectNetworkBlocking)
{
    assign(m_DetectNetworkBlocking, detectNetworkBlocking,
           &StreamingPreferences::detectNetworkBlockingChanged);
}

void StreamingPreferences::setShowPerformanceOverlay(bool showPerformanceOverlay)
{
    assign(m_ShowPerformanceOverlay, showPerformanceOverlay,
           &StreamingPreferences::showPerformanceOverlayChanged);
}

void StreamingPreferences::setAudioConfig(AudioConfig audioConfig)
{
    assign(m_AudioConfig, audioConfig, &StreamingPreferences::audioConfigChanged);
}

void StreamingPreferences::setVideoCodecConfig(VideoCodecConfig videoCodecConfig)
{
    assign(m_VideoCodecConfig, videoCodecConfig, &StreamingPreferences::videoCodecConfigChanged);
}

void StreamingPreferences::setEnableHdr(bool enableHdr)
{
    assign(m_EnableHdr, enableHdr, &StreamingPreferences::enableHdrChanged);
}

void StreamingPreferences::setEnableYUV444(bool enableYUV444)
{
    assign(m_EnableYUV444, enableYUV444, &StreamingPreferences::enableYUV444Changed);
}

void StreamingPreferences::setVideoDecoderSelection(VideoDecoderSelection videoDecoderSelection)
{
    assign(m_VideoDecoderSelection, videoDecoderSelection,
           &StreamingPreferences::videoDecoderSelectionChanged);
}

void StreamingPreferences::setRendererSelection(RendererSelection rendererSelection)
{
    assign(m_RendererSelection, rendererSelection, &StreamingPreferences::rendererSelectionChanged);
}

void StreamingPreferences::setWindowMode(WindowMode windowMode)
{
    assign(m_WindowMode, windowMode, &StreamingPreferences::windowModeChanged);
}

void StreamingPreferences::setUiDisplayMode(UIDisplayMode uiDisplayMode)
{
    assign(m_UiDisplayMode, uiDisplayMode, &StreamingPreferences::uiDisplayModeChanged);
}

void StreamingPreferences::setSwapMouseButtons(bool swapMouseButtons)
{
    assign(m_SwapMouseButtons, swapMouseButtons, &StreamingPreferences::mouseButtonsChanged);
}

void StreamingPreferences::setMuteOnFocusLoss(bool muteOnFocusLoss)
{
    assign(m_MuteOnFocusLoss, muteOnFocusLoss, &StreamingPreferences::muteOnFocusLossChanged);
}

void StreamingPreferences::setBackgroundGamepad(bool backgroundGamepad)
{
    assign(m_BackgroundGamepad, backgroundGamepad, &StreamingPreferences::backgroundGamepadChanged);
}

void StreamingPreferences::setReverseScrollDirection(bool reverseScrollDirection)
{
    assign(m_ReverseScrollDirection, reverseScrollDirection,
           &StreamingPreferences::reverseScrollDirectionChanged);
}

void StreamingPreferences::setSwapFaceButtons(bool swapFaceButtons)
{
    assign(m_SwapFaceButtons, swapFaceButtons, &StreamingPreferences::swapFaceButtonsChanged);
}

void StreamingPreferences::setKeepAwake(bool keepAwake)
{
    assign(m_KeepAwake, keepAwake, &StreamingPreferences::keepAwakeChanged);
}

void StreamingPreferences::setCaptureSysKeysMode(CaptureSysKeysMode captureSysKeysMode)
{
    assign(m_CaptureSysKeysMode, captureSysKeysMode, &StreamingPreferences::captureSysKeysModeChanged);
}

void StreamingPreferences::setLanguage(Language language)
{
    // Only stores and signals the choice; the translation switches when retranslate is called.
    assign(m_Language, language, &StreamingPreferences::languageChanged);
}
