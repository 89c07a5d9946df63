#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QProcess;
class QTimer;

// One VPN ping of a tailnet address through the Tailscale command-line tool: eight pings that do not
// stop at the first direct pong, whose answers tell a direct route from one relayed through a DERP
// server and give the route's latency and jitter. GUI thread only; the object reports once through
// `finished` and may be deleted from then on.
class TailscalePing : public QObject
{
    Q_OBJECT

public:
    struct Result
    {
        bool ok = false;
        bool direct = false;
        int milliseconds = -1;
        int jitter = -1;
        QString via;
    };

    // The tool's answer read into a result: every "pong from ... via <route> in <n>ms" line counts; the
    // route of the last pong wins and only pongs over that route are measured (upper median, mean
    // absolute difference of consecutive pongs). Never fails: text without a pong is "no answer".
    static Result parseOutput(const QByteArray& output);

    // Only addresses in the tailnet's shared range (100.64.0.0/10) are pinged.
    static bool isTailnetAddress(const QString& host);

    // "tailscale" on the executable search path, else the default install location where there is
    // one; empty when neither exists.
    static QString findTool();

    // The tool's output is read up to this size; the rest is dropped (eight pongs take well under 2 KiB).
    static constexpr qsizetype kMaxOutputBytes = 64 * 1024;

    explicit TailscalePing(QObject* parent = nullptr, int timeoutMs = 20000);
    ~TailscalePing() override;

    // Starts the ping; `finished` follows, at once for an address outside the tailnet or a missing tool.
    void start(const QString& host);

signals:
    void finished(const QString& host, bool ok, bool direct, int milliseconds, int jitter,
                  const QString& via);

private:
    void readOutput();
    void finish(const Result& result);

    QString m_Host;
    QProcess* m_Process = nullptr; // owned (child); null when not running
    QTimer* m_Timer = nullptr;     // owned (child)
    QByteArray m_Output;
    int m_TimeoutMs;
    bool m_Finished = false;
};
