#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

// The two things the dashboard does to the cloud PC outside the service: a TCP probe of the host API
// port, and the start of the pairing copy that then starts the stream. GUI thread.
class AssignedMachine
{
public:
    static constexpr quint16 kProbePort = 47989;
    static constexpr int kProbeTimeoutMs = 4000;

    // The address in canonical text form, or empty when `host` is not an IP address (a name would be
    // resolved by whoever answers for it, so it is never probed or launched).
    static QString canonicalAddress(const QString& host);

    // Connects to host:port; done(reachable) runs once on `context`'s thread, at the first of connected,
    // a socket error or the time-out. A host that is not an address answers false without waiting.
    static void probe(QObject* context, const QString& host, quint16 port, int timeoutMs,
                      std::function<void(bool)> done);

    // Starts the detached "pair <address> --launch Desktop" copy with the presence hand-off; false when
    // the host is not an address or the copy did not start.
    static bool open(const QString& host);

    // An invite or help page may be opened in the browser only over https, or plain http on loopback
    // (the test service); anything else could hand a local program or file to the desktop's opener.
    static bool isOpenablePage(const QUrl& url);
    static bool openInvite(const QString& url);
};
