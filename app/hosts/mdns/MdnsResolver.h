#pragma once

#include "MdnsBackoff.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

class MdnsCache;
class MdnsMessage;
class MdnsRecord;
class MdnsServer;

// Resolves one host name ("living-room.local.") to its IPv4 and IPv6 addresses: addresses already in
// the cache first, then A and AAAA queries on the back-off of RFC 6762 section 5.2 until the first
// answer of each family, and refreshes when the cache asks for them. Each distinct address is reported once;
// a link-local IPv6 address carries the interface it was heard on as its scope id. Without a cache it keeps
// its own. The server may be destroyed first; the resolver then goes quiet. Owner thread only.
class MdnsResolver : public QObject
{
    Q_OBJECT

public:
    MdnsResolver(MdnsServer* server, const QByteArray& name, MdnsCache* cache = nullptr,
                 QObject* parent = nullptr);

signals:
    void resolved(const QHostAddress& address);

private:
    void onMessageReceived(const MdnsMessage& message);
    void onShouldQuery(const MdnsRecord& record);
    bool isOurs(const MdnsRecord& record) const;
    void report(const QHostAddress& address);
    void sendQuery();

    QPointer<MdnsServer> m_Server;
    QByteArray m_Name;
    MdnsCache* m_Cache;
    QList<QHostAddress> m_Reported;
    bool m_HaveIPv4 = false;
    bool m_HaveIPv6 = false;
    QTimer m_QueryTimer;
    MdnsBackoff m_Backoff;
};
