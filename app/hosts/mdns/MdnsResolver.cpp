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
    : QObject(parent), m_Server(server), m_Name(name), m_Cache(cache ? cache : new MdnsCache(this))
{
    m_QueryTimer.setSingleShot(true);
    connect(&m_QueryTimer, &QTimer::timeout, this, &MdnsResolver::sendQuery);
    connect(m_Cache, &MdnsCache::shouldQuery, this, &MdnsResolver::onShouldQuery);
    if (server) {
        connect(server, &MdnsServer::messageReceived, this, &MdnsResolver::onMessageReceived);
    }

    // Report what a shared cache already knows once the caller has connected.
    QTimer::singleShot(0, this, [this] {
        for (const MdnsRecord& record : m_Cache->lookupRecords(m_Name, MdnsRecord::ANY)) {
            if (isOurs(record)) {
                report(record.address);
            }
        }
    });
    m_QueryTimer.start(m_Backoff.nextDelayMs());
}

bool MdnsResolver::isOurs(const MdnsRecord& record) const
{
    return (record.type == MdnsRecord::A || record.type == MdnsRecord::AAAA) &&
           MdnsName::equal(record.name, m_Name);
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
        m_Cache->addRecord(record);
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
    for (const QHostAddress& known : std::as_const(m_Reported)) {
        if (known.isEqual(address, QHostAddress::StrictConversion) && known.scopeId() == address.scopeId()) {
            return;
        }
    }
    m_Reported.append(address);
    (address.protocol() == QAbstractSocket::IPv4Protocol ? m_HaveIPv4 : m_HaveIPv6) = true;
    // With both families known, the cache's refresh requests take over from the start-up queries.
    // A host with one family only keeps being asked on the back-off for as long as we are resolving.
    if (m_HaveIPv4 && m_HaveIPv6) {
        m_QueryTimer.stop();
    }
    emit resolved(address);
}

void MdnsResolver::sendQuery()
{
    if (!m_Server) {
        return;
    }
    MdnsMessage message;
    for (uint16_t type : {uint16_t(MdnsRecord::A), uint16_t(MdnsRecord::AAAA)}) {
        MdnsQuery query;
        query.name = m_Name;
        query.type = type;
        message.queries.append(query);
        // Known answers spare the responder repeating what we already hold.
        message.records += m_Cache->knownAnswers(m_Name, type).mid(0, kMaxKnownAnswersPerType);
    }
    message.answerCount = int(message.records.size());
    m_Server->sendMessageToAll(message);
    if (!(m_HaveIPv4 && m_HaveIPv6) && !m_QueryTimer.isActive()) {
        m_QueryTimer.start(m_Backoff.nextDelayMs());
    }
}
