/*
 * Sends a fixed set of questions once through the server, then waits for the first response that
 * holds a live record matching a question, or for the timer to fire. Both onMessageReceived and
 * onTimeout clear m_Waiting, so whichever comes first ends the wait and later responses or
 * timeouts are ignored.
 */
#include "MdnsOneShotQuery.h"

#include "MdnsName.h"
#include "MdnsServer.h"

#include <QRandomGenerator>

MdnsOneShotQuery::MdnsOneShotQuery(MdnsServer* server, const QList<MdnsQuery>& queries, QObject* parent)
    : QObject(parent), m_Server(server), m_Queries(queries)
{
    m_Timer.setSingleShot(true);
    connect(&m_Timer, &QTimer::timeout, this, &MdnsOneShotQuery::onTimeout);
    // With no server, start still arms the timer, so timedOut is emitted.
    if (server) {
        connect(server, &MdnsServer::messageReceived, this, &MdnsOneShotQuery::onMessageReceived);
    }
}

void MdnsOneShotQuery::start(int timeoutMs)
{
    m_Waiting = true;
    m_Timer.start(timeoutMs);
    if (!m_Server) {
        return;
    }
    MdnsMessage message;
    // Multicast replies carry id 0; a unicast reply to a one-shot querier echoes ours.
    m_TransactionId =
        m_Server->isOnMdnsPort() ? 0 : uint16_t(QRandomGenerator::global()->bounded(1, 0x10000));
    // bounded(1, 0x10000) gives 1 to 65535, never 0. The value 0 is reserved to mean "accept any
    // id" in onMessageReceived.
    message.transactionId = m_TransactionId;
    message.queries = m_Queries;
    m_Server->sendMessageToAll(message);
}

bool MdnsOneShotQuery::answers(const MdnsRecord& record) const
{
    for (const MdnsQuery& query : m_Queries) {
        if ((query.type == MdnsRecord::ANY || query.type == record.type) &&
            MdnsName::equal(query.name, record.name)) {
            return true;
        }
    }
    return false;
}

void MdnsOneShotQuery::onMessageReceived(const MdnsMessage& message)
{
    // A nonzero id means a unicast reply is expected, so a response with a different id belongs to
    // someone else.
    if (!m_Waiting || !message.isResponse ||
        (m_TransactionId != 0 && message.transactionId != m_TransactionId)) {
        return;
    }
    QList<MdnsRecord> found;
    for (const MdnsRecord& record : message.records) {
        // A record with TTL 0 announces that it is gone, so it is not taken as an answer.
        if (record.ttl > 0 && answers(record)) {
            found.append(record);
        }
    }
    if (found.isEmpty()) {
        return;
    }
    m_Waiting = false;
    m_Timer.stop();
    emit answered(message, found);
}

void MdnsOneShotQuery::onTimeout()
{
    if (m_Waiting) {
        m_Waiting = false;
        emit timedOut();
    }
}
