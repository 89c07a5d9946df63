#pragma once

#include <QMetaType>
#include <QString>

#include <cstdint>

// An address at which a host may be reached: a host name or an IPv4/IPv6 literal, and a port.
// Plain value type; any thread.
struct HostEndpoint
{
    QString address;
    uint16_t port = 0;

    HostEndpoint() = default;
    HostEndpoint(const QString& addressText, uint16_t portNumber) : address(addressText), port(portNumber) {}

    bool isEmpty() const { return address.isEmpty(); }

    // "<NULL>" when empty, "[addr]:port" for IPv6 literals, otherwise "addr:port".
    QString toString() const;

    bool operator==(const HostEndpoint& other) const
    {
        return address == other.address && port == other.port;
    }
    bool operator!=(const HostEndpoint& other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(HostEndpoint)
