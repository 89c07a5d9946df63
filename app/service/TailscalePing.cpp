/*
 * Runs the tailscale ping command as a child process for a tailnet IPv4 address and reduces its
 * pongs to a route, latency and jitter. start either schedules an immediate finish (address
 * outside the tailnet, no tool) or launches the process under a kill timer. readOutput gathers
 * output up to kMaxOutputBytes, the finished handler parses it, and finish emits the signal.
 * m_Finished lets finish report only once, whichever of process end, start failure or timeout
 * comes first.
 */
#include "TailscalePing.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

TailscalePing::Result TailscalePing::parseOutput(const QByteArray& output)
{
    static const QRegularExpression pong(QStringLiteral("pong from .* via (\\S+) in ([0-9.]+)\\s*ms"));

    struct Sample
    {
        QString via;
        double milliseconds;
    };
    std::vector<Sample> samples;
    // Capped here too, so a buffer passed in directly is parsed only up to the same limit.
    const QString text = QString::fromUtf8(output.left(kMaxOutputBytes));
    for (auto it = pong.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        bool number = false;
        const double milliseconds = match.captured(2).toDouble(&number);
        // "1.2.3" matches the pattern but is no time; such a line is not a pong.
        if (number && std::isfinite(milliseconds) && milliseconds < 1e9) {
            samples.push_back({match.captured(1), milliseconds});
        }
    }

    Result result;
    if (samples.empty()) {
        return result;
    }
    result.ok = true;
    result.via = samples.back().via;
    // A route whose name starts with "DERP" counts as relayed; any other route name counts as
    // direct.
    result.direct = !result.via.startsWith(QLatin1String("DERP"));

    std::vector<double> kept;
    for (const Sample& sample : samples) {
        if (sample.via == result.via) {
            kept.push_back(sample.milliseconds);
        }
    }
    double jitter = 0;
    // Mean absolute step between consecutive pongs on the kept route. Times 10, 14, 11 give (4 +
    // 3) / 2 = 3.5, which lround makes 4.
    for (size_t i = 1; i < kept.size(); i++) {
        jitter += std::abs(kept[i] - kept[i - 1]);
    }
    if (kept.size() > 1) {
        jitter /= static_cast<double>(kept.size() - 1);
    }
    std::vector<double> sorted = kept;
    std::sort(sorted.begin(), sorted.end());
    // Index size/2 takes the upper median for an even count. Sorted 10, 11, 14, 20 gives index 2,
    // so 14 ms. With one pong, jitter stays 0.
    result.milliseconds = static_cast<int>(std::lround(sorted[sorted.size() / 2]));
    result.jitter = static_cast<int>(std::lround(jitter));
    return result;
}

bool TailscalePing::isTailnetAddress(const QString& host)
{
    QHostAddress address;
    if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv4Protocol) {
        return false;
    }
    return address.isInSubnet(QHostAddress(QStringLiteral("100.64.0.0")), 10);
}

QString TailscalePing::findTool()
{
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("tailscale"));
    if (!onPath.isEmpty()) {
        return onPath;
    }
#ifdef Q_OS_WIN
    const QString installed = QStringLiteral("C:/Program Files/Tailscale/tailscale.exe");
    if (QFileInfo::exists(installed)) {
        return installed;
    }
#endif
    return {};
}

TailscalePing::TailscalePing(QObject* parent, int timeoutMs) : QObject(parent), m_TimeoutMs(timeoutMs) {}

TailscalePing::~TailscalePing()
{
    // Disconnecting first stops the kill from running the finished handler, which would emit from
    // an object being destroyed. The wait is bounded to one second.
    if (m_Process != nullptr) {
        m_Process->disconnect(this);
        m_Process->kill();
        m_Process->waitForFinished(1000);
    }
}

void TailscalePing::start(const QString& host)
{
    m_Host = host;
    if (!isTailnetAddress(host)) {
        qInfo() << "VPN ping skipped: the address is not a tailnet address";
        // The zero-delay timer makes finished arrive from the event loop after start returns,
        // never from inside start. A default Result has ok false, -1 times and an empty via.
        QTimer::singleShot(0, this, [this]() { finish({}); });
        return;
    }
    const QString tool = findTool();
    Result missing;
    // A via of "missing" sets an absent or unstartable tool apart from a ping that got no pong,
    // whose via is empty. Both have ok false.
    missing.via = QStringLiteral("missing");
    if (tool.isEmpty()) {
        qInfo() << "VPN ping: the tailscale command was not found";
        QTimer::singleShot(0, this, [this, missing]() { finish(missing); });
        return;
    }

    m_Process = new QProcess(this);
    // Merged channels put error text in the same buffer; only pong lines are parsed from it.
    m_Process->setProcessChannelMode(QProcess::MergedChannels);
    connect(m_Process, &QProcess::readyRead, this, &TailscalePing::readOutput);
    connect(m_Process, &QProcess::finished, this, [this]() {
        readOutput();
        const Result result = parseOutput(m_Output);
        qInfo() << "VPN ping finished: answered" << result.ok << "via" << result.via << "in"
                << result.milliseconds << "ms, jitter" << result.jitter << "ms";
        finish(result);
    });
    connect(m_Process, &QProcess::errorOccurred, this, [this, missing](QProcess::ProcessError error) {
        // Only FailedToStart finishes here; other errors are left to the finished handler or the
        // timeout.
        if (error == QProcess::FailedToStart) {
            qWarning() << "VPN ping: the tailscale command could not be started";
            finish(missing);
        }
    });
    m_Timer = new QTimer(this);
    m_Timer->setSingleShot(true);
    connect(m_Timer, &QTimer::timeout, this, [this]() {
        qWarning() << "VPN ping: the tailscale command did not end in time and was stopped";
        if (m_Process != nullptr) {
            m_Process->kill(); // `finished` follows with what was read so far
        }
    });
    // Started before the process, so startup time also counts toward m_TimeoutMs (20000 ms by
    // default).
    m_Timer->start(m_TimeoutMs);
    m_Process->start(tool,
                     {QStringLiteral("ping"), QStringLiteral("--until-direct=false"), QStringLiteral("--c"),
                      QStringLiteral("8"), QStringLiteral("--timeout"), QStringLiteral("3s"), host});
}

void TailscalePing::readOutput()
{
    if (m_Process == nullptr) {
        return;
    }
    const QByteArray chunk = m_Process->readAll();
    // Appends only what still fits under kMaxOutputBytes. Once the buffer is full, later chunks
    // are still read from the pipe but dropped. max with 0 keeps the count from going negative.
    m_Output.append(chunk.left(std::max<qsizetype>(0, kMaxOutputBytes - m_Output.size())));
}

void TailscalePing::finish(const Result& result)
{
    // A start failure or a timeout kill can be followed by the finished signal, and this guard
    // keeps the second call from emitting again.
    if (m_Finished) {
        return;
    }
    m_Finished = true;
    if (m_Timer != nullptr) {
        // Stopped so that a late timeout cannot kill the process after the result is out.
        m_Timer->stop();
    }
    emit finished(m_Host, result.ok, result.direct, result.milliseconds, result.jitter, result.via);
}
