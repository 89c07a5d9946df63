#include "MdnsResolver.h"

#include "MdnsCache.h"
#include "MdnsMessage.h"
#include "MdnsName.h"
#include "MdnsServer.h"

namespace {

// Keeps the query far below the 9000-byte packet limit whatever the cache holds.
constexpr int kMaxKnownAnswersPerType = 16;

} // namespace

MdnsResolver::MdnsResolver(MdnsServer* server, const QByteArray& name, MdnsCache* cache, QObject* parent)
    : QObject(parent), m_server(server), m_name(name), m_cache(cache ? cache : new MdnsCache(this))
{
    m_queryTimer.setSingleShot(true);
    connect(&m_queryTimer, &QTimer::timeout, this, &MdnsResolver::sendQuery);
    connect(m_cache, &MdnsCache::shouldQuery, this, &MdnsResolver::onShouldQuery);
    if (server) {
        connect(server, &MdnsServer::messageReceived, this, &MdnsResolver::onMessageReceived);
    }

    // Report what a shared cache already knows once the caller has connected.
    QTimer::singleShot(0, this, [this] {
        for (const MdnsRecord& record : m_cache->lookupRecords(m_name, MdnsRecord::ANY)) {
            if (isOurs(record)) {
                report(record.address);
            }
        }
    });
    m_queryTimer.start(m_backoff.nextDelayMs());
}

bool MdnsResolver::isOurs(const MdnsRecord& record) const
{
    return (record.type == MdnsRecord::A || record.type == MdnsRecord::AAAA) &&
           MdnsName::equal(record.name, m_name);
}

void MdnsResolver::onMessageReceived(const MdnsMessage& message)
{
    if (!message.isResponse) {
        return;
    }
    for (const MdnsRecord& record : message.records) {
        if (!isOurs(record)) {
            continue;
        }
        m_cache->addRecord(record);
        if (record.ttl > 0) {
            report(record.address);
        }
    }
}

void MdnsResolver::onShouldQuery(const MdnsRecord& record)
{
    if (isOurs(record)) {
        sendQuery();
    }
}

void MdnsResolver::report(const QHostAddress& address)
{
    for (const QHostAddress& known : std::as_const(m_reported)) {
        if (known.isEqual(address, QHostAddress::StrictConversion) && known.scopeId() == address.scopeId()) {
            return;
        }
    }
    m_reported.append(address);
    (address.protocol() == QAbstractSocket::IPv4Protocol ? m_haveIPv4 : m_haveIPv6) = true;
    // With both families known, the cache's refresh requests take over from the start-up queries.
    // A host with one family only keeps being asked on the back-off for as long as we are resolving.
    if (m_haveIPv4 && m_haveIPv6) {
        m_queryTimer.stop();
    }
    emit resolved(address);
}

void MdnsResolver::sendQuery()
{
    if (!m_server) {
        return;
    }
    MdnsMessage message;
    for (uint16_t type : {uint16_t(MdnsRecord::A), uint16_t(MdnsRecord::AAAA)}) {
        MdnsQuery query;
        query.name = m_name;
        query.type = type;
        message.queries.append(query);
        // Known answers spare the responder repeating what we already hold.
        message.records += m_cache->knownAnswers(m_name, type).mid(0, kMaxKnownAnswersPerType);
    }
    message.answerCount = int(message.records.size());
    m_server->sendMessageToAll(message);
    if (!(m_haveIPv4 && m_haveIPv6) && !m_queryTimer.isActive()) {
        m_queryTimer.start(m_backoff.nextDelayMs());
    }
}
