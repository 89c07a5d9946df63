#include "MdnsOneShotQuery.h"

#include "MdnsName.h"
#include "MdnsServer.h"

#include <QRandomGenerator>

MdnsOneShotQuery::MdnsOneShotQuery(MdnsServer* server, const QList<MdnsQuery>& queries, QObject* parent)
    : QObject(parent), m_server(server), m_queries(queries)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &MdnsOneShotQuery::onTimeout);
    if (server) {
        connect(server, &MdnsServer::messageReceived, this, &MdnsOneShotQuery::onMessageReceived);
    }
}

void MdnsOneShotQuery::start(int timeoutMs)
{
    m_waiting = true;
    m_timer.start(timeoutMs);
    if (!m_server) {
        return;
    }
    MdnsMessage message;
    // Multicast replies carry id 0; a unicast reply to a one-shot querier echoes ours.
    m_transactionId =
        m_server->isOnMdnsPort() ? 0 : uint16_t(QRandomGenerator::global()->bounded(1, 0x10000));
    message.transactionId = m_transactionId;
    message.queries = m_queries;
    m_server->sendMessageToAll(message);
}

bool MdnsOneShotQuery::answers(const MdnsRecord& record) const
{
    for (const MdnsQuery& query : m_queries) {
        if ((query.type == MdnsRecord::ANY || query.type == record.type) &&
            MdnsName::equal(query.name, record.name)) {
            return true;
        }
    }
    return false;
}

void MdnsOneShotQuery::onMessageReceived(const MdnsMessage& message)
{
    if (!m_waiting || !message.isResponse ||
        (m_transactionId != 0 && message.transactionId != m_transactionId)) {
        return;
    }
    QList<MdnsRecord> found;
    for (const MdnsRecord& record : message.records) {
        if (record.ttl > 0 && answers(record)) {
            found.append(record);
        }
    }
    if (found.isEmpty()) {
        return;
    }
    m_waiting = false;
    m_timer.stop();
    emit answered(message, found);
}

void MdnsOneShotQuery::onTimeout()
{
    if (m_waiting) {
        m_waiting = false;
        emit timedOut();
    }
}
