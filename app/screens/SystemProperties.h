#pragma once

#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVector>

class QThread;
struct SDL_Window;

// Facts about this PC for the screens: platform, architecture, desktop, displays and their refresh
// rates, and what a background probe finds about video decoding. A QML singleton on the GUI thread;
// the probe runs on "System Properties Async Query Thread", touches only SDL and the decoder, and
// hands its results back through a queued call.
class SystemProperties : public QObject
{
    Q_OBJECT

    Q_PROPERTY(bool isRunningWayland MEMBER m_IsRunningWayland CONSTANT)
    Q_PROPERTY(bool isRunningXWayland MEMBER m_IsRunningXWayland CONSTANT)
    Q_PROPERTY(bool isWow64 MEMBER m_IsWow64 CONSTANT)
    Q_PROPERTY(bool isDarwin MEMBER m_IsDarwin CONSTANT)
    Q_PROPERTY(QString friendlyNativeArchName MEMBER m_FriendlyNativeArchName CONSTANT)
    Q_PROPERTY(bool hasDesktopEnvironment MEMBER m_HasDesktopEnvironment CONSTANT)
    Q_PROPERTY(bool hasBrowser MEMBER m_HasBrowser CONSTANT)
    Q_PROPERTY(bool hasDiscordIntegration MEMBER m_HasDiscordIntegration CONSTANT)
    Q_PROPERTY(bool usesMaterial3Theme MEMBER m_UsesMaterial3Theme CONSTANT)
    Q_PROPERTY(QString versionString MEMBER m_VersionString CONSTANT)
    Q_PROPERTY(bool hasHardwareAcceleration MEMBER m_HasHardwareAcceleration NOTIFY hasHardwareAccelerationChanged)
    Q_PROPERTY(bool rendererAlwaysFullScreen MEMBER m_RendererAlwaysFullScreen NOTIFY
                   rendererAlwaysFullScreenChanged)
    Q_PROPERTY(QString unmappedGamepads MEMBER m_UnmappedGamepads NOTIFY unmappedGamepadsChanged)
    Q_PROPERTY(QSize maximumResolution MEMBER m_MaximumResolution NOTIFY maximumResolutionChanged)
    Q_PROPERTY(bool supportsHdr MEMBER m_SupportsHdr NOTIFY supportsHdrChanged)

public:
    explicit SystemProperties(QObject* parent = nullptr);
    ~SystemProperties() override;

    Q_INVOKABLE QRect getNativeResolution(int displayIndex);
    Q_INVOKABLE QRect getSafeAreaResolution(int displayIndex);
    Q_INVOKABLE int getRefreshRate(int displayIndex);
    Q_INVOKABLE void startAsyncLoad();
    Q_INVOKABLE void waitForAsyncLoad();
    Q_INVOKABLE void refreshDisplays();

    // The largest side a display may have to be offered as a stream size.
    static constexpr int kMaxDisplaySide = 8192;
    // 58..62 Hz is a 60 Hz display and 28..32 Hz a 30 Hz one; a display that reports no rate (0, as
    // virtual X servers do) is taken as 60 Hz, the rate the frame pacer assumes for it too.
    static int normalizeRefreshRate(int refreshRate);
    // "x86" for "i386", "x64" for "x86_64", else the name in upper case.
    static QString friendlyArchName(const QString& nativeArch);

signals:
    void hasHardwareAccelerationChanged();
    void rendererAlwaysFullScreenChanged();
    void unmappedGamepadsChanged();
    void maximumResolutionChanged();
    void supportsHdrChanged();

private slots:
    void updateDecoderProperties(bool hasHardwareAcceleration, bool rendererAlwaysFullScreen,
                                 QSize maximumResolution, bool supportsHdr);

private:
    // Probe thread.
    static void probeDecoders(SDL_Window* testWindow, SystemProperties* target);

    bool m_IsRunningWayland = false;
    bool m_IsRunningXWayland = false;
    bool m_IsWow64 = false;
    bool m_IsDarwin = false;
    QString m_FriendlyNativeArchName;
    bool m_HasDesktopEnvironment = true;
    bool m_HasBrowser = true;
    bool m_HasDiscordIntegration = true;
    bool m_UsesMaterial3Theme = false;
    QString m_VersionString;
    bool m_HasHardwareAcceleration = true;
    bool m_RendererAlwaysFullScreen = false;
    QString m_UnmappedGamepads;
    QSize m_MaximumResolution;
    bool m_SupportsHdr = true;

    QVector<QRect> m_MonitorNativeResolutions;
    QVector<QRect> m_MonitorSafeAreaResolutions;
    QVector<int> m_MonitorRefreshRates;

    bool m_AsyncLoadStarted = false;
    // Created and read on the GUI thread; the probe thread only uses it.
    SDL_Window* m_TestWindow = nullptr;
    QThread* m_QueryThread = nullptr;
};
