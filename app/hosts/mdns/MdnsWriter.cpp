/*
 * Turns an MdnsMessage into DNS wire bytes: toPacket writes the twelve-byte header, then each
 * query and each record, using the local helpers for big-endian integers, length-prefixed labels
 * and per-type record data. Any helper failure, or passing a size limit, ends the encoding with an
 * empty array, so a caller never gets a partial packet.
 */
#include "MdnsWriter.h"

#include "MdnsName.h"

#include <QtEndian>

namespace {

// Most significant byte first (network order): 0x1234 goes out as 0x12 then 0x34.
void appendU16(QByteArray& out, uint16_t value)
{
    out.append(char(value >> 8));
    out.append(char(value & 0xFF));
}

void appendU32(QByteArray& out, uint32_t value)
{
    appendU16(out, uint16_t(value >> 16));
    appendU16(out, uint16_t(value & 0xFFFF));
}

// Each label goes out as one length byte followed by its bytes, and a zero byte ends the name:
// "pc.local." becomes 2 'p' 'c' 5 'l' 'o' 'c' 'a' 'l' 0. When MdnsName rejects the name, nothing
// is appended.
bool appendName(QByteArray& out, const QByteArray& name)
{
    QList<QByteArray> labels;
    if (!MdnsName::toLabels(name, labels)) {
        return false;
    }
    for (const QByteArray& label : labels) {
        out.append(char(label.size()));
        out.append(label);
    }
    out.append('\0');
    return true;
}

bool appendData(QByteArray& out, const MdnsRecord& record)
{
    switch (record.type) {
    case MdnsRecord::A:
        if (record.address.protocol() != QAbstractSocket::IPv4Protocol) {
            return false;
        }
        appendU32(out, record.address.toIPv4Address());
        return true;
    case MdnsRecord::AAAA: {
        if (record.address.protocol() != QAbstractSocket::IPv6Protocol) {
            return false;
        }
        const Q_IPV6ADDR bytes = record.address.toIPv6Address();
        out.append(reinterpret_cast<const char*>(bytes.c), sizeof(bytes.c));
        return true;
    }
    case MdnsRecord::PTR:
        return appendName(out, record.target);
    case MdnsRecord::SRV:
        appendU16(out, record.priority);
        appendU16(out, record.weight);
        appendU16(out, record.port);
        return appendName(out, record.target);
    case MdnsRecord::TXT:
        if (record.attributes.isEmpty()) {
            out.append('\0'); // a TXT record always holds at least one (empty) string
            return true;
        }
        // Entries come out in the map's key order; a null value writes the bare key, while an
        // empty but non-null value writes "key=". Each string is preceded by a one-byte length,
        // hence the 255-byte limit.
        for (auto it = record.attributes.cbegin(); it != record.attributes.cend(); ++it) {
            QByteArray entry = it.key();
            if (!it.value().isNull()) {
                entry += '=' + it.value();
            }
            if (entry.size() > 255) {
                return false;
            }
            out.append(char(entry.size()));
            out.append(entry);
        }
        return true;
    // Other types carry their payload prebuilt in rawData, which is copied unchanged.
    default:
        out.append(record.rawData);
        return true;
    }
}

} // namespace

QByteArray MdnsWriter::toPacket(const MdnsMessage& message)
{
    // The answer count is clamped to the record list: 5 with 3 records gives 3 answers and 0
    // additional; a negative count makes every record additional.
    const int answers = qBound(0, message.answerCount, int(message.records.size()));
    if (message.queries.size() > 0xFFFF || message.records.size() > 0xFFFF) {
        return QByteArray();
    }
    QByteArray out;
    appendU16(out, message.transactionId);
    uint16_t flags = 0;
    if (message.isResponse) {
        flags |= 0x8400; // a response, authoritative (RFC 6762 section 18.4)
    }
    flags |= uint16_t((message.opcode & 0x0F) << 11);
    if (message.truncated) {
        flags |= 0x0200;
    }
    flags |= message.responseCode & 0x0F;
    appendU16(out, flags);
    appendU16(out, uint16_t(message.queries.size()));
    appendU16(out, uint16_t(answers));
    // No authority section is written; every record past the answers counts as additional.
    appendU16(out, 0);
    appendU16(out, uint16_t(message.records.size() - answers));

    for (const MdnsQuery& query : message.queries) {
        if (!appendName(out, query.name)) {
            return QByteArray();
        }
        appendU16(out, query.type);
        appendU16(out, query.unicastResponse ? 0x8001 : 0x0001);
    }
    for (const MdnsRecord& record : message.records) {
        if (!appendName(out, record.name)) {
            return QByteArray();
        }
        appendU16(out, record.type);
        appendU16(out, record.cacheFlush ? 0x8001 : 0x0001);
        appendU32(out, record.ttl);
        // The data length is unknown until the data is written, so a zero placeholder goes in here
        // and is patched once appendData returns.
        const qsizetype lengthAt = out.size();
        appendU16(out, 0);
        if (!appendData(out, record)) {
            return QByteArray();
        }
        const qsizetype length = out.size() - lengthAt - 2;
        if (length > 0xFFFF) {
            return QByteArray();
        }
        qToBigEndian(uint16_t(length), out.data() + lengthAt);
        // Checking after each record stops a large message early; the check after the loop also
        // covers a packet with queries only.
        if (out.size() > kMaxPacketSize) {
            return QByteArray();
        }
    }
    if (out.size() > kMaxPacketSize) {
        return QByteArray();
    }
    return out;
}
