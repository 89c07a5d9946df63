/*
 * Keeps the set of discovered services for one type in step with the cache. Every record of a
 * response goes into the cache first; each instance those records concern is then re-evaluated
 * once by updateInstance, which compares the cache's PTR, SRV and TXT records with m_Services and
 * emits added, updated or removed. Instances listed by a PTR but lacking an SRV record wait in
 * m_Incomplete and are chased by detail queries on their own back-off, while the browse timer
 * repeats PTR queries. Cache events come back through onShouldQuery and onRecordExpired, filtered
 * by instanceOf, and every query leaves through send.
 */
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
// Each instance adds an SRV and a TXT question, so a detail message carries at most 32 questions.
constexpr int kMaxInstancesPerQuery = 16;

} // namespace

// A cache created here is parented to the browser and is destroyed with it; a shared cache stays
// with its owner.
MdnsBrowser::MdnsBrowser(MdnsServer* server, const QByteArray& type, MdnsCache* cache, QObject* parent)
    : QObject(parent), m_Server(server), m_Type(type), m_Cache(cache ? cache : new MdnsCache(this))
{
    // Stores the type with a trailing dot, so "_nvstream._tcp.local" becomes
    // "_nvstream._tcp.local." before it is used as a PTR owner name or compared.
    if (!m_Type.endsWith('.')) {
        m_Type.append('.');
    }
    // Both timers are single-shot because each handler re-arms its own timer with the next,
    // doubled back-off delay.
    m_BrowseTimer.setSingleShot(true);
    m_DetailTimer.setSingleShot(true);
    connect(&m_BrowseTimer, &QTimer::timeout, this, &MdnsBrowser::sendBrowseQuery);
    connect(&m_DetailTimer, &QTimer::timeout, this, &MdnsBrowser::sendDetailQueries);
    connect(m_Cache, &MdnsCache::shouldQuery, this, &MdnsBrowser::onShouldQuery);
    connect(m_Cache, &MdnsCache::recordExpired, this, &MdnsBrowser::onRecordExpired);
    // With no server, nothing is received and send drops every query, but instances already in a
    // shared cache are still reported.
    if (server) {
        connect(server, &MdnsServer::messageReceived, this, &MdnsBrowser::onMessageReceived);
    }

    // A shared cache may already know instances; report them once the caller has connected.
    QTimer::singleShot(0, this, [this] {
        for (const MdnsRecord& ptr : m_Cache->lookupRecords(m_Type, MdnsRecord::PTR)) {
            updateInstance(ptr.target);
        }
    });
    // The first browse query goes out after a random 20 to 120 ms.
    m_BrowseTimer.start(m_BrowseBackoff.nextDelayMs());
}

QByteArray MdnsBrowser::instanceOf(const MdnsRecord& record) const
{
    if (record.type == MdnsRecord::PTR && MdnsName::equal(record.name, m_Type)) {
        return record.target;
    }
    // An SRV or TXT record is claimed when its instance is already reported, is waiting for
    // details, or its name has a label directly under the type.
    if ((record.type == MdnsRecord::SRV || record.type == MdnsRecord::TXT) &&
        (m_Services.contains(MdnsName::key(record.name)) ||
         m_Incomplete.contains(MdnsName::key(record.name)) ||
         !MdnsName::firstLabelUnder(record.name, m_Type).isEmpty())) {
        return record.name;
    }
    return QByteArray();
}

// Queries from other hosts are ignored. All records are cached before any instance is
// re-evaluated, so a response carrying the PTR, SRV and TXT of one instance yields one
// serviceAdded that already has the TXT attributes, instead of an add followed by an update.
void MdnsBrowser::onMessageReceived(const MdnsMessage& message)
{
    if (!message.isResponse) {
        return;
    }
    QList<QByteArray> touched;
    for (const MdnsRecord& record : message.records) {
        m_Cache->addRecord(record);
        const QByteArray instance = instanceOf(record);
        if (!instance.isEmpty()) {
            touched.append(instance);
        }
    }
    // Deduplicates by key: an instance named by three records in one message is updated once.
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
    // A PTR refresh lists the PTR answers already held, so responders holding those need not
    // answer; SRV and TXT refreshes carry none.
    send({query}, record.type == MdnsRecord::PTR ? m_Cache->knownAnswers(m_Type, MdnsRecord::PTR)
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
    // The PTR listing alone decides whether the instance exists; without a live PTR naming it, it
    // is dropped whatever SRV or TXT records remain.
    for (const MdnsRecord& ptr : m_Cache->lookupRecords(m_Type, MdnsRecord::PTR)) {
        if (MdnsName::equal(ptr.target, instance)) {
            listed = true;
            break;
        }
    }
    if (!listed) {
        m_Incomplete.remove(key);
        if (m_Services.contains(key)) {
            emit serviceRemoved(m_Services.take(key));
        }
        return;
    }

    MdnsRecord srv;
    if (!m_Cache->lookupRecord(instance, MdnsRecord::SRV, srv)) {
        // Known services keep their last details while the SRV record is asked for again.
        if (!m_Incomplete.contains(key)) {
            m_Incomplete.insert(key, instance);
            // Each newly incomplete instance restarts the detail back-off, so its first query
            // follows within 120 ms.
            m_DetailBackoff.reset();
            m_DetailTimer.start(m_DetailBackoff.nextDelayMs());
        }
        return;
    }
    m_Incomplete.remove(key);
    if (m_Incomplete.isEmpty()) {
        m_DetailTimer.stop();
    }

    MdnsService service;
    service.type = m_Type;
    service.name = MdnsName::firstLabelUnder(instance, m_Type);
    if (service.name.isEmpty()) {
        service.name = instance; // a PTR outside the type's own domain; rare, but still a service
    }
    service.hostname = srv.target;
    service.port = srv.port;
    MdnsRecord txt;
    if (m_Cache->lookupRecord(instance, MdnsRecord::TXT, txt)) {
        service.attributes = txt.attributes;
    }

    // Emits nothing when an announcement repeats identical details.
    const auto it = m_Services.find(key);
    if (it == m_Services.end()) {
        m_Services.insert(key, service);
        emit serviceAdded(service);
    } else if (!(*it == service)) {
        *it = service;
        emit serviceUpdated(service);
    }
}

void MdnsBrowser::sendBrowseQuery()
{
    MdnsQuery query;
    query.name = m_Type;
    query.type = MdnsRecord::PTR;
    send({query}, m_Cache->knownAnswers(m_Type, MdnsRecord::PTR));
    m_BrowseTimer.start(m_BrowseBackoff.nextDelayMs());
}

void MdnsBrowser::sendDetailQueries()
{
    if (m_Incomplete.isEmpty()) {
        return;
    }
    QList<MdnsQuery> queries;
    // An instance leaves m_Incomplete only through updateInstance, so it is asked again on every
    // tick until its SRV record arrives or its PTR disappears.
    for (const QByteArray& instance : std::as_const(m_Incomplete)) {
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
    m_DetailTimer.start(m_DetailBackoff.nextDelayMs());
}

void MdnsBrowser::send(const QList<MdnsQuery>& queries, const QList<MdnsRecord>& knownAnswers)
{
    if (!m_Server) {
        return;
    }
    MdnsMessage message;
    message.queries = queries;
    // E.g. 40 known PTR answers: only the first 25 are listed, and collect orders them most
    // recently received first.
    message.records = knownAnswers.mid(0, kMaxKnownAnswers);
    message.answerCount = int(message.records.size());
    m_Server->sendMessageToAll(message);
}
