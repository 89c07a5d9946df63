/*
 * Each add runs along one path: addNewHostManually, or a finished mDNS lookup, calls startAddTask,
 * which runs runAddTask on the global pool; that fetches the host's answer, builds a record from
 * it and either inserts it into m_KnownHosts or merges it into the record already known under the
 * same uuid. Results return to the GUI thread through queued invokeMethod calls, where polling
 * starts and signals are emitted. m_Lock guards both the pending mDNS lookups and the known hosts.
 * Only manual adds report back through computerAddCompleted.
 */
#include "ComputerManager.h"

// Discovery and adding hosts: by address from the user, by mDNS on the link. Worker-pool tasks fetch
// the host's answer, identify the host and register it (or merge it into the known record).

#include "MdnsPendingComputer.h"
#include "NetworkProbes.h"
#include "NvComputer.h"
#include "NvHTTP.h"
#include <hosts/mdns/MdnsBrowser.h>
#include <hosts/mdns/MdnsServer.h>
#include <hosts/mdns/MdnsService.h>
#include <preferences/StreamingPreferences.h>

#include <QReadLocker>
#include <QThreadPool>
#include <QUrl>
#include <QWriteLocker>
#include <QtDebug>

#include <exception>
#include <functional>

namespace {

constexpr uint16_t kStunPort = 3478;
constexpr uint16_t kConnectionTestReferencePort = 443;
constexpr uint32_t kConnectionTestPortFlags = 3;
// Bounds on what announcements on the link can make the manager hold.
constexpr qsizetype kMaxPendingMdnsLookups = 16;
// Compared with the size of m_KnownHosts, so hosts added by the user count towards this cap too.
constexpr qsizetype kMaxHostsFromMdns = 64;

bool isPrivateIPv4(const QString& addressText)
{
    QHostAddress address;
    if (!address.setAddress(addressText) || address.protocol() != QAbstractSocket::IPv4Protocol) {
        return false;
    }
    return address.isInSubnet(QHostAddress(QStringLiteral("10.0.0.0")), 8) ||
           address.isInSubnet(QHostAddress(QStringLiteral("172.16.0.0")), 12) ||
           address.isInSubnet(QHostAddress(QStringLiteral("192.168.0.0")), 16);
}

// A hostname such as "pc.local" gives false; only an IPv4 literal gives true.
bool isIPv4Literal(const QString& addressText)
{
    QHostAddress address;
    return address.setAddress(addressText) && address.protocol() == QAbstractSocket::IPv4Protocol;
}

bool inSubnet(const QHostAddress& address, const char* prefix, int length)
{
    return address.isInSubnet(QHostAddress(QString::fromLatin1(prefix)), length);
}

void runOnPool(std::function<void()> work)
{
    QThreadPool::globalInstance()->start(std::move(work));
}

} // namespace

void ComputerManager::addNewHostManually(const QString& address)
{
    HostEndpoint endpoint;
    // The scheme prefix lets "host" or "host:port" parse as a URL; a bare IPv6 literal that this
    // parse does not accept falls to the next branch.
    const QUrl url = QUrl::fromUserInput(QStringLiteral("vantorell://") + address);
    QHostAddress literal;
    if (url.isValid() && !url.host().isEmpty() && url.scheme() == QLatin1String("vantorell")) {
        // url.port returns the default HTTP port when the text names none.
        endpoint = HostEndpoint(url.host(), static_cast<uint16_t>(url.port(NvHTTP::kDefaultHttpPort)));
    } else if (literal.setAddress(address) && literal.protocol() == QAbstractSocket::IPv6Protocol) {
        // A bare IPv6 literal carries no port, so the default is used; toString gives the address
        // in its normalised form.
        endpoint = HostEndpoint(literal.toString(), NvHTTP::kDefaultHttpPort);
    } else {
        qWarning() << "Not a host address:" << address;
        // This failure is emitted at once, while failures found later arrive queued from the pool.
        emit computerAddCompleted(false, false);
        return;
    }

    // A manual add has no IPv6 fallback and no mDNS hostname.
    startAddTask(endpoint, HostEndpoint(), false, QString());
}

void ComputerManager::handleMdnsServiceAdded(const MdnsService& service)
{
    qInfo() << "Discovered mDNS host:" << service.hostname;

    // A null server means polling has stopped, so announcements arriving after a stop are dropped.
    QWriteLocker locker(&m_Lock);
    if (m_MdnsServer.isNull()) {
        return;
    }
    // Anything on the link can announce the service: one lookup per name, and a bounded number at once.
    for (const MdnsPendingComputer* pending : std::as_const(m_PendingMdnsComputers)) {
        if (pending->hostname() == service.hostname) {
            return;
        }
    }
    if (m_PendingMdnsComputers.size() >= kMaxPendingMdnsLookups) {
        qWarning() << "mDNS: already resolving" << m_PendingMdnsComputers.size()
                   << "hosts; ignoring the announcement of" << service.hostname;
        return;
    }
    auto* pending = new MdnsPendingComputer(m_MdnsServer, service.hostname, service.port);
    connect(pending, &MdnsPendingComputer::resolvedHost, this, &ComputerManager::handleMdnsServiceResolved);
    m_PendingMdnsComputers.append(pending);
}

void ComputerManager::handleMdnsServiceResolved(MdnsPendingComputer* computer,
                                                const QList<QHostAddress>& addresses)
{
    // Takes the first global IPv6 address. For [fe80::1, fd00::2, 2001:db8::5], the first is
    // skipped as link-local, the second is logged as ULA, and 2001:db8::5 lies outside 2001::/32,
    // so it is chosen.
    QHostAddress bestGlobalIPv6;
    for (const QHostAddress& address : addresses) {
        if (address.protocol() != QAbstractSocket::IPv6Protocol) {
            continue;
        }
        if (inSubnet(address, "fe80::", 10)) {
            continue;
        }
        if (inSubnet(address, "fec0::", 10)) {
            qInfo() << "Ignoring site-local address:" << address;
        } else if (inSubnet(address, "fc00::", 7)) {
            qInfo() << "Ignoring ULA:" << address;
        } else if (inSubnet(address, "2002::", 16)) {
            qInfo() << "Ignoring 6to4 address:" << address;
        } else if (inSubnet(address, "2001::", 32)) {
            qInfo() << "Ignoring Teredo address:" << address;
        } else {
            bestGlobalIPv6 = address;
            break;
        }
    }

    // The local address is the first IPv4 address, or failing that the first link-local,
    // site-local or ULA IPv6 address. With neither, no add starts.
    QHostAddress localAddress;
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            localAddress = address;
            break;
        }
    }
    if (localAddress.isNull()) {
        for (const QHostAddress& address : addresses) {
            if (address.protocol() == QAbstractSocket::IPv6Protocol &&
                (inSubnet(address, "fe80::", 10) || inSubnet(address, "fec0::", 10) ||
                 inSubnet(address, "fc00::", 7))) {
                localAddress = address;
                break;
            }
        }
    }

    // Both endpoints use the port from the announcement.
    const uint16_t port = computer->port();
    if (!localAddress.isNull()) {
        startAddTask(HostEndpoint(localAddress.toString(), port),
                     bestGlobalIPv6.isNull() ? HostEndpoint() : HostEndpoint(bestGlobalIPv6.toString(), port),
                     true, QString::fromUtf8(computer->hostname()));
    }

    // The lookup leaves the list whether or not an add started. This frees a slot under
    // kMaxPendingMdnsLookups and lets the same name be looked up again. It is deleted later
    // because this slot runs from its own signal.
    QWriteLocker locker(&m_Lock);
    m_PendingMdnsComputers.removeAll(computer);
    computer->deleteLater();
}

void ComputerManager::startAddTask(const HostEndpoint& endpoint, const HostEndpoint& ipv6Endpoint, bool mdns,
                                   const QString& mdnsHostname)
{
    // The endpoints and hostname are captured by value, because the task outlives the caller's
    // references.
    runOnPool([this, endpoint, ipv6Endpoint, mdns, mdnsHostname]() {
        runAddTask(endpoint, ipv6Endpoint, mdns, mdnsHostname);
    });
}

void ComputerManager::runAddTask(const HostEndpoint& endpoint, const HostEndpoint& ipv6Endpoint, bool mdns,
                                 const QString& mdnsHostname)
{
    // The first request goes out without a pinned certificate.
    NvHTTP http(endpoint, 0, QSslCertificate(), false);
    if (mdns) {
        if (ipv6Endpoint.isEmpty()) {
            qInfo() << "Processing new PC" << mdnsHostname << "from mDNS with local address"
                    << endpoint.toString();
        } else {
            qInfo() << "Processing new PC" << mdnsHostname << "from mDNS with local address"
                    << endpoint.toString() << "and IPv6 address" << ipv6Endpoint.toString();
        }
    } else {
        qInfo() << "Processing new PC at" << endpoint.toString() << "from user";
    }

    QString serverInfo = fetchNewHostInfo(http, mdns);
    // The IPv6 endpoint is tried only after the local one gave no answer. http keeps the IPv6
    // address afterwards, which registerNewHost checks.
    if (serverInfo.isNull() && !ipv6Endpoint.isEmpty()) {
        http.setAddress(ipv6Endpoint);
        serverInfo = fetchNewHostInfo(http, mdns);
    }
    if (serverInfo.isNull()) {
        return;
    }

    NvComputer* newPc = identifyNewHost(http, serverInfo, mdns);
    if (newPc != nullptr) {
        registerNewHost(newPc, http, endpoint, ipv6Endpoint, mdns, mdnsHostname);
    }
}

void ComputerManager::reportAddResult(bool mdns, bool success, bool portBlocking)
{
    // A manual add must always hear back; an mDNS one reports nothing.
    if (mdns) {
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, success, portBlocking]() { emit computerAddCompleted(success, portBlocking); },
        Qt::QueuedConnection);
}

QString ComputerManager::fetchNewHostInfo(NvHTTP& http, bool mdns)
{
    // Once the application is quitting, no request is made and the task ends.
    if (m_AboutToQuit) {
        return QString();
    }
    try {
        // The inner handler retries once, after sleeping 5 seconds on the pool thread, and only on
        // ServiceUnavailableError. Other errors are rethrown, and they and a failed retry go to
        // the outer handler.
        try {
            return http.getServerInfo(NvHTTP::NVLL_VERBOSE, false);
        } catch (const QtNetworkReplyException& e) {
            if (e.getError() != QNetworkReply::ServiceUnavailableError) {
                throw;
            }
            qWarning() << "Retrying request in 5 seconds after ServiceUnavailableError";
            QThread::sleep(5);
            QString serverInfo = http.getServerInfo(NvHTTP::NVLL_VERBOSE, false);
            qInfo() << "Retry successful";
            return serverInfo;
        }
    } catch (const std::exception&) {
        if (!mdns) {
            int portTestResult = 0;
            // The port probe runs only when the preference asks for it. A result of 0 or -1
            // reports no blocking; any other value reports port blocking.
            if (m_Prefs->detectNetworkBlocking()) {
                portTestResult =
                    NetworkProbes::probeHostPorts(NetworkProbes::connectionTestHost(),
                                                  kConnectionTestReferencePort, kConnectionTestPortFlags);
            }
            reportAddResult(mdns, false, portTestResult != 0 && portTestResult != -1);
        }
        return QString();
    }
}

NvComputer* ComputerManager::identifyNewHost(NvHTTP& http, const QString& serverInfo, bool mdns)
{
    NvComputer* newPc = nullptr;
    try {
        // The record is built from the answer given without a pinned certificate.
        newPc = new NvComputer(http, serverInfo);
        http.setUseRealUniqueId(!newPc->isNvidiaSoftware);

        QSslCertificate pinned;
        bool known = false;
        {
            QReadLocker locker(&m_Lock);
            if (NvComputer* existing = m_KnownHosts.value(newPc->uuid)) {
                known = true;
                QReadLocker recordLocker(&existing->lock);
                pinned = existing->serverCertificate;
            }
        }
        if (known) {
            // Asked again with the certificate we pinned, so the answer can tell whether we are paired.
            http.setServerCert(pinned);
            const QString secureInfo = http.getServerInfo(NvHTTP::NVLL_VERBOSE, false);
            NvComputer securePc(http, secureInfo);
            // The second answer, given with the pinned certificate, is merged in, and its
            // secureAnswer is copied under the new record's lock.
            newPc->mergeFrom(securePc);
            QWriteLocker recordLocker(&newPc->lock);
            newPc->secureAnswer = securePc.secureAnswer;
        }
    } catch (const std::exception& e) {
        qWarning() << "Adding host at" << http.address().toString() << "failed:" << e.what();
        // Any failure, including one in the second request, frees the unpublished record.
        delete newPc;
        reportAddResult(mdns, false, false);
        return nullptr;
    }
    return newPc;
}

void ComputerManager::registerNewHost(NvComputer* newPc, const NvHTTP& http, const HostEndpoint& endpoint,
                                      const HostEndpoint& ipv6Endpoint, bool mdns,
                                      const QString& mdnsHostname)
{
    const bool stunEnabled = !NetworkProbes::stunServer().isEmpty();
    auto queryWanAddress = [newPc]() {
        QHostAddress wanAddress;
        const int error =
            NetworkProbes::queryStunExternalIPv4(NetworkProbes::stunServer(), kStunPort, wanAddress);
        if (error == 0) {
            newPc->setRemoteAddress(wanAddress);
        } else {
            qWarning() << "STUN failed to get WAN address:" << error;
        }
    };

    if (mdns) {
        bool localIsIPv4 = false;
        {
            QWriteLocker locker(&newPc->lock);
            // localEndpoint is set only when the answer came from the local endpoint, not from the
            // IPv6 fallback.
            if (http.address() == endpoint) {
                newPc->localEndpoint = endpoint;
            }
            localIsIPv4 = isIPv4Literal(newPc->localEndpoint.address);
            if (!ipv6Endpoint.isEmpty()) {
                newPc->ipv6Endpoint = ipv6Endpoint;
            }
        }
        // The WAN address is queried only when the local endpoint is an IPv4 literal and a STUN
        // server is configured.
        if (localIsIPv4 && stunEnabled) {
            queryWanAddress();
        }
    } else {
        QWriteLocker locker(&newPc->lock);
        // A manual add records the address the user gave.
        newPc->manualEndpoint = endpoint;
    }

    QString uuid;
    {
        QReadLocker locker(&newPc->lock);
        uuid = newPc->uuid;
    }

    NvComputer* existing = nullptr;
    {
        QReadLocker locker(&m_Lock);
        existing = m_KnownHosts.value(uuid);
    }
    // The check is repeated under the write lock. When two tasks find the same uuid at once, only
    // the first inserts; the second sees the existing record and merges into it.
    if (existing == nullptr) {
        QWriteLocker locker(&m_Lock);
        existing = m_KnownHosts.value(uuid);
        if (existing == nullptr) {
            // Every host found on the link is saved and polled: a device announcing endless hosts must
            // not get endless records and threads. Hosts added by the user are always taken.
            if (mdns && m_KnownHosts.size() >= kMaxHostsFromMdns) {
                qWarning() << "mDNS: already" << m_KnownHosts.size() << "hosts known; not adding"
                           << mdnsHostname;
                delete newPc;
                return;
            }
            m_KnownHosts.insert(uuid, newPc);
        }
    }

    if (existing == nullptr) {
        // A new manual host at a private IPv4 address that is not reached over a VPN also gets its
        // WAN address. This runs after the record is published in m_KnownHosts.
        if (!mdns && stunEnabled && isPrivateIPv4(endpoint.address) &&
            newPc->classifyActiveAddress() != NvComputer::AR_VPN) {
            queryWanAddress();
        }
        // Polling starts on the GUI thread, where m_PollingRef is kept.
        QMetaObject::invokeMethod(
            this,
            [this, newPc, mdns]() {
                {
                    QWriteLocker locker(&m_Lock);
                    startPollingComputer(newPc);
                }
                if (!mdns) {
                    emit computerAddCompleted(true, false);
                }
                // Also saves the new host.
                handleComputerStateChanged(newPc);
            },
            Qt::QueuedConnection);
        return;
    }

    // mergeFrom reports whether the known record changed. newPc was never published, so it is
    // freed here.
    const bool changed = existing->mergeFrom(*newPc);
    delete newPc;
    QMetaObject::invokeMethod(
        this,
        [this, existing, changed, mdns]() {
            if (!mdns) {
                emit computerAddCompleted(true, false);
            }
            // When nothing changed, no signal is emitted and nothing is saved.
            if (changed) {
                {
                    QReadLocker locker(&existing->lock);
                    qInfo() << existing->name << "is now at" << existing->activeEndpoint.toString();
                }
                handleComputerStateChanged(existing);
            }
        },
        Qt::QueuedConnection);
}
