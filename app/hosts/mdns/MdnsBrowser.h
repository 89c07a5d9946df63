#pragma once

#include "MdnsBackoff.h"
#include "MdnsQuery.h"
#include "MdnsRecord.h"
#include "MdnsService.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>

class MdnsCache;
class MdnsMessage;
class MdnsServer;

// Continuous browsing for one service type ("_nvstream._tcp.local."): PTR queries on the back-off of
// RFC 6762 section 5.2 listing the instances already known (known-answer suppression), SRV and TXT
// queries for instances whose details are missing, and refreshes when the cache asks for them.
// An instance is reported once its SRV record is known, updated when its SRV or TXT record changes
// and removed when its PTR record expires or is withdrawn. Without a cache it keeps its own.
// The server may be destroyed first; the browser then goes quiet. Owner thread (the server's) only.
class MdnsBrowser : public QObject
{
    Q_OBJECT

public:
    MdnsBrowser(MdnsServer* server, const QByteArray& type, MdnsCache* cache = nullptr,
                QObject* parent = nullptr);

signals:
    void serviceAdded(const MdnsService& service);
    void serviceUpdated(const MdnsService& service);
    void serviceRemoved(const MdnsService& service);

private:
    void onMessageReceived(const MdnsMessage& message);
    void onShouldQuery(const MdnsRecord& record);
    void onRecordExpired(const MdnsRecord& record);
    // The instance a PTR, SRV or TXT record concerns, or empty when it is none of ours.
    QByteArray instanceOf(const MdnsRecord& record) const;
    void updateInstance(const QByteArray& instance);
    void sendBrowseQuery();
    void sendDetailQueries();
    void send(const QList<MdnsQuery>& queries, const QList<MdnsRecord>& knownAnswers);

    QPointer<MdnsServer> m_Server;
    QByteArray m_Type;
    MdnsCache* m_Cache;
    QHash<QByteArray, MdnsService> m_Services;  // by MdnsName::key of the instance name
    QHash<QByteArray, QByteArray> m_Incomplete; // instances without an SRV record yet, by key
    QTimer m_BrowseTimer;
    MdnsBackoff m_BrowseBackoff;
    QTimer m_DetailTimer;
    MdnsBackoff m_DetailBackoff;
};
