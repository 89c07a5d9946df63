#pragma once

#include "MdnsMessage.h"
#include "MdnsQuery.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

class MdnsServer;

// One-shot querying (RFC 6762 section 5.1): the questions are sent once and the first response that
// answers one of them is taken. On a server that is not on port 5353 the answer comes back as a
// unicast reply carrying our transaction id. Emits exactly one of `answered` or `timedOut` per start.
// Owner thread (the server's) only.
class MdnsOneShotQuery : public QObject
{
    Q_OBJECT

public:
    MdnsOneShotQuery(MdnsServer* server, const QList<MdnsQuery>& queries, QObject* parent = nullptr);

    void start(int timeoutMs);

signals:
    // The whole response; `answers` are those of its records that answer a question.
    void answered(const MdnsMessage& response, const QList<MdnsRecord>& answers);
    void timedOut();

private:
    void onMessageReceived(const MdnsMessage& message);
    void onTimeout();
    bool answers(const MdnsRecord& record) const;

    QPointer<MdnsServer> m_Server;
    QList<MdnsQuery> m_Queries;
    uint16_t m_TransactionId = 0;
    bool m_Waiting = false;
    QTimer m_Timer;
};
