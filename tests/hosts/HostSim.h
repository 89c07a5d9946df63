#pragma once

#include <QByteArray>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

// Runs tools/hostsim on loopback for one test and stops it (by its own process id) when destroyed.
// Hosts started with the same state directory share their certificate and paired clients.
class HostSim
{
public:
    explicit HostSim(const QStringList& extraArgs = {}, const QString& stateDir = QString());
    ~HostSim();
    HostSim(const HostSim&) = delete;
    HostSim& operator=(const HostSim&) = delete;

    bool isRunning() const { return m_Ready; }
    uint16_t httpPort() const { return m_HttpPort; }
    uint16_t httpsPort() const { return m_HttpsPort; }
    QString stateDir() const { return m_StateDir; }

    // Everything the host logged so far (one "REQUEST <scheme> <path>?<query>" line per request).
    QString log() const;
    // Whether the log holds `text` within `timeoutMs`: a line written by another of the host's
    // threads may land just after the client has seen the effect of what it records.
    bool waitForLog(const QString& text, int timeoutMs = 5000) const;
    // The certificate the host presents (before any switch).
    QSslCertificate certificate() const;
    QSslCertificate alternateCertificate() const;

    // A state directory unique to this test process.
    static QString newStateDir();

private:
    QProcess m_Process;
    QString m_StateDir;
    QString m_LogPath;
    uint16_t m_HttpPort = 0;
    uint16_t m_HttpsPort = 0;
    bool m_Ready = false;
};

// A QCoreApplication for tests that need an event dispatcher, created once, with the program's
// organisation and application names so the settings land where the program keeps them.
void ensureTestApplication();

// Empties the program's settings and points every outside endpoint it would ask (compatibility data,
// STUN, the connection test) at nothing, so a test reaches only its own hosts.
void resetSettingsForLoopback();

// Runs the event loop until done() holds (true) or the time is up (false).
bool waitForEvents(const std::function<bool()>& done, int timeoutMs);
