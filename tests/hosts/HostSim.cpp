/*
 * Launches the host helper script under Python as a child process, reads its ready line from
 * standard output to learn the ports the system picked, and stops it on destruction. Further
 * members read the helper's log and certificate files from the state directory it shares with
 * other helpers. Free functions create the application object, reset the settings so no outside
 * endpoint is asked, and spin the event loop until a condition holds. Callers must check isRunning
 * before using the ports, which stay 0 when start-up fails.
 */
#include "HostSim.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

namespace {
QString environmentOr(const char* name, const QString& fallback)
{
    const QString value = qEnvironmentVariable(name);
    // An empty variable counts as unset, so setting it to an empty string also selects the
    // fallback.
    return value.isEmpty() ? fallback : value;
}
} // namespace

void ensureTestApplication()
{
    // Static because QCoreApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "hosts-test";
    static char* argv[] = {name, nullptr};
    // Only the first call creates the application. The names are set beforehand, so QSettings,
    // which builds its file location from them, reaches the program's own settings.
    if (QCoreApplication::instance() == nullptr) {
        QCoreApplication::setOrganizationName(QStringLiteral("Vantorell Game Streaming Project"));
        QCoreApplication::setOrganizationDomain(QStringLiteral("vantorell-stream.com"));
        QCoreApplication::setApplicationName(QStringLiteral("Vantorell"));
        new QCoreApplication(argc, argv);
    }
}

QString HostSim::newStateDir()
{
    const QString dir =
        QDir::tempPath() + QStringLiteral("/hostsim-") + QUuid::createUuid().toString(QUuid::Id128);
    QDir().mkpath(dir);
    return dir;
}

HostSim::HostSim(const QStringList& extraArgs, const QString& stateDir)
    : m_StateDir(stateDir.isEmpty() ? newStateDir() : stateDir)
{
    // The log file gets its own UUID, so hosts sharing a state directory keep separate logs.
    m_LogPath =
        m_StateDir + QStringLiteral("/hostsim-") + QUuid::createUuid().toString(QUuid::Id128) + ".log";
    const QString source =
        environmentOr("VANTORELL_SOURCE_DIR", QStringLiteral(VANTORELL_SOURCE_DIR_FALLBACK));
    // Both ports are 0, so the helper binds free ports and reports them, and parallel runs do not
    // clash.
    QStringList args{source + QStringLiteral("/tools/hostsim/hostsim.py"),
                     QStringLiteral("--http-port"),
                     QStringLiteral("0"),
                     QStringLiteral("--https-port"),
                     QStringLiteral("0"),
                     QStringLiteral("--state-dir"),
                     m_StateDir,
                     QStringLiteral("--log"),
                     m_LogPath};
    args += extraArgs;

    m_Process.setProcessChannelMode(QProcess::SeparateChannels);
    // Only standard output is read for the ready line; standard error is kept apart so it can be
    // reported if start-up fails.
    m_Process.setReadChannel(QProcess::StandardOutput);
    m_Process.start(environmentOr("VANTORELL_PYTHON", QStringLiteral("/usr/bin/python3")), args);
    if (!m_Process.waitForStarted(10000)) {
        return;
    }
    static const QRegularExpression ready(QStringLiteral("hostsim ready http=(\\d+) https=(\\d+)"));
    QByteArray output;
    // Output can arrive in pieces, so it is accumulated and the whole text matched again after
    // each read. The loop ends once 20 s pass without new output or the output closes.
    while (m_Process.waitForReadyRead(20000)) {
        output += m_Process.readAll();
        const QRegularExpressionMatch match = ready.match(QString::fromUtf8(output));
        if (match.hasMatch()) {
            m_HttpPort = static_cast<uint16_t>(match.captured(1).toUInt());
            m_HttpsPort = static_cast<uint16_t>(match.captured(2).toUInt());
            m_Ready = true;
            return;
        }
    }
    // m_Ready stays false, so isRunning reports the failure to the test.
    qWarning("hostsim did not start: %s", m_Process.readAllStandardError().constData());
}

HostSim::~HostSim()
{
    // terminate asks for a clean exit first; kill follows only if the process has not ended within
    // 5 s.
    if (m_Process.state() != QProcess::NotRunning) {
        m_Process.terminate();
        if (!m_Process.waitForFinished(5000)) {
            m_Process.kill();
            m_Process.waitForFinished(5000);
        }
    }
}

QString HostSim::log() const
{
    QFile file(m_LogPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

bool HostSim::waitForLog(const QString& text, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    // The whole file is read again on each pass, every 20 ms, until the text appears or the
    // deadline passes.
    while (!log().contains(text)) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

QSslCertificate HostSim::certificate() const
{
    QFile file(m_StateDir + QStringLiteral("/cert.pem"));
    file.open(QIODevice::ReadOnly);
    return QSslCertificate(file.readAll(), QSsl::Pem);
}

QSslCertificate HostSim::alternateCertificate() const
{
    QFile file(m_StateDir + QStringLiteral("/alt-cert.pem"));
    file.open(QIODevice::ReadOnly);
    return QSslCertificate(file.readAll(), QSsl::Pem);
}

void resetSettingsForLoopback()
{
    QSettings settings;
    // Every key is erased before the origin and servers are set, so no earlier run's settings
    // remain.
    settings.clear();
    // The compatibility origin points at port 9 on loopback, so its requests stay on this machine.
    settings.setValue(QStringLiteral("compatorigin"), QStringLiteral("http://127.0.0.1:9"));
    settings.setValue(QStringLiteral("stunserver"), QString());
    settings.setValue(QStringLiteral("connectiontesthost"), QString());
    settings.sync();
}

bool waitForEvents(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        // Processes events for at most 50 ms, then sleeps 10 ms, so done() is checked again
        // roughly every 60 ms or sooner.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    return true;
}
