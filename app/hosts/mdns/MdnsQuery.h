#pragma once

#include <QByteArray>

#include <cstdint>

// One question of a query. A value type; any thread.
class MdnsQuery
{
public:
    QByteArray name;
    uint16_t type = 0;            // an MdnsRecord::Type
    bool unicastResponse = false; // the top bit of the class field (a "QU" question)
};
