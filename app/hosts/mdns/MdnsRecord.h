#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>

#include <cstdint>

// One resource record of an answer. The typed fields that apply to `type` are set; any other type
// keeps its data as raw bytes. A value type; any thread.
class MdnsRecord
{
public:
    enum Type : uint16_t
    {
        A = 1,
        PTR = 12,
        TXT = 16,
        AAAA = 28,
        SRV = 33,
        NSEC = 47,
        ANY = 255,
    };

    QByteArray name; // owner name, dotted (see MdnsName)
    uint16_t type = 0;
    bool cacheFlush = false; // the top bit of the class field in a response
    uint32_t ttl = 0;        // seconds; 0 announces that the record is gone

    QHostAddress address;  // A, AAAA
    QByteArray target;     // PTR: the instance name; SRV: the host name
    uint16_t priority = 0; // SRV
    uint16_t weight = 0;   // SRV
    uint16_t port = 0;     // SRV
    // TXT "key=value" strings; a bare "key" maps to a null value. The first of duplicate keys wins.
    QMap<QByteArray, QByteArray> attributes;
    QByteArray rawData; // any other type

    // Same owner, type and data: the identity the cache uses. TTL and the flush bit are not part of it.
    bool sameRecordAs(const MdnsRecord& other) const;

private:
    bool sameData(const MdnsRecord& other) const;
};
