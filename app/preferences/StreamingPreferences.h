/*
 * Holds one user's streaming choices as plain fields with defaults, and exposes each one to QML as
 * a property with a getter, a setter and a change signal. The constructor is private, so instances
 * come only from sharedInstance(), the one the program uses, or from loadDetached(), a fresh copy
 * for tests. Both return an object that has already been loaded from the settings store. Setters
 * change memory and notify, so the user's edits reach the store only through a separate save step.
 * Enums are kept in the store as ints, so each enumerator's number is fixed once it has been
 * stored.
 */
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

// Forward declarations are enough here because these types appear only as pointers and references.
// This keeps the QML and settings headers out of every file that includes this one.
class QQmlEngine;
class QSettings;
class QTranslator;

// The persisted record of how the user wants to stream, exposed to QML as a singleton and read
// directly by the session when a stream starts. GUI thread, or the thread building a session before
// it starts; only sharedInstance() may be called from any thread.
class StreamingPreferences : public QObject
{
    Q_OBJECT

public:
    // Fixed underlying type: stored values are not range-checked on load, and any int must stay a
    // valid value of the enum.
    enum AudioConfig : int
    {
        // Each number is exactly what the settings store holds for the choice. Renumbering or
        // reordering the enumerators of any enum here would make existing stores load as a
        // different choice.
        AC_STEREO = 0,
        AC_51_SURROUND = 1,
        AC_71_SURROUND = 2
    };
    // Q_ENUM registers the enum with the meta-object system. This lets QML refer to its values by
    // name through this type, and lets the properties below carry it.
    Q_ENUM(AudioConfig)

    enum VideoCodecConfig : int
    {
        VCC_AUTO = 0,
        VCC_FORCE_H264 = 1,
        VCC_FORCE_HEVC = 2,
        // Older versions stored HDR as a codec choice; loading turns it into VCC_AUTO plus enableHdr.
        VCC_FORCE_HEVC_HDR_DEPRECATED = 3,
        // AV1 takes 4 rather than reusing 3, so a stored 3 can still be recognized as the old HDR
        // choice and converted on load.
        VCC_FORCE_AV1 = 4,
    };
    Q_ENUM(VideoCodecConfig)

    enum VideoDecoderSelection : int
    {
        VDS_AUTO = 0,
        VDS_FORCE_HARDWARE = 1,
        VDS_FORCE_SOFTWARE = 2
    };
    Q_ENUM(VideoDecoderSelection)

    enum RendererSelection : int
    {
        // This is the only negative enumerator in these enums; the default held in
        // m_RendererSelection is RS_AUTO, not this value.
        RS_PROBE_ONLY = -1,
        RS_AUTO = 0,
        RS_VULKAN = 1,
        RS_METAL = 2,
        RS_AVSBDL = 3
    };
    Q_ENUM(RendererSelection)

    enum WindowMode : int
    {
        // WM_FULLSCREEN_DESKTOP is both the default in m_WindowMode and the constant that
        // recommendedFullScreenMode() returns.
        WM_FULLSCREEN = 0,
        WM_FULLSCREEN_DESKTOP = 1,
        WM_WINDOWED = 2
    };
    Q_ENUM(WindowMode)

    enum UIDisplayMode : int
    {
        UI_WINDOWED = 0,
        UI_MAXIMIZED = 1,
        UI_FULLSCREEN = 2
    };
    Q_ENUM(UIDisplayMode)

    enum CaptureSysKeysMode : int
    {
        CSK_OFF = 0,
        CSK_FULLSCREEN = 1,
        CSK_ALWAYS = 2
    };
    Q_ENUM(CaptureSysKeysMode)

    enum Language : int
    {
        // LANG_AUTO is the default in m_Language. A language added later must take a number above
        // the highest in use, 31 here, so that stored choices keep their meaning.
        LANG_AUTO = 0,
        LANG_EN = 1,
        LANG_FR = 2,
        LANG_ZH_CN = 3,
        LANG_DE = 4,
        LANG_NB_NO = 5,
        LANG_RU = 6,
        LANG_ES = 7,
        LANG_JA = 8,
        LANG_VI = 9,
        LANG_TH = 10,
        LANG_KO = 11,
        LANG_HU = 12,
        LANG_NL = 13,
        LANG_SV = 14,
        LANG_TR = 15,
        LANG_UK = 16,
        LANG_ZH_TW = 17,
        LANG_PT = 18,
        LANG_PT_BR = 19,
        LANG_EL = 20,
        LANG_IT = 21,
        LANG_HI = 22,
        LANG_PL = 23,
        LANG_CS = 24,
        LANG_HE = 25,
        LANG_CKB = 26,
        LANG_LT = 27,
        LANG_ET = 28,
        LANG_BG = 29,
        LANG_EO = 30,
        LANG_TA = 31,
    };
    Q_ENUM(Language)

    Q_PROPERTY(int width READ width WRITE setWidth NOTIFY displayModeChanged)
    Q_PROPERTY(int height READ height WRITE setHeight NOTIFY displayModeChanged)
    Q_PROPERTY(int fps READ fps WRITE setFps NOTIFY displayModeChanged)
    Q_PROPERTY(int bitrateKbps READ bitrateKbps WRITE setBitrateKbps NOTIFY bitrateChanged)
    Q_PROPERTY(bool unlockBitrate READ unlockBitrate WRITE setUnlockBitrate NOTIFY unlockBitrateChanged)
    Q_PROPERTY(bool autoAdjustBitrate READ autoAdjustBitrate WRITE setAutoAdjustBitrate NOTIFY
                   autoAdjustBitrateChanged)
    Q_PROPERTY(bool enableVsync READ enableVsync WRITE setEnableVsync NOTIFY enableVsyncChanged)
    Q_PROPERTY(bool gameOptimizations READ gameOptimizations WRITE setGameOptimizations NOTIFY
                   gameOptimizationsChanged)
    Q_PROPERTY(
        bool playAudioOnHost READ playAudioOnHost WRITE setPlayAudioOnHost NOTIFY playAudioOnHostChanged)
    Q_PROPERTY(
        bool multiController READ multiController WRITE setMultiController NOTIFY multiControllerChanged)
    Q_PROPERTY(bool enableMdns READ enableMdns WRITE setEnableMdns NOTIFY enableMdnsChanged)
    Q_PROPERTY(bool quitAppAfter READ quitAppAfter WRITE setQuitAppAfter NOTIFY quitAppAfterChanged)
    Q_PROPERTY(bool absoluteMouseMode READ absoluteMouseMode WRITE setAbsoluteMouseMode NOTIFY
                   absoluteMouseModeChanged)
    Q_PROPERTY(bool absoluteTouchMode READ absoluteTouchMode WRITE setAbsoluteTouchMode NOTIFY
                   absoluteTouchModeChanged)
    Q_PROPERTY(bool framePacing READ framePacing WRITE setFramePacing NOTIFY framePacingChanged)
    Q_PROPERTY(bool connectionWarnings READ connectionWarnings WRITE setConnectionWarnings NOTIFY
                   connectionWarningsChanged)
    Q_PROPERTY(bool configurationWarnings READ configurationWarnings WRITE setConfigurationWarnings NOTIFY
                   configurationWarningsChanged)
    Q_PROPERTY(bool richPresence READ richPresence WRITE setRichPresence NOTIFY richPresenceChanged)
    Q_PROPERTY(bool gamepadMouse READ gamepadMouse WRITE setGamepadMouse NOTIFY gamepadMouseChanged)
    Q_PROPERTY(bool detectNetworkBlocking READ detectNetworkBlocking WRITE setDetectNetworkBlocking NOTIFY
                   detectNetworkBlockingChanged)
    Q_PROPERTY(bool showPerformanceOverlay READ showPerformanceOverlay WRITE setShowPerformanceOverlay NOTIFY
                   showPerformanceOverlayChanged)
    Q_PROPERTY(AudioConfig audioConfig READ audioConfig WRITE setAudioConfig NOTIFY audioConfigChanged)
    Q_PROPERTY(VideoCodecConfig videoCodecConfig READ videoCodecConfig WRITE setVideoCodecConfig NOTIFY
                   videoCodecConfigChanged)
    Q_PROPERTY(bool enableHdr READ enableHdr WRITE setEnableHdr NOTIFY enableHdrChanged)
    Q_PROPERTY(bool enableYUV444 READ enableYUV444 WRITE setEnableYUV444 NOTIFY enableYUV444Changed)
    Q_PROPERTY(VideoDecoderSelection videoDecoderSelection READ videoDecoderSelection WRITE
                   setVideoDecoderSelection NOTIFY videoDecoderSelectionChanged)
    Q_PROPERTY(RendererSelection rendererSelection READ rendererSelection WRITE setRendererSelection NOTIFY
                   rendererSelectionChanged)
    Q_PROPERTY(WindowMode windowMode READ windowMode WRITE setWindowMode NOTIFY windowModeChanged)
    Q_PROPERTY(WindowMode recommendedFullScreenMode READ recommendedFullScreenMode CONSTANT)
    Q_PROPERTY(
        UIDisplayMode uiDisplayMode READ uiDisplayMode WRITE setUiDisplayMode NOTIFY uiDisplayModeChanged)
    Q_PROPERTY(
        bool swapMouseButtons READ swapMouseButtons WRITE setSwapMouseButtons NOTIFY mouseButtonsChanged)
    Q_PROPERTY(
        bool muteOnFocusLoss READ muteOnFocusLoss WRITE setMuteOnFocusLoss NOTIFY muteOnFocusLossChanged)
    Q_PROPERTY(bool backgroundGamepad READ backgroundGamepad WRITE setBackgroundGamepad NOTIFY
                   backgroundGamepadChanged)
    Q_PROPERTY(bool reverseScrollDirection READ reverseScrollDirection WRITE setReverseScrollDirection NOTIFY
                   reverseScrollDirectionChanged)
    Q_PROPERTY(
        bool swapFaceButtons READ swapFaceButtons WRITE setSwapFaceButtons NOTIFY swapFaceButtonsChanged)
    Q_PROPERTY(bool keepAwake READ keepAwake WRITE setKeepAwake NOTIFY keepAwakeChanged)
    Q_PROPERTY(CaptureSysKeysMode captureSysKeysMode READ captureSysKeysMode WRITE setCaptureSysKeysMode
                   NOTIFY captureSysKeysModeChanged)
    Q_PROPERTY(Language language READ language WRITE setLanguage NOTIFY languageChanged)

    // The one process-wide instance, created and loaded on first use. Passing an engine binds it for
    // retranslate() if it is not bound yet. Any thread.
    static StreamingPreferences* sharedInstance(QQmlEngine* qmlEngine = nullptr);

    // A separate instance loaded from the default settings store as it is now. Tests use it to observe
    // what a fresh process would load; the program itself always goes through sharedInstance().
    static std::unique_ptr<StreamingPreferences> loadDetached();

    // The destructor is public while the constructor is private, so the std::unique_ptr returned
    // by loadDetached() can delete the object.
    ~StreamingPreferences() override;

    // Kbps for a resolution and frame rate; reads nothing of this object.
    Q_INVOKABLE int getDefaultBitrate(int width, int height, int fps, bool yuv444) const;
    // Q_INVOKABLE makes save(), retranslate() and getDefaultBitrate() callable from QML.
    // retranslate() reports its outcome as a bool and, as the note on m_QmlEngine says, is the one
    // member that uses the bound engine.
    Q_INVOKABLE void save();
    Q_INVOKABLE bool retranslate();

    // width, height and fps all notify through displayModeChanged. A QML binding on any one of
    // them is therefore re-evaluated when any of the three changes.
    int width() const { return m_Width; }
    int height() const { return m_Height; }
    int fps() const { return m_Fps; }
    // bitrateKbps starts at 20000 alongside the 1920x1080, 60 fps defaults. getDefaultBitrate()
    // does not read these fields, so a caller must pass the mode it wants a figure for.
    int bitrateKbps() const { return m_BitrateKbps; }
    // unlockBitrate and autoAdjustBitrate are plain stored flags here; how they bound or change
    // bitrateKbps is left to the code that reads them.
    bool unlockBitrate() const { return m_UnlockBitrate; }
    bool autoAdjustBitrate() const { return m_AutoAdjustBitrate; }
    bool enableVsync() const { return m_EnableVsync; }
    bool gameOptimizations() const { return m_GameOptimizations; }
    bool playAudioOnHost() const { return m_PlayAudioOnHost; }
    bool multiController() const { return m_MultiController; }
    bool enableMdns() const { return m_EnableMdns; }
    bool quitAppAfter() const { return m_QuitAppAfter; }
    bool absoluteMouseMode() const { return m_AbsoluteMouseMode; }
    bool absoluteTouchMode() const { return m_AbsoluteTouchMode; }
    bool framePacing() const { return m_FramePacing; }
    bool connectionWarnings() const { return m_ConnectionWarnings; }
    bool configurationWarnings() const { return m_ConfigurationWarnings; }
    bool richPresence() const { return m_RichPresence; }
    bool gamepadMouse() const { return m_GamepadMouse; }
    bool detectNetworkBlocking() const { return m_DetectNetworkBlocking; }
    bool showPerformanceOverlay() const { return m_ShowPerformanceOverlay; }
    AudioConfig audioConfig() const { return m_AudioConfig; }
    // The codec choice and enableHdr are separate settings. After loading, videoCodecConfig is not
    // meant to hold VCC_FORCE_HEVC_HDR_DEPRECATED, because HDR lives in its own flag.
    VideoCodecConfig videoCodecConfig() const { return m_VideoCodecConfig; }
    bool enableHdr() const { return m_EnableHdr; }
    bool enableYUV444() const { return m_EnableYUV444; }
    VideoDecoderSelection videoDecoderSelection() const { return m_VideoDecoderSelection; }
    RendererSelection rendererSelection() const { return m_RendererSelection; }
    WindowMode windowMode() const { return m_WindowMode; }
    // No field backs this getter: it always returns WM_FULLSCREEN_DESKTOP. That is why the
    // property is declared CONSTANT and has no notify signal.
    WindowMode recommendedFullScreenMode() const { return WM_FULLSCREEN_DESKTOP; }
    UIDisplayMode uiDisplayMode() const { return m_UiDisplayMode; }
    // swapMouseButtons notifies through mouseButtonsChanged rather than a signal named after the
    // property, so C++ code that connects to its change must use that name.
    bool swapMouseButtons() const { return m_SwapMouseButtons; }
    bool muteOnFocusLoss() const { return m_MuteOnFocusLoss; }
    bool backgroundGamepad() const { return m_BackgroundGamepad; }
    bool reverseScrollDirection() const { return m_ReverseScrollDirection; }
    bool swapFaceButtons() const { return m_SwapFaceButtons; }
    bool keepAwake() const { return m_KeepAwake; }
    CaptureSysKeysMode captureSysKeysMode() const { return m_CaptureSysKeysMode; }
    Language language() const { return m_Language; }

    // Setters store and notify only when the value changes; none of them writes to the settings store.
    void setWidth(int width);
    void setHeight(int height);
    void setFps(int fps);
    void setBitrateKbps(int bitrateKbps);
    void setUnlockBitrate(bool unlockBitrate);
    void setAutoAdjustBitrate(bool autoAdjustBitrate);
    void setEnableVsync(bool enableVsync);
    void setGameOptimizations(bool gameOptimizations);
    void setPlayAudioOnHost(bool playAudioOnHost);
    void setMultiController(bool multiController);
    void setEnableMdns(bool enableMdns);
    void setQuitAppAfter(bool quitAppAfter);
    void setAbsoluteMouseMode(bool absoluteMouseMode);
    void setAbsoluteTouchMode(bool absoluteTouchMode);
    void setFramePacing(bool framePacing);
    void setConnectionWarnings(bool connectionWarnings);
    void setConfigurationWarnings(bool configurationWarnings);
    void setRichPresence(bool richPresence);
    void setGamepadMouse(bool gamepadMouse);
    void setDetectNetworkBlocking(bool detectNetworkBlocking);
    void setShowPerformanceOverlay(bool showPerformanceOverlay);
    void setAudioConfig(AudioConfig audioConfig);
    void setVideoCodecConfig(VideoCodecConfig videoCodecConfig);
    void setEnableHdr(bool enableHdr);
    void setEnableYUV444(bool enableYUV444);
    void setVideoDecoderSelection(VideoDecoderSelection videoDecoderSelection);
    void setRendererSelection(RendererSelection rendererSelection);
    void setWindowMode(WindowMode windowMode);
    void setUiDisplayMode(UIDisplayMode uiDisplayMode);
    void setSwapMouseButtons(bool swapMouseButtons);
    void setMuteOnFocusLoss(bool muteOnFocusLoss);
    void setBackgroundGamepad(bool backgroundGamepad);
    void setReverseScrollDirection(bool reverseScrollDirection);
    void setSwapFaceButtons(bool swapFaceButtons);
    void setKeepAwake(bool keepAwake);
    void setCaptureSysKeysMode(CaptureSysKeysMode captureSysKeysMode);
    void setLanguage(Language language);

    // Video packet size in bytes, 0 letting the session choose. Set by the command line only, so it
    // is not a QML property.
    int customPacketSize = 0;

signals:
    // Shared by width, height and fps. It carries no argument, so a handler cannot tell which of
    // the three changed and must read whichever values it needs.
    void displayModeChanged();
    void bitrateChanged();
    void unlockBitrateChanged();
    void autoAdjustBitrateChanged();
    void enableVsyncChanged();
    void gameOptimizationsChanged();
    void playAudioOnHostChanged();
    void multiControllerChanged();
    void enableMdnsChanged();
    void quitAppAfterChanged();
    void absoluteMouseModeChanged();
    void absoluteTouchModeChanged();
    void audioConfigChanged();
    void videoCodecConfigChanged();
    void enableHdrChanged();
    void enableYUV444Changed();
    void videoDecoderSelectionChanged();
    void uiDisplayModeChanged();
    void windowModeChanged();
    void framePacingChanged();
    void connectionWarningsChanged();
    void configurationWarningsChanged();
    void richPresenceChanged();
    void gamepadMouseChanged();
    void detectNetworkBlockingChanged();
    void showPerformanceOverlayChanged();
    // This is the change signal of the swapMouseButtons property.
    void mouseButtonsChanged();
    void muteOnFocusLossChanged();
    void backgroundGamepadChanged();
    void reverseScrollDirectionChanged();
    void swapFaceButtonsChanged();
    void captureSysKeysModeChanged();
    void keepAwakeChanged();
    void languageChanged();
    void rendererSelectionChanged();

private:
    // Private, so that instances come only through sharedInstance() and loadDetached().
    explicit StreamingPreferences(QQmlEngine* qmlEngine);
    // Takes the store by reference so the caller chooses which settings object is read;
    // loadDetached() is described as reading the default store.
    void load(QSettings& settings);

    // Shared helper for the setters. It takes the field to update, the new value, and the signal
    // to emit as a pointer to a member of this class, such as
    // &StreamingPreferences::bitrateChanged. Being a template, one body serves the int, the bool
    // and every enum field.
    template <typename T>
    void assign(T& field, T value, void (StreamingPreferences::*notify)());

    // Bound by sharedInstance() under its write lock, read under its read lock; only retranslate()
    // uses it. QPointer because the engine goes away before this object does.
    QPointer<QQmlEngine> m_QmlEngine;
    // The translator installed by the last successful retranslate(), owned here.
    QTranslator* m_Translator = nullptr;

    // These initializers are the values an instance holds before anything is loaded into it.
    int m_Width = 1920;
    int m_Height = 1080;
    int m_Fps = 60;
    int m_BitrateKbps = 20000;
    bool m_UnlockBitrate = false;
    bool m_AutoAdjustBitrate = true;
    bool m_EnableVsync = false;
    bool m_GameOptimizations = true;
    bool m_PlayAudioOnHost = false;
    bool m_MultiController = true;
    bool m_EnableMdns = true;
    bool m_QuitAppAfter = false;
    bool m_AbsoluteMouseMode = false;
    bool m_AbsoluteTouchMode = true;
    bool m_FramePacing = false;
    bool m_ConnectionWarnings = true;
    bool m_ConfigurationWarnings = true;
    bool m_RichPresence = true;
    bool m_GamepadMouse = true;
    bool m_DetectNetworkBlocking = true;
    bool m_ShowPerformanceOverlay = false;
    AudioConfig m_AudioConfig = AC_STEREO;
    VideoCodecConfig m_VideoCodecConfig = VCC_AUTO;
    bool m_EnableHdr = false;
    bool m_EnableYUV444 = false;
    VideoDecoderSelection m_VideoDecoderSelection = VDS_AUTO;
    RendererSelection m_RendererSelection = RS_AUTO;
    // This starts equal to what recommendedFullScreenMode() returns.
    WindowMode m_WindowMode = WM_FULLSCREEN_DESKTOP;
    UIDisplayMode m_UiDisplayMode = UI_WINDOWED;
    bool m_SwapMouseButtons = false;
    bool m_MuteOnFocusLoss = false;
    bool m_BackgroundGamepad = false;
    bool m_ReverseScrollDirection = false;
    bool m_SwapFaceButtons = false;
    bool m_KeepAwake = true;
    CaptureSysKeysMode m_CaptureSysKeysMode = CSK_OFF;
    Language m_Language = LANG_AUTO;
};
