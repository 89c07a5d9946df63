/*
 * Builds and keeps one host record in three ways: from the host's serverinfo XML, from a stored
 * settings group, or as a locked copy of another record. mergeFrom folds a newer record into an
 * existing one and returns whether a compared field changed; serialize writes the fields the store
 * keeps. The record's lock guards its fields. uniqueEndpoints, classifyActiveAddress and wake read
 * what they need under that lock and do their blocking network work after releasing it.
 */
#include "NvComputer.h"

#include "CompatFetcher.h"
#include "NvHTTP.h"

#include <QHash>
#include <QHostInfo>
#include <QMap>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QReadLocker>
#include <QSet>
#include <QSettings>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QWriteLocker>
#include <QXmlStreamReader>
#include <QtDebug>

#include <algorithm>
#include <stdexcept>

namespace {

const char* const kHostName = "hostname";
const char* const kCustomName = "customname";
const char* const kUuid = "uuid";
const char* const kMac = "mac";
const char* const kLocalAddress = "localaddress";
const char* const kLocalPort = "localport";
const char* const kRemoteAddress = "remoteaddress";
const char* const kRemotePort = "remoteport";
const char* const kIpv6Address = "ipv6address";
const char* const kIpv6Port = "ipv6port";
const char* const kManualAddress = "manualaddress";
const char* const kManualPort = "manualport";
const char* const kServerCert = "srvcert";
const char* const kNvidiaSoftware = "nvidiasw";
const char* const kApps = "apps";

// Ports a host's streaming services listen on, relative to the default HTTP port; Wake-on-LAN relays
// on the host side listen on them.
const uint16_t kWolShiftedPorts[] = {47998, 47999, 48000, 48002, 48010};
// These ports receive every wake packet, whatever port the host is known at; wake appends the
// shifted ports to them.
const uint16_t kWolFixedPorts[] = {9, 47009};

// Anything not a number from 1 to 65535 gives the fallback: "", "abc", "0" and "70000" all do,
// while "48984" gives 48984.
uint16_t parsePort(const QString& text, uint16_t fallback)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value == 0 || value > 0xFFFF) {
        return fallback;
    }
    return static_cast<uint16_t>(value);
}

// Exactly six colon-separated hexadecimal bytes; anything else is not a MAC address.
QByteArray parseMacAddress(const QString& text)
{
    // An all-zero address counts as absent, the same as empty text.
    if (text.isEmpty() || text == QLatin1String("00:00:00:00:00:00")) {
        return QByteArray();
    }
    const QStringList parts = text.split(QLatin1Char(':'));
    QByteArray mac;
    for (const QString& part : parts) {
        bool ok = false;
        const uint value = part.toUInt(&ok, 16);
        // The part count is checked inside the loop, so a wrong count rejects on the first part.
        // The length limit rejects parts like "0AB" that toUInt would accept, and an empty part
        // fails toUInt. "aa:bb:cc:dd:ee:ff" gives six bytes.
        if (!ok || part.size() > 2 || parts.size() != 6) {
            qWarning() << "Ignoring malformed MAC address:" << text;
            return QByteArray();
        }
        mac.append(static_cast<char>(value));
    }
    return mac;
}

// Each DisplayMode start element opens a new mode, and Width, Height and RefreshRate fill in the
// latest one. Elements before the first DisplayMode are skipped, and unparsable numbers become 0.
QVector<HostDisplayMode> parseDisplayModes(const QString& serverInfo)
{
    QVector<HostDisplayMode> modes;
    QXmlStreamReader reader(serverInfo);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        const QStringView name = reader.name();
        if (name == QLatin1String("DisplayMode")) {
            modes.append(HostDisplayMode());
        } else if (modes.isEmpty()) {
            continue;
        } else if (name == QLatin1String("Width")) {
            modes.last().width = reader.readElementText().toInt();
        } else if (name == QLatin1String("Height")) {
            modes.last().height = reader.readElementText().toInt();
        } else if (name == QLatin1String("RefreshRate")) {
            modes.last().refreshRate = reader.readElementText().toInt();
        }
    }

    // 128-bit products: three 32-bit values from the host may not fit in 64 bits.
    std::stable_sort(modes.begin(), modes.end(), [](const HostDisplayMode& a, const HostDisplayMode& b) {
        // Sorts ascending by width × height × refresh: 1920x1080@60 (124,416,000) comes before
        // 2560x1440@60 (221,184,000). The sort is stable, so equal products keep the host's order.
        const __int128 areaA = static_cast<__int128>(a.width) * a.height * a.refreshRate;
        const __int128 areaB = static_cast<__int128>(b.width) * b.height * b.refreshRate;
        return areaA < areaB;
    });
    return modes;
}

// A missing port key gives the default HTTP port, and a missing address gives an empty endpoint,
// which the record treats as absent.
HostEndpoint readEndpoint(QSettings& settings, const char* addressKey, const char* portKey)
{
    return HostEndpoint(settings.value(addressKey).toString(),
                        static_cast<uint16_t>(settings.value(portKey, NvHTTP::kDefaultHttpPort).toUInt()));
}

void writeEndpoint(QSettings& settings, const char* addressKey, const char* portKey,
                   const HostEndpoint& endpoint)
{
    settings.setValue(addressKey, endpoint.address);
    settings.setValue(portKey, endpoint.port);
}

// An empty incoming endpoint never erases a known one; only a non-empty, different one replaces it
// and counts as a change.
bool takeEndpoint(HostEndpoint& mine, const HostEndpoint& theirs)
{
    if (!theirs.isEmpty() && mine != theirs) {
        mine = theirs;
        return true;
    }
    return false;
}

// Assigns only when the values differ, so a merge that repeats known values reports no change.
template <typename T>
bool takeIfDifferent(T& mine, const T& theirs)
{
    if (mine != theirs) {
        mine = theirs;
        return true;
    }
    return false;
}

} // namespace

// Accepts 1 to 64 characters of hex digits (either case) and hyphens, e.g. a 36-character dashed
// UUID. Empty text, spaces, slashes and anything else are rejected. Both parsing constructors
// refuse to build a record without passing this check.
bool NvComputer::isSafeUniqueId(const QString& uniqueId)
{
    if (uniqueId.isEmpty() || uniqueId.size() > 64) {
        return false;
    }
    for (const QChar c : uniqueId) {
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                         (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                         (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!hex && c != QLatin1Char('-')) {
            return false;
        }
    }
    return true;
}

// Compares names in lower case, and the stable sort keeps names that differ only in case in their
// existing order.
void NvComputer::sortAppList(QVector<NvApp>& appList)
{
    std::stable_sort(appList.begin(), appList.end(),
                     [](const NvApp& a, const NvApp& b) { return a.name.toLower() < b.name.toLower(); });
}

NvComputer::NvComputer(NvHTTP& http, const QString& serverInfo)
{
    // Only an answer that came over HTTPS with the pinned certificate vouches for the pairing; a
    // plain-HTTP answer can neither mark the host paired nor carry a certificate into the record.
    const bool secure = http.lastServerInfoWasSecure() && !http.serverCert().isNull();
    if (secure) {
        serverCertificate = http.serverCert();
    }
    hasCustomName = false;
    quitPending = false;

    // A missing host name becomes "UNKNOWN" so the record never has an empty name.
    name = NvHTTP::getXmlString(serverInfo, QStringLiteral("hostname"));
    if (name.isEmpty()) {
        name = QStringLiteral("UNKNOWN");
    }
    uuid = NvHTTP::getXmlString(serverInfo, QStringLiteral("uniqueid"));
    // Throws with status -1, the code for a malformed answer, before any field is used further.
    if (!isSafeUniqueId(uuid)) {
        qWarning() << "Rejecting host with unsafe unique id:" << uuid;
        throw GfeHttpResponseException(-1, QStringLiteral("Malformed XML (invalid uniqueid)"));
    }

    // A malformed or all-zero MAC gives an empty value, which mergeFrom does not copy over a known
    // address.
    macAddress = parseMacAddress(NvHTTP::getXmlString(serverInfo, QStringLiteral("mac")));

    const QString codecModes = NvHTTP::getXmlString(serverInfo, QStringLiteral("ServerCodecModeSupport"));
    // An absent field means 1; a present but non-numeric one gives 0 through toUInt.
    codecModeSupport = codecModes.isEmpty() ? 1 : codecModes.toUInt();
    maxLumaPixelsHevc = NvHTTP::getXmlString(serverInfo, QStringLiteral("MaxLumaPixelsHEVC")).toUInt();

    displayModes = parseDisplayModes(serverInfo);

    const QString localAddress = NvHTTP::getXmlString(serverInfo, QStringLiteral("LocalIP"));
    if (!localAddress.startsWith(QLatin1String("127."))) {
        localEndpoint = HostEndpoint(localAddress, http.httpPort());
    }

    // A bad or missing HTTPS port falls back to the default; a bad external port falls back to the
    // session's HTTP port, and that port also goes into remoteEndpoint.
    activeHttpsPort =
        parsePort(NvHTTP::getXmlString(serverInfo, QStringLiteral("HttpsPort")), NvHTTP::kDefaultHttpsPort);
    externalPort =
        parsePort(NvHTTP::getXmlString(serverInfo, QStringLiteral("ExternalPort")), http.httpPort());
    const QString externalAddress = NvHTTP::getXmlString(serverInfo, QStringLiteral("ExternalIP"));
    if (!externalAddress.isEmpty()) {
        remoteEndpoint = HostEndpoint(externalAddress, externalPort);
    }

    const QString hostState = NvHTTP::getXmlString(serverInfo, QStringLiteral("state"));
    isNvidiaSoftware = hostState.contains(QLatin1String("MJOLNIR"));
    // Paired only when PairStatus is "1" and the answer was secure; "1" over plain HTTP still
    // counts as not paired.
    pairingState =
        (secure && NvHTTP::getXmlString(serverInfo, QStringLiteral("PairStatus")) == QLatin1String("1"))
            ? PS_PAIRED
            : PS_NOT_PAIRED;
    // currentgame is read only when the state text ends in _SERVER_BUSY; otherwise the value is 0,
    // even if the field is present.
    runningGameId = hostState.endsWith(QLatin1String("_SERVER_BUSY"))
                        ? NvHTTP::getXmlString(serverInfo, QStringLiteral("currentgame")).toUInt()
                        : 0;

    hostAppVersion = NvHTTP::getXmlString(serverInfo, QStringLiteral("appversion"));
    hostSoftwareVersion = NvHTTP::getXmlString(serverInfo, QStringLiteral("GfeVersion"));
    gpuModel = NvHTTP::getXmlString(serverInfo, QStringLiteral("gputype"));

    // The endpoint that answered becomes the active one, and a record built from an answer is
    // online by definition.
    activeEndpoint = http.address();
    state = HS_ONLINE;
    serverVersionSupported = CompatFetcher::isServerVersionSupported(hostSoftwareVersion);
}

NvComputer::NvComputer(QSettings& settings)
{
    name = settings.value(kHostName).toString();
    hasCustomName = settings.value(kCustomName).toBool();
    uuid = settings.value(kUuid).toString();
    // Unlike the XML constructor, this throws std::runtime_error; loadRegistry catches
    // std::exception and skips that entry.
    if (!isSafeUniqueId(uuid)) {
        qWarning() << "Rejecting stored host with unsafe unique id:" << uuid;
        throw std::runtime_error("Stored host has an unsafe unique id");
    }
    // The MAC is read back as the raw bytes serialize stored, not as colon text.
    macAddress = settings.value(kMac).toByteArray();
    localEndpoint = readEndpoint(settings, kLocalAddress, kLocalPort);
    remoteEndpoint = readEndpoint(settings, kRemoteAddress, kRemotePort);
    ipv6Endpoint = readEndpoint(settings, kIpv6Address, kIpv6Port);
    manualEndpoint = readEndpoint(settings, kManualAddress, kManualPort);
    // An empty stored value gives a null certificate, which serialize writes back as empty bytes.
    serverCertificate = QSslCertificate(settings.value(kServerCert).toByteArray(), QSsl::Pem);
    isNvidiaSoftware = settings.value(kNvidiaSoftware).toBool();

    // The apps array is nested in the current host element, so its indices are relative to this
    // host. A missing array gives 0 apps.
    const int appCount = settings.beginReadArray(kApps);
    for (int i = 0; i < appCount; i++) {
        settings.setArrayIndex(i);
        apps.append(NvApp(settings));
    }
    settings.endArray();
    sortAppList(apps);

    // Live fields start unknown or zero until the host answers. serverVersionSupported starts true
    // so a stored host is not flagged before it is contacted.
    state = HS_UNKNOWN;
    pairingState = PS_UNKNOWN;
    runningGameId = 0;
    hostSoftwareVersion = QString();
    hostAppVersion = QString();
    gpuModel = QString();
    maxLumaPixelsHevc = 0;
    codecModeSupport = 0;
    quitPending = false;
    serverVersionSupported = true;
    // externalPort takes the stored remote port so that setRemoteAddress keeps using it.
    externalPort = remoteEndpoint.port;
    activeHttpsPort = 0;
    activeEndpoint = HostEndpoint();
}

NvComputer::NvComputer(const NvComputer& other)
{
    // Copies under the source's read lock, so a concurrent merge cannot leave the copy half old
    // and half new.
    QReadLocker locker(&other.lock);
    quitPending = other.quitPending;
    state = other.state;
    pairingState = other.pairingState;
    activeEndpoint = other.activeEndpoint;
    activeHttpsPort = other.activeHttpsPort;
    runningGameId = other.runningGameId;
    hostSoftwareVersion = other.hostSoftwareVersion;
    hostAppVersion = other.hostAppVersion;
    displayModes = other.displayModes;
    maxLumaPixelsHevc = other.maxLumaPixelsHevc;
    codecModeSupport = other.codecModeSupport;
    gpuModel = other.gpuModel;
    serverVersionSupported = other.serverVersionSupported;
    localEndpoint = other.localEndpoint;
    remoteEndpoint = other.remoteEndpoint;
    ipv6Endpoint = other.ipv6Endpoint;
    manualEndpoint = other.manualEndpoint;
    macAddress = other.macAddress;
    name = other.name;
    hasCustomName = other.hasCustomName;
    uuid = other.uuid;
    serverCertificate = other.serverCertificate;
    apps = other.apps;
    isNvidiaSoftware = other.isNvidiaSoftware;
    externalPort = other.externalPort;
}

void NvComputer::serialize(QSettings& settings, bool serializeApps) const
{
    // Writes only identity, addresses, certificate and apps; pairing, running game and other live
    // state come back from the host. With serializeApps false or no apps, no array is written, and
    // the settings constructor reads that back as an empty list.
    QReadLocker locker(&lock);

    settings.setValue(kHostName, name);
    settings.setValue(kCustomName, hasCustomName);
    settings.setValue(kUuid, uuid);
    settings.setValue(kMac, macAddress);
    writeEndpoint(settings, kLocalAddress, kLocalPort, localEndpoint);
    writeEndpoint(settings, kRemoteAddress, kRemotePort, remoteEndpoint);
    writeEndpoint(settings, kIpv6Address, kIpv6Port, ipv6Endpoint);
    writeEndpoint(settings, kManualAddress, kManualPort, manualEndpoint);
    settings.setValue(kServerCert, serverCertificate.isNull() ? QByteArray() : serverCertificate.toPem());
    settings.setValue(kNvidiaSoftware, isNvidiaSoftware);

    if (serializeApps && !apps.isEmpty()) {
        settings.beginWriteArray(kApps, static_cast<int>(apps.size()));
        for (int i = 0; i < apps.size(); i++) {
            settings.setArrayIndex(i);
            apps[i].serialize(settings);
        }
        settings.endArray();
    }
}

bool NvComputer::mergeFrom(const NvComputer& other)
{
    // Takes a write lock on this record and a read lock on the other, so both must be distinct
    // records.
    QWriteLocker writeLocker(&lock);
    QReadLocker readLocker(&other.lock);

    bool changed = false;

    // A name the user chose survives every merge; otherwise the host's reported name wins.
    if (!hasCustomName) {
        changed |= takeIfDifferent(name, other.name);
    }
    if (!other.macAddress.isEmpty()) {
        changed |= takeIfDifferent(macAddress, other.macAddress);
    }
    changed |= takeEndpoint(localEndpoint, other.localEndpoint);
    changed |= takeEndpoint(remoteEndpoint, other.remoteEndpoint);
    changed |= takeEndpoint(ipv6Endpoint, other.ipv6Endpoint);
    changed |= takeEndpoint(manualEndpoint, other.manualEndpoint);
    changed |= takeIfDifferent(activeHttpsPort, other.activeHttpsPort);
    changed |= takeIfDifferent(externalPort, other.externalPort);
    changed |= takeIfDifferent(pairingState, other.pairingState);
    changed |= takeIfDifferent(codecModeSupport, other.codecModeSupport);
    changed |= takeIfDifferent(runningGameId, other.runningGameId);
    changed |= takeIfDifferent(state, other.state);
    changed |= takeIfDifferent(hostSoftwareVersion, other.hostSoftwareVersion);
    changed |= takeIfDifferent(hostAppVersion, other.hostAppVersion);
    changed |= takeIfDifferent(serverVersionSupported, other.serverVersionSupported);
    changed |= takeIfDifferent(isNvidiaSoftware, other.isNvidiaSoftware);
    changed |= takeIfDifferent(maxLumaPixelsHevc, other.maxLumaPixelsHevc);
    changed |= takeIfDifferent(gpuModel, other.gpuModel);
    changed |= takeIfDifferent(activeEndpoint, other.activeEndpoint);
    // A null incoming certificate, e.g. from a plain-HTTP answer, never removes a pinned one.
    if (!other.serverCertificate.isNull()) {
        changed |= takeIfDifferent(serverCertificate, other.serverCertificate);
    }
    // Empty incoming lists leave the known display modes and apps as they are. mergeApps' result
    // does not feed the returned flag.
    if (!other.displayModes.isEmpty()) {
        changed |= takeIfDifferent(displayModes, other.displayModes);
    }
    if (!other.apps.isEmpty()) {
        mergeApps(other.apps);
    }
    return changed;
}

bool NvComputer::mergeApps(const QVector<NvApp>& newApps)
{
    // An identical list returns at once, so the lookup table is built only when something differs.
    if (newApps == apps) {
        return false;
    }

    // The user's flags follow each app by id; a lookup table keeps a long list linear, since this runs
    // under the record's write lock.
    QHash<int, const NvApp*> existingById;
    existingById.reserve(apps.size());
    for (const NvApp& existing : apps) {
        existingById.insert(existing.id, &existing);
    }
    QVector<NvApp> merged = newApps;
    for (NvApp& incoming : merged) {
        // Flags follow the id, not the name: a hidden app with id 5 stays hidden after the host
        // renames it. New ids keep false, and dropped apps take their flags with them.
        if (const NvApp* existing = existingById.value(incoming.id)) {
            incoming.hidden = existing->hidden;
            incoming.directLaunch = existing->directLaunch;
        }
    }
    sortAppList(merged);
    apps = merged;
    return true;
}

QVector<HostEndpoint> NvComputer::uniqueEndpoints() const
{
    QReadLocker locker(&lock);

    QVector<HostEndpoint> endpoints;
    // The order is active, local, remote, IPv6, manual, with empty and repeated entries dropped,
    // so the endpoint that last answered comes first when there is one.
    for (const HostEndpoint& endpoint :
         {activeEndpoint, localEndpoint, remoteEndpoint, ipv6Endpoint, manualEndpoint}) {
        if (!endpoint.isEmpty() && !endpoints.contains(endpoint)) {
            endpoints.append(endpoint);
        }
    }
    return endpoints;
}

void NvComputer::setRemoteAddress(const QHostAddress& address)
{
    QWriteLocker locker(&lock);
    // The new address is paired with externalPort, not with the old remote port.
    remoteEndpoint = HostEndpoint(address.toString(), externalPort);
}

NvComputer::AddressReachability NvComputer::classifyActiveAddress() const
{
    HostEndpoint endpoint;
    {
        QReadLocker locker(&lock);
        endpoint = activeEndpoint;
    }
    if (endpoint.isEmpty()) {
        return AR_UNKNOWN;
    }

    // The TCP connection bypasses any proxy and exists only to learn which local address the OS
    // routes through; it is aborted as soon as it connects.
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(endpoint.address, endpoint.port, QIODevice::ReadWrite,
                         QAbstractSocket::AnyIPProtocol);
    if (!socket.waitForConnected(3000)) {
        qWarning() << "Unable to check for reachability within 3 seconds";
        return AR_UNKNOWN;
    }
    const QHostAddress localAddress = socket.localAddress();
    const QHostAddress peerAddress = socket.peerAddress();
    socket.abort();

    // Only interfaces that are up are searched, and the first one owning the local address decides
    // the result.
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        if (!(nic.flags() & QNetworkInterface::IsUp)) {
            continue;
        }
        for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
            if (!entry.ip().isEqual(localAddress)) {
                continue;
            }

            qInfo() << "Found matching interface:" << nic.humanReadableName() << nic.hardwareAddress()
                    << nic.flags();
            qInfo() << "Interface Type:" << nic.type();
            qInfo() << "Interface MTU:" << nic.maximumTransmissionUnit();

            if (nic.type() == QNetworkInterface::Virtual || nic.type() == QNetworkInterface::Ppp) {
                return AR_VPN;
            }
            // An MTU of 0 means unknown and is skipped; a known MTU below 1500 counts as a tunnel.
            if (nic.maximumTransmissionUnit() != 0 && nic.maximumTransmissionUnit() < 1500) {
                return AR_VPN;
            }
            if (nic.flags() & QNetworkInterface::IsPointToPoint) {
                return AR_VPN;
            }
            if (nic.name().startsWith(QLatin1String("iftype53_")) ||
                nic.name().startsWith(QLatin1String("iftype131_"))) {
                return AR_VPN;
            }
            if (nic.hardwareAddress().startsWith(QLatin1String("00:FF"), Qt::CaseInsensitive)) {
                return AR_VPN;
            }
            if (nic.humanReadableName().startsWith(QLatin1String("ZeroTier")) ||
                nic.humanReadableName().contains(QLatin1String("VPN"))) {
                return AR_VPN;
            }
            if (entry.prefixLength() >= 0 && localAddress.isInSubnet(peerAddress, entry.prefixLength())) {
                return AR_LAN;
            }
            return AR_UNKNOWN;
        }
    }

    qWarning() << "No match found for address:" << localAddress;
    return AR_UNKNOWN;
}

bool NvComputer::wake() const
{
    QString hostName;
    QByteArray mac;
    {
        QReadLocker locker(&lock);
        hostName = name;
        mac = macAddress;
        // An online host returns true without sending anything; a host with no MAC cannot be woken
        // and returns false.
        if (state == HS_ONLINE) {
            qWarning() << name << "is already online";
            return true;
        }
        if (macAddress.isEmpty()) {
            qWarning() << name << "has no MAC address stored";
            return false;
        }
    }

    // The magic packet is six 0xFF bytes, then the MAC 16 times: 102 bytes for a 6-byte MAC.
    QByteArray packet = QByteArray::fromHex("FFFFFFFFFFFF");
    for (int i = 0; i < 16; i++) {
        packet.append(mac);
    }

    // Target text -> port (0: every port the host is known at). Each text once, first one wins.
    QMap<QString, uint16_t> targets;
    QSet<uint16_t> hostPorts;
    // If two endpoints share an address, only the first one's port is kept. All known ports are
    // collected for the broadcast and multicast targets.
    for (const HostEndpoint& endpoint : uniqueEndpoints()) {
        if (!targets.contains(endpoint.address)) {
            targets.insert(endpoint.address, endpoint.port);
        }
        hostPorts.insert(endpoint.port);
    }
    targets.insert(QStringLiteral("255.255.255.255"), 0);
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        if (!(nic.flags() & QNetworkInterface::IsUp) || (nic.flags() & QNetworkInterface::IsLoopBack)) {
            continue;
        }
        QString scopeId;
        for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
            if (!entry.broadcast().isNull()) {
                // Each interface's IPv4 broadcast address gets a port of 0, so it is sent to every
                // port the host is known at.
                targets.insert(entry.broadcast().toString(), 0);
            }
            if (!entry.ip().scopeId().isEmpty()) {
                scopeId = entry.ip().scopeId();
            }
        }
        if (!scopeId.isEmpty()) {
            // The all-nodes link-local multicast address needs a scope, and the interface's last
            // non-empty scope id is used.
            targets.insert(QStringLiteral("FF02::1%") + scopeId, 0);
        }
    }

    bool sentAny = false;
    for (auto it = targets.constBegin(); it != targets.constEnd(); ++it) {
        QList<QHostAddress> addresses;
        QHostAddress literal;
        // Literals are used as they are; names are resolved with a blocking lookup, and a failed
        // lookup skips only that target.
        if (literal.setAddress(it.key())) {
            addresses.append(literal);
        } else {
            const QHostInfo info = QHostInfo::fromName(it.key());
            if (info.error() != QHostInfo::NoError) {
                qWarning() << "Error resolving" << it.key() << ":" << info.errorString();
                continue;
            }
            addresses = info.addresses();
        }

        QVector<uint16_t> ports(std::begin(kWolFixedPorts), std::end(kWolFixedPorts));
        const QList<uint16_t> basePorts = it.value() != 0 ? QList<uint16_t>{it.value()} : hostPorts.values();
        for (const uint16_t basePort : basePorts) {
            for (const uint16_t port : kWolShiftedPorts) {
                // The shifted ports move by the base port's distance from the default HTTP port. A
                // host 100 above the default gets 48098 in place of 47998, and the cast keeps the
                // sum within 16 bits.
                ports.append(static_cast<uint16_t>(port + (basePort - NvHTTP::kDefaultHttpPort)));
            }
        }

        for (const QHostAddress& address : addresses) {
            QUdpSocket socket;
            for (const uint16_t port : ports) {
                // A send counts only when the whole datagram was written.
                if (socket.writeDatagram(packet, address, port) == packet.size()) {
                    qInfo().noquote() << "Sent WoL packet to " + hostName + " via " + address.toString() +
                                             ":" + QString::number(port);
                    sentAny = true;
                } else {
                    qWarning() << "Send failed:" << socket.error();
                }
            }
        }
    }
    // true means at least one packet left this machine, not that the host received one or woke.
    return sentAny;
}
