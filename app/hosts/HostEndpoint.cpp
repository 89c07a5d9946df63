/*
 * Formats an endpoint as text, bracketing IPv6 literals so the port's colon cannot be read as part
 * of the address.
 */
#include "HostEndpoint.h"

#include <QHostAddress>

QString HostEndpoint::toString() const
{
    if (address.isEmpty()) {
        return QStringLiteral("<NULL>");
    }

    QHostAddress literal;
    // Host names fail setAddress and take the plain form; "fe80::1" with port 80 gives
    // "[fe80::1]:80".
    if (literal.setAddress(address) && literal.protocol() == QAbstractSocket::IPv6Protocol) {
        return QStringLiteral("[%1]:%2").arg(address).arg(port);
    }
    return QStringLiteral("%1:%2").arg(address).arg(port);
}
