#pragma once

#include "ConnectionRecommendation.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

// The dashboard's connection test: latency and jitter, download and upload rates against a speed-test
// endpoint (the setting "speedtestorigin", else the service origin), the VPN route to the assigned
// machine, and the stream settings they suggest. A QML type ("ConnectionTest"); GUI thread only.
class ConnectionTest : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool done READ done NOTIFY changed)
    Q_PROPERTY(QString failure READ failure NOTIFY changed)
    Q_PROPERTY(double latencyMs READ latencyMs NOTIFY changed)
    Q_PROPERTY(double jitterMs READ jitterMs NOTIFY changed)
    Q_PROPERTY(double downloadMbps READ downloadMbps NOTIFY changed)
    Q_PROPERTY(double uploadMbps READ uploadMbps NOTIFY changed)
    Q_PROPERTY(int routeState READ routeState NOTIFY changed)
    Q_PROPERTY(int routeMs READ routeMs NOTIFY changed)
    Q_PROPERTY(QString suggestionLabel READ suggestionLabel NOTIFY changed)
    Q_PROPERTY(int suggestedWidth READ suggestedWidth NOTIFY changed)
    Q_PROPERTY(int suggestedHeight READ suggestedHeight NOTIFY changed)
    Q_PROPERTY(int suggestedFps READ suggestedFps NOTIFY changed)
    Q_PROPERTY(int suggestedBitrateKbps READ suggestedBitrateKbps NOTIFY changed)
    Q_PROPERTY(QString grade READ grade NOTIFY changed)
    Q_PROPERTY(QStringList notes READ notes NOTIFY changed)

public:
    static constexpr int kWatchdogMs = 30000;

    explicit ConnectionTest(QObject* parent = nullptr);
    ~ConnectionTest() override;

    static void registerQmlType();
    // Megabits per second for bytes moved in a time; the time is at least a microsecond, so a transfer
    // that loopback finishes "at once" still gives a finite rate.
    static double megabitsPerSecond(qint64 bytes, qint64 elapsedNs);
    // Reads "dur=" of a Server-Timing header, in milliseconds; 0 when absent or malformed.
    static double serverTimingMs(const QByteArray& header);

    // host: the assigned machine's address, empty when the machine is not ready with one.
    Q_INVOKABLE void start(const QString& host);
    // Writes the suggestion into the streaming preferences (saved shortly after by the caller).
    Q_INVOKABLE void applySuggestion();

    bool running() const { return m_Running; }
    bool done() const { return m_Done; }
    QString failure() const { return m_Failure; }
    double latencyMs() const { return m_Latency; }
    double jitterMs() const { return m_Jitter; }
    double downloadMbps() const { return m_Download; }
    double uploadMbps() const { return m_Upload; }
    int routeState() const { return m_Route; }
    int routeMs() const { return m_RouteMs; }
    QString suggestionLabel() const { return m_Suggestion.label; }
    int suggestedWidth() const { return m_Suggestion.width; }
    int suggestedHeight() const { return m_Suggestion.height; }
    int suggestedFps() const { return m_Suggestion.fps; }
    int suggestedBitrateKbps() const { return m_Suggestion.bitrateKbps; }
    QString grade() const { return m_Suggestion.grade; }
    QStringList notes() const { return m_Suggestion.notes; }

signals:
    void changed();

private:
    QNetworkReply* get(qint64 bytes);
    void latencyStep();
    void probeDownload();
    void measureDownload(qint64 total);
    void measureUpload();
    void measureRoute();
    void finish();
    void fail(const QString& why);
    void phase(); // restarts the watchdog
    void abortAll();

    QString m_Origin;
    QString m_Host;
    std::unique_ptr<QNetworkAccessManager> m_Network;
    QList<QPointer<QNetworkReply>> m_Replies;
    QTimer m_Watchdog;
    QElapsedTimer m_Clock;
    QList<double> m_Samples;
    int m_LatencyRequests = 0;
    int m_Pending = 0;
    qint64 m_Bytes = 0;
    int m_Generation = 0; // answers of an older run are dropped

    bool m_Running = false;
    bool m_Done = false;
    QString m_Failure;
    double m_Latency = 0;
    double m_Jitter = 0;
    double m_Download = 0;
    double m_Upload = -1;
    int m_Route = 0;
    int m_RouteMs = -1;
    ConnectionRecommendation m_Suggestion;
};
