#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QTimer>

#include <cstdint>

class MdnsResolver;
class MdnsServer;

// A host announced over mDNS whose name is being resolved to addresses. Each attempt waits 2 seconds;
// after the first attempt that found anything it reports every address heard, and after the last
// attempt that found nothing it reports an empty list. GUI thread only.
class MdnsPendingComputer : public QObject
{
    Q_OBJECT

public:
    MdnsPendingComputer(const QSharedPointer<MdnsServer>& server, const QByteArray& hostname, uint16_t port);

    QByteArray hostname() const { return m_Hostname; }
    uint16_t port() const { return m_Port; }

signals:
    void resolvedHost(MdnsPendingComputer* computer, const QList<QHostAddress>& addresses);

private:
    void resolve();
    void handleResolvedTimeout();

    QByteArray m_Hostname;
    uint16_t m_Port;
    QWeakPointer<MdnsServer> m_Server;
    QPointer<MdnsResolver> m_Resolver;
    QList<QHostAddress> m_Addresses;
    QTimer m_Timer;
    int m_RetriesLeft = 10;
};
