#include "NetworkProbes.h"

#include <QSettings>
#include <QtDebug>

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
    return QSettings().value(kStunServerKey, QString::fromLatin1(kDefaultStunServer)).toString().trimmed();
}

QString connectionTestHost()
{
    return QSettings()
        .value(kConnectionTestHostKey, QString::fromLatin1(kDefaultConnectionTestHost))
        .toString()
        .trimmed();
}

// The STUN client and the port test belong to the streaming protocol core, which does not offer them
// yet. Until it does, both say plainly that they could not run; nothing is sent.
int queryStunExternalIPv4(const QString& server, uint16_t port, QHostAddress& wanAddress)
{
    wanAddress.clear();
    if (server.isEmpty()) {
        return EINVAL;
    }
    qInfo() << "STUN query to" << server << port << "is not available in this build";
    return ENOSYS;
}

int probeHostPorts(const QString& testHost, uint16_t referencePort, uint32_t portFlags)
{
    if (testHost.isEmpty()) {
        return -1;
    }
    qInfo() << "Port test against" << testHost << referencePort << portFlags << "is not available in this build";
    return -1;
}

} // namespace NetworkProbes
