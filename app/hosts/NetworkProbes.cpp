/*
 * Wraps the two C probe functions with Qt types and reads their server names from settings,
 * falling back to built-in defaults. An empty setting makes a probe return an error at once,
 * without any network traffic.
 */
#include "NetworkProbes.h"

#include "StreamProtocol.h"

#include <QSettings>
#include <QtEndian>

#include <cerrno>

namespace NetworkProbes {

const char* const kStunServerKey = "stunserver";
const char* const kConnectionTestHostKey = "connectiontesthost";

namespace {
const char* const kDefaultStunServer = "stun.vantorell-stream.com";
const char* const kDefaultConnectionTestHost = "conntest.vantorell-stream.com";
} // namespace

QString stunServer()
{
    // Surrounding whitespace is trimmed, so a value of spaces counts as empty and turns the STUN
    // query off.
    return QSettings().value(kStunServerKey, QString::fromLatin1(kDefaultStunServer)).toString().trimmed();
}

QString connectionTestHost()
{
    return QSettings()
        .value(kConnectionTestHostKey, QString::fromLatin1(kDefaultConnectionTestHost))
        .toString()
        .trimmed();
}

int queryStunExternalIPv4(const QString& server, uint16_t port, QHostAddress& wanAddress)
{
    wanAddress.clear();
    // The empty check comes after the output is cleared, so a caller never keeps a stale address.
    if (server.isEmpty()) {
        return EINVAL;
    }
    uint32_t address = 0;
    const int error = ::queryStunExternalIPv4(server.toUtf8().constData(), port, &address);
    if (error == 0) {
        // The C query returns the address in network byte order, while QHostAddress takes a
        // host-order IPv4 value.
        wanAddress.setAddress(qFromBigEndian(address));
    }
    return error;
}

int probeHostPorts(const QString& testHost, uint16_t referencePort, uint32_t portFlags)
{
    if (testHost.isEmpty()) {
        return -1;
    }
    return ::probeHostPorts(testHost.toUtf8().constData(), referencePort, portFlags);
}

} // namespace NetworkProbes
