#pragma once

#include "StreamWindow.h"
#include "VideoFormatList.h"
#include <streaming/input/GamepadSubsystems.h>
#include <streaming/input/InputBridge.h>

#include <streaming/overlay/OverlayPipelineContext.h>
#include <streaming/overlay/StatsOverlay.h>

#include <StreamProtocol.h>
#include <streaming/audio/AudioOutput.h>
#include <streaming/video/IVideoDecoder.h>

#include <hosts/NvApp.h>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class NvComputer;
class QQuickWindow;
class QWindow;
class StreamingPreferences;

// One stream of one host app: checks that the chosen settings can work on this PC and this host,
// asks the host to launch or resume the app, starts the protocol core and runs the stream window's
// event loop until the stream ends, then cleans up on the global thread pool. Split by phase:
// Session.cpp (construction, launch checks, launch, start), SessionLoop.cpp (the stream window and its
// event loop), SessionCallbacks.cpp (the core's callbacks); the checks themselves are LaunchChecker.
//
// Threads: construction, initialize, start, the event loop (exec) and the input bridge run on the GUI
// thread; launchAndConnect on the "Async Conn Start" thread; the core callbacks on the core's threads
// (they reach the session through currentSession); the cleanup on a pool thread. interrupt() may be
// called from any thread.
class Session : public QObject, public InputBridge::Owner
{
    Q_OBJECT
    Q_PROPERTY(QStringList launchWarnings READ launchWarnings NOTIFY launchWarningsChanged)

public:
    // preferences may be null for the shared instance.
    Session(NvComputer* computer, const NvApp& app, StreamingPreferences* preferences = nullptr,
            QObject* parent = nullptr);
    ~Session() override;

    // All launch checks and settings. False when a launch error was emitted or the checks could not
    // run (SDL video or the test window failed).
    Q_INVOKABLE bool initialize(QQuickWindow* qtWindow);
    // Starts the launch on the "Async Conn Start" thread; returns at once, even while a previous
    // session still holds the session slot.
    Q_INVOKABLE void start();
    // Makes a running launch give up; the stream loop (if any) ends.
    Q_INVOKABLE void interrupt();

    QStringList launchWarnings() const { return m_LaunchWarnings; }

    // The acceptedFormats and the ordered formats `initialize` settled on (for diagnostics and tests).
    int acceptedFormats() const { return m_StreamConfig.acceptedFormats; }
    const VideoFormatList& videoFormats() const { return m_Formats; }
    const STREAM_SETTINGS& streamSettings() const { return m_StreamConfig; }

    // The running session, which every core callback uses; set from the moment this session holds
    // the session slot until its cleanup ends.
    static std::atomic<Session*> currentSession;
    // One permit: held by a session from its start until its cleanup task is destroyed, so that a
    // new session's connection starts only after the previous one has stopped.
    static QSemaphore sessionSlot;

signals:
    void stageStarting(const QString& stage);
    void stageFailed(const QString& stage, int errorCode, const QString& failingPorts);
    void connectionStarted();
    void displayLaunchError(const QString& text);
    void quitStarting();
    void sessionFinished(int portTestResult);
    void readyForDeletion();
    void launchWarningsChanged();

private slots:
    // The stream window and its event loop (GUI thread, after the start thread finished).
    void exec();

private:
    friend class AsyncConnectionStartThread;
    friend class DeferredSessionCleanupTask;

    // Session.cpp: set-up and launch.
    void addLaunchWarning(const QString& text);
    bool runLaunchChecks(SDL_Window* testWindow);
    bool applyChosenDecoder(SDL_Window* testWindow);
    void runStartThread();
    bool launchAndConnect();
    void queueCleanup();
    static InputBridge::Settings inputSettings(const StreamingPreferences& preferences);

    // SessionLoop.cpp: the stream window and its event loop.
    bool openStreamWindow();
    void fitStreamWindowToStream();
    void startStreamLoop();
    void runEventLoop();
    void endStream();
    void handleWindowEvent(const SDL_WindowEvent& event, bool& recreate);
    bool recreateDecoder();
    void switchFullScreen() override;
    void quitAndExit(bool quitApp) override;
    void togglePerformanceOverlay() override;
    void gamepadMouseNotice(bool entering) override;

    // SessionCallbacks.cpp: core callbacks; each finds the session through currentSession.
    static bool pushUserEvent(int code, void* data1, void* data2);
    static int videoSetup(int videoFormat, int width, int height, int fps, void* context, int flags);
    static int submitDecodeUnit(PFRAME_UNIT frame);
    static int audioInit(int audioLayoutCode, const AUDIO_STREAM_LAYOUT* layout, void* context, int flags);
    static void audioCleanup();
    static void audioPlayPacket(char* data, int length);
    static void onStageStarting(int stage);
    static void onStageFailed(int stage, int errorCode);
    static void onStreamTerminated(int errorCode);
    static void onLogLine(const char* format, ...);
    static void onRumble(uint16_t controllerNumber, uint16_t lowFrequencyMotor, uint16_t highFrequencyMotor);
    static void onTriggerRumble(uint16_t controllerNumber, uint16_t leftTrigger, uint16_t rightTrigger);
    static void onMotionReportRequest(uint16_t controllerNumber, uint8_t motionType, uint16_t reportRateHz);
    static void onLedColorRequest(uint16_t controllerNumber, uint8_t red, uint8_t green, uint8_t blue);
    static void onAdaptiveTriggerRequest(uint16_t controllerNumber, uint8_t eventFlags, uint8_t typeLeft,
                                         uint8_t typeRight, const uint8_t* left, const uint8_t* right);
    static void onLinkStatusChanged(int status);
    static void onHdrModeChanged(bool enabled);

    // What the session knows of its host, read once under the record's lock.
    struct HostFacts
    {
        QString name;
        QString gpuModel;
        QString gfeVersion;
        QString appVersion;
        QString activeAddress;
        uint32_t codecModes = 0;
        uint32_t maxLumaPixelsHevc = 0;
        bool serverVersionSupported = true;
        bool isNvidiaSoftware = false;
        QVector<QPair<int, int>> displayModes;
    };
    void readHostFacts();

    StreamingPreferences* m_Preferences;
    NvComputer* m_Computer;
    NvApp m_App;
    HostFacts m_Host;

    // GUI thread; read by the start thread only after it was started.
    bool m_FullScreenWanted;
    VideoFormatList m_Formats;
    STREAM_SETTINGS m_StreamConfig;
    VIDEO_CALLBACKS m_VideoCallbacks;
    AUDIO_CALLBACKS m_AudioCallbacks;
    uint32_t m_FullScreenMode = StreamWindow::kFullScreenDesktop;
    QPointer<QWindow> m_QtWindow;
    QStringList m_LaunchWarnings;
    bool m_SdlVideoStarted = false;

    // The stream window and the loop's state (GUI thread).
    StreamWindow m_Window;
    // Before the bridge, which must go first.
    std::unique_ptr<GamepadSubsystems> m_GamepadSubsystems;
    std::unique_ptr<InputBridge> m_InputBridge;
    int m_FlushBarrierCount = 0;
    int m_DisplayIndex = 0;
    bool m_MouseCaptureDue = false;
    bool m_DecoderBuilt = false; // the stream has had a decoder: later ones are rebuilds
    bool m_CursorOverridden = false;

    // The stream's text overlays, and the pipeline's way to them. Declared before the decoder so that
    // they outlive every decoder and renderer; StatsOverlay is safe from any thread.
    StatsOverlay m_Overlay;
    OverlayPipelineContext m_PipelineContext{m_Overlay};

    // The current decoder, built and destroyed by the loop; core threads only try the lock.
    std::mutex m_DecoderGuard;
    std::unique_ptr<IVideoDecoder> m_Decoder; // guarded by m_DecoderGuard

    // The negotiated stream, stored by the video setup callback during the start (start thread) and
    // read by the loop after the start thread finished.
    int m_VideoFormat = 0;
    int m_VideoWidth = 0;
    int m_VideoHeight = 0;
    int m_VideoFps = 0;

    AudioOutput m_Audio; // the core's audio threads; muting from the loop

    std::atomic<bool> m_AbnormalEnd{true};
    std::atomic<bool> m_ExitAfterSession{false};
    std::atomic<bool> m_Interrupted{false};
    std::atomic<int> m_GamepadMouseNotices{0}; // entries minus exits of gamepad mouse emulation
    std::atomic<int> m_PortTestResult{0};
    bool m_ConnectionStarted = false; // written by the start thread, read by exec after it finished
    bool m_WindowOpened = false;      // the stream window, opened by start while the connection starts
    std::atomic<bool> m_HoldsSlot{false};

    // Texts the SERVER_INFORMATION points into; alive until the core is stopped.
    QByteArray m_ServerAddress;
    QByteArray m_ServerAppVersion;
    QByteArray m_ServerGfeVersion;
    QByteArray m_RtspUrl;
};
