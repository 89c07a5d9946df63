#include "MdnsRecord.h"

#include "MdnsName.h"

#include <cstring>

namespace {

// The scope id only says where we heard an address; it is not part of the record.
bool sameAddress(const QHostAddress& a, const QHostAddress& b)
{
    if (a.protocol() != b.protocol()) {
        return false;
    }
    if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        return a.toIPv4Address() == b.toIPv4Address();
    }
    const Q_IPV6ADDR x = a.toIPv6Address();
    const Q_IPV6ADDR y = b.toIPv6Address();
    return std::memcmp(x.c, y.c, sizeof(x.c)) == 0;
}

} // namespace

bool MdnsRecord::sameRecordAs(const MdnsRecord& other) const
{
    // Data first: the cache compares records that already share a name.
    return type == other.type && sameData(other) && MdnsName::equal(name, other.name);
}

bool MdnsRecord::sameData(const MdnsRecord& other) const
{
    switch (type) {
    case A:
    case AAAA:
        return sameAddress(address, other.address);
    case PTR:
        return MdnsName::equal(target, other.target);
    case SRV:
        return priority == other.priority && weight == other.weight && port == other.port &&
               MdnsName::equal(target, other.target);
    case TXT:
        return attributes == other.attributes;
    default:
        return rawData == other.rawData;
    }
}
