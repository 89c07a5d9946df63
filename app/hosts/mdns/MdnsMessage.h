#pragma once

#include "MdnsQuery.h"
#include "MdnsRecord.h"

#include <QHostAddress>
#include <QList>

#include <cstdint>

// One mDNS packet, decoded or to be sent. A value type; any thread.
class MdnsMessage
{
public:
    // Where a received packet came from, and the interface it arrived on (0 when unknown).
    QHostAddress address;
    uint16_t port = 0;
    int interfaceIndex = 0;

    uint16_t transactionId = 0;
    bool isResponse = false;
    bool truncated = false;
    uint8_t opcode = 0;
    uint8_t responseCode = 0;

    QList<MdnsQuery> queries;
    // Answers first, then the authority and additional sections; a querier treats them alike.
    QList<MdnsRecord> records;
    int answerCount = 0; // how many of `records` came from the answer section
};
