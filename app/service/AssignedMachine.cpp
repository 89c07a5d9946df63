/*
 * Acts on the cloud PC only by literal IP address: a host is first turned into canonical address
 * text, and that text is what gets probed or passed to the launched copy. probe races a TCP
 * connect against a single-shot timer, with a shared flag so only one outcome reports. The file
 * also decides which invite or help URLs may go to the desktop's opener.
 */
#include "AssignedMachine.h"

#include "PresenceHandoff.h"
#include "ServiceOrigin.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QtDebug>

#include <memory>

QString AssignedMachine::canonicalAddress(const QString& host)
{
    QHostAddress address;
    if (host.isEmpty() || !address.setAddress(host.trimmed()) || address.isNull()) {
        return {};
    }
    return address.toString();
}

void AssignedMachine::probe(QObject* context, const QString& host, quint16 port, int timeoutMs,
                            std::function<void(bool)> done)
{
    const QString address = canonicalAddress(host);
    if (address.isEmpty()) {
        qInfo() << "Machine probe: not an address";
        // Even the refusal answers through the event loop, never inside the call, and not at all
        // if context is destroyed first.
        QTimer::singleShot(0, context, [done]() { done(false); });
        return;
    }

    // Socket and timer belong to the context, so neither outlives it; the first outcome wins.
    auto* socket = new QTcpSocket(context);
    auto* timer = new QTimer(context);
    // The three connected lambdas hold copies of finish; this shared flag lets only the first
    // outcome act, e.g. an error arriving after the time-out is ignored.
    auto finished = std::make_shared<bool>(false);
    auto finish = [socket, timer, finished, done, address, port](bool reachable, const char* why) {
        if (*finished) {
            return;
        }
        *finished = true;
        qInfo() << "Machine probe of" << address << "port" << port
                << (reachable ? "reachable" : "unreachable") << why;
        timer->stop();
        socket->abort();
        socket->deleteLater();
        timer->deleteLater();
        done(reachable);
    };
    QObject::connect(socket, &QTcpSocket::connected, context, [finish]() { finish(true, "(connected)"); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, context,
                     [finish]() { finish(false, "(socket error)"); });
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, context, [finish]() { finish(false, "(timed out)"); });
    timer->start(timeoutMs);
    // Connecting to the parsed address means no name lookup ever happens here.
    socket->connectToHost(QHostAddress(address), port);
}

bool AssignedMachine::open(const QString& host)
{
    const QString address = canonicalAddress(host);
    if (address.isEmpty()) {
        qWarning() << "Machine launch refused: the host is not an address";
        return false;
    }
    // The copy is this same executable, started with the canonical address, not the text as given.
    return startDetachedWithHandoff(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("pair"), address, QStringLiteral("--launch"), QStringLiteral("Desktop")});
}

bool AssignedMachine::isOpenablePage(const QUrl& url)
{
    // A URL carrying user info such as "user:pass@" is refused whatever its scheme.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) {
        return false;
    }
    if (url.scheme() == QLatin1String("https")) {
        return true;
    }
    return url.scheme() == QLatin1String("http") && ServiceOrigin::isLoopbackHost(url.host());
}

bool AssignedMachine::openInvite(const QString& text)
{
    // Strict parsing makes malformed text an invalid URL, which isOpenablePage refuses.
    const QUrl url(text, QUrl::StrictMode);
    if (!isOpenablePage(url)) {
        // The invite's path is its secret: name only scheme and host.
        qWarning() << "Invite address refused: scheme" << url.scheme() << "host" << url.host();
        return false;
    }
    qInfo() << "Opening the invite page in the browser";
    return QDesktopServices::openUrl(url);
}
