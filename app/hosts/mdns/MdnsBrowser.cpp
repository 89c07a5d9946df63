#include "MdnsBrowser.h"

#include "MdnsCache.h"
#include "MdnsMessage.h"
#include "MdnsName.h"
#include "MdnsServer.h"

#include <QSet>

namespace {

// Keeps every query well inside the 9000-byte packet limit, even with the longest names. Answers
// left off a known-answer list are only answered again; instances left out are asked next time.
constexpr int kMaxKnownAnswers = 25;
constexpr int kMaxInstancesPerQuery = 16;

} // namespace

MdnsBrowser::MdnsBrowser(MdnsServer* server, const QByteArray& type, MdnsCache* cache, QObject* parent)
    : QObject(parent), m_server(server), m_type(type), m_cache(cache ? cache : new MdnsCache(this))
{
    if (!m_type.endsWith('.')) {
        m_type.append('.');
    }
    m_browseTimer.setSingleShot(true);
    m_detailTimer.setSingleShot(true);
    connect(&m_browseTimer, &QTimer::timeout, this, &MdnsBrowser::sendBrowseQuery);
    connect(&m_detailTimer, &QTimer::timeout, this, &MdnsBrowser::sendDetailQueries);
    connect(m_cache, &MdnsCache::shouldQuery, this, &MdnsBrowser::onShouldQuery);
    connect(m_cache, &MdnsCache::recordExpired, this, &MdnsBrowser::onRecordExpired);
    if (server) {
        connect(server, &MdnsServer::messageReceived, this, &MdnsBrowser::onMessageReceived);
    }

    // A shared cache may already know instances; report them once the caller has connected.
    QTimer::singleShot(0, this, [this] {
        for (const MdnsRecord& ptr : m_cache->lookupRecords(m_type, MdnsRecord::PTR)) {
            updateInstance(ptr.target);
        }
    });
    m_browseTimer.start(m_browseBackoff.nextDelayMs());
}

QByteArray MdnsBrowser::instanceOf(const MdnsRecord& record) const
{
    if (record.type == MdnsRecord::PTR && MdnsName::equal(record.name, m_type)) {
        return record.target;
    }
    if ((record.type == MdnsRecord::SRV || record.type == MdnsRecord::TXT) &&
        (m_services.contains(MdnsName::key(record.name)) ||
         m_incomplete.contains(MdnsName::key(record.name)) ||
         !MdnsName::firstLabelUnder(record.name, m_type).isEmpty())) {
        return record.name;
    }
    return QByteArray();
}

void MdnsBrowser::onMessageReceived(const MdnsMessage& message)
{
    if (!message.isResponse) {
        return;
    }
    QList<QByteArray> touched;
    for (const MdnsRecord& record : message.records) {
        m_cache->addRecord(record);
        const QByteArray instance = instanceOf(record);
        if (!instance.isEmpty()) {
            touched.append(instance);
        }
    }
    QSet<QByteArray> done;
    for (const QByteArray& instance : std::as_const(touched)) {
        if (!done.contains(MdnsName::key(instance))) {
            done.insert(MdnsName::key(instance));
            updateInstance(instance);
        }
    }
}

void MdnsBrowser::onShouldQuery(const MdnsRecord& record)
{
    if (instanceOf(record).isEmpty()) {
        return;
    }
    MdnsQuery query;
    query.name = record.name;
    query.type = record.type;
    send({query}, record.type == MdnsRecord::PTR ? m_cache->knownAnswers(m_type, MdnsRecord::PTR)
                                                 : QList<MdnsRecord>());
}

void MdnsBrowser::onRecordExpired(const MdnsRecord& record)
{
    const QByteArray instance = instanceOf(record);
    if (!instance.isEmpty()) {
        updateInstance(instance);
    }
}

void MdnsBrowser::updateInstance(const QByteArray& instance)
{
    const QByteArray key = MdnsName::key(instance);
    bool listed = false;
    for (const MdnsRecord& ptr : m_cache->lookupRecords(m_type, MdnsRecord::PTR)) {
        if (MdnsName::equal(ptr.target, instance)) {
            listed = true;
            break;
        }
    }
    if (!listed) {
        m_incomplete.remove(key);
        if (m_services.contains(key)) {
            emit serviceRemoved(m_services.take(key));
        }
        return;
    }

    MdnsRecord srv;
    if (!m_cache->lookupRecord(instance, MdnsRecord::SRV, srv)) {
        // Known services keep their last details while the SRV record is asked for again.
        if (!m_incomplete.contains(key)) {
            m_incomplete.insert(key, instance);
            m_detailBackoff.reset();
            m_detailTimer.start(m_detailBackoff.nextDelayMs());
        }
        return;
    }
    m_incomplete.remove(key);
    if (m_incomplete.isEmpty()) {
        m_detailTimer.stop();
    }

    MdnsService service;
    service.type = m_type;
    service.name = MdnsName::firstLabelUnder(instance, m_type);
    if (service.name.isEmpty()) {
        service.name = instance; // a PTR outside the type's own domain; rare, but still a service
    }
    service.hostname = srv.target;
    service.port = srv.port;
    MdnsRecord txt;
    if (m_cache->lookupRecord(instance, MdnsRecord::TXT, txt)) {
        service.attributes = txt.attributes;
    }

    const auto it = m_services.find(key);
    if (it == m_services.end()) {
        m_services.insert(key, service);
        emit serviceAdded(service);
    } else if (!(*it == service)) {
        *it = service;
        emit serviceUpdated(service);
    }
}

void MdnsBrowser::sendBrowseQuery()
{
    MdnsQuery query;
    query.name = m_type;
    query.type = MdnsRecord::PTR;
    send({query}, m_cache->knownAnswers(m_type, MdnsRecord::PTR));
    m_browseTimer.start(m_browseBackoff.nextDelayMs());
}

void MdnsBrowser::sendDetailQueries()
{
    if (m_incomplete.isEmpty()) {
        return;
    }
    QList<MdnsQuery> queries;
    for (const QByteArray& instance : std::as_const(m_incomplete)) {
        if (queries.size() >= 2 * kMaxInstancesPerQuery) {
            break;
        }
        for (uint16_t type : {uint16_t(MdnsRecord::SRV), uint16_t(MdnsRecord::TXT)}) {
            MdnsQuery query;
            query.name = instance;
            query.type = type;
            queries.append(query);
        }
    }
    send(queries, {});
    m_detailTimer.start(m_detailBackoff.nextDelayMs());
}

void MdnsBrowser::send(const QList<MdnsQuery>& queries, const QList<MdnsRecord>& knownAnswers)
{
    if (!m_server) {
        return;
    }
    MdnsMessage message;
    message.queries = queries;
    message.records = knownAnswers.mid(0, kMaxKnownAnswers);
    message.answerCount = int(message.records.size());
    m_server->sendMessageToAll(message);
}
