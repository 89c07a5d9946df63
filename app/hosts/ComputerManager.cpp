#include "ComputerManager.h"

#include "CompatFetcher.h"
#include "ComputerPollingEntry.h"
#include "DataPaths.h"
#include "MdnsBrowser.h"
#include "MdnsPendingComputer.h"
#include "MdnsServer.h"
#include "MdnsService.h"
#include "NetworkProbes.h"
#include "NvComputer.h"
#include "NvHTTP.h"
#include "PcMonitorThread.h"
#include "PinPairing.h"
#include "StreamingPreferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutexLocker>
#include <QReadLocker>
#include <QSettings>
#include <QThreadPool>
#include <QUrl>
#include <QWriteLocker>
#include <QtDebug>

#include <algorithm>
#include <exception>
#include <functional>

namespace {

const char* const kHostsKey = "hosts";
const char* const kHostsBackupKey = "hostsbackup";
const char* const kMdnsServiceType = "_nvstream._tcp.local.";
constexpr uint16_t kStunPort = 3478;
constexpr uint16_t kConnectionTestReferencePort = 443;
constexpr uint32_t kConnectionTestPortFlags = 3;
// Bounds on what announcements on the link can make the manager hold.
constexpr qsizetype kMaxPendingMdnsLookups = 16;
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

bool isIPv4Literal(const QString& addressText)
{
    QHostAddress address;
    return address.setAddress(addressText) && address.protocol() == QAbstractSocket::IPv4Protocol;
}

bool inSubnet(const QHostAddress& address, const char* prefix, int length)
{
    return address.isInSubnet(QHostAddress(QString::fromLatin1(prefix)), length);
}

// Every persisted field of two records is the same. Both records' read locks are taken.
bool samePersistedFields(const NvComputer& a, const NvComputer& b)
{
    QReadLocker lockA(&a.lock);
    QReadLocker lockB(&b.lock);
    return a.name == b.name && a.hasCustomName == b.hasCustomName && a.uuid == b.uuid &&
           a.macAddress == b.macAddress && a.localEndpoint == b.localEndpoint &&
           a.remoteEndpoint == b.remoteEndpoint && a.ipv6Endpoint == b.ipv6Endpoint &&
           a.manualEndpoint == b.manualEndpoint && a.serverCertificate == b.serverCertificate &&
           a.isNvidiaSoftware == b.isNvidiaSoftware && a.apps == b.apps;
}

void runOnPool(std::function<void()> work)
{
    QThreadPool::globalInstance()->start(std::move(work));
}

} // namespace

// Writes the registry whenever it is dirty, so the GUI thread never waits for the disk.
class ComputerManager::DelayedFlushThread : public QThread
{
public:
    explicit DelayedFlushThread(ComputerManager* manager) : m_Manager(manager)
    {
        setObjectName(QStringLiteral("CM Delayed Flush Thread"));
    }

protected:
    void run() override { m_Manager->runFlushLoop(this); }

private:
    ComputerManager* m_Manager;
};

ComputerManager::ComputerManager(StreamingPreferences* preferences, QObject* parent)
    : QObject(parent), m_Prefs(preferences)
{
    qRegisterMetaType<NvComputer*>("NvComputer*");
    qRegisterMetaType<QList<QHostAddress>>("QList<QHostAddress>");

    // A crash in the middle of a write leaves "hostsbackup" behind; it is then the complete copy.
    QSettings settings;
    int hosts = settings.beginReadArray(kHostsBackupKey);
    if (hosts == 0) {
        settings.endArray();
        hosts = settings.beginReadArray(kHostsKey);
    }
    for (int i = 0; i < hosts; i++) {
        settings.setArrayIndex(i);
        try {
            auto* computer = new NvComputer(settings);
            if (m_KnownHosts.contains(computer->uuid)) {
                delete computer;
                continue;
            }
            m_KnownHosts.insert(computer->uuid, computer);
            m_LastSerializedHosts.insert(computer->uuid, new NvComputer(*computer));
        } catch (const std::exception& e) {
            qWarning() << "Skipping stored host" << i << ":" << e.what();
        }
    }
    settings.endArray();

    m_CompatFetcher = new CompatFetcher(this);
    m_CompatFetcher->start();

    m_FlushThread = new DelayedFlushThread(this);
    m_FlushThread->start(QThread::InheritPriority);

    if (QCoreApplication::instance() != nullptr) {
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                &ComputerManager::handleAboutToQuit);
    }
}

ComputerManager::~ComputerManager()
{
    // A pending write is made before the thread exits: it looks at the dirty flag first.
    {
        QMutexLocker locker(&m_FlushMutex);
        m_FlushStopping = true;
        m_FlushConditionVariable.wakeAll();
    }
    m_FlushThread->wait();
    delete m_FlushThread;
    m_FlushThread = nullptr;

    QWriteLocker locker(&m_Lock);
    qDeleteAll(m_PendingMdnsComputers);
    m_PendingMdnsComputers.clear();
    delete m_MdnsBrowser;
    m_MdnsBrowser = nullptr;
    m_MdnsServer.reset();
    // Records are freed only after their polling threads have ended.
    qDeleteAll(m_PollingEntries);
    m_PollingEntries.clear();
    qDeleteAll(m_KnownHosts);
    m_KnownHosts.clear();
    qDeleteAll(m_LastSerializedHosts);
    m_LastSerializedHosts.clear();
    qDeleteAll(m_RetiredHosts);
    m_RetiredHosts.clear();
}

void ComputerManager::startPolling()
{
    QWriteLocker locker(&m_Lock);
    if (++m_PollingRef != 1) {
        return;
    }

    if (m_Prefs->enableMdns()) {
        // Deleted later: a stop may come from inside one of their own signals.
        m_MdnsServer = QSharedPointer<MdnsServer>(new MdnsServer(), &QObject::deleteLater);
        m_MdnsBrowser = new MdnsBrowser(m_MdnsServer.data(), QByteArray(kMdnsServiceType));
        connect(m_MdnsBrowser, &MdnsBrowser::serviceAdded, this, &ComputerManager::handleMdnsServiceAdded);
    } else {
        qWarning() << "mDNS is disabled by user preference";
    }

    for (NvComputer* computer : std::as_const(m_KnownHosts)) {
        startPollingComputer(computer);
    }
}

void ComputerManager::stopPollingAsync()
{
    QWriteLocker locker(&m_Lock);
    // An unbalanced stop must not leave the count below zero, or the next start would not start.
    if (m_PollingRef > 0) {
        m_PollingRef--;
    }
    if (m_PollingRef > 0) {
        return;
    }

    for (MdnsPendingComputer* pending : std::as_const(m_PendingMdnsComputers)) {
        pending->deleteLater();
    }
    m_PendingMdnsComputers.clear();
    if (m_MdnsBrowser != nullptr) {
        m_MdnsBrowser->deleteLater();
        m_MdnsBrowser = nullptr;
    }
    m_MdnsServer.reset();

    for (ComputerPollingEntry* entry : std::as_const(m_PollingEntries)) {
        entry->interrupt();
    }
}

void ComputerManager::startPollingComputer(NvComputer* computer)
{
    // The caller holds m_Lock for writing.
    if (m_PollingRef <= 0 || m_AboutToQuit) {
        return;
    }

    QString uuid;
    QString name;
    {
        QReadLocker locker(&computer->lock);
        uuid = computer->uuid;
        name = computer->name;
    }

    ComputerPollingEntry* entry = m_PollingEntries.value(uuid);
    if (entry == nullptr) {
        entry = new ComputerPollingEntry();
        m_PollingEntries.insert(uuid, entry);
    }
    entry->cleanInactiveThreads();
    if (entry->isActive()) {
        return;
    }

    auto* thread = new PcMonitorThread(computer);
    thread->setObjectName(QStringLiteral("Polling thread for ") + name);
    connect(thread, &PcMonitorThread::computerStateChanged, this,
            &ComputerManager::handleComputerStateChanged, Qt::QueuedConnection);
    entry->setActiveThread(thread);
    thread->start();
}

void ComputerManager::handleAboutToQuit()
{
    m_AboutToQuit = true;
    // The polling threads end here, while the application object still delivers their timer and
    // network events. A manager destroyed after it (as a child of the application) would otherwise
    // wait for a request whose time-out can no longer fire.
    QWriteLocker locker(&m_Lock);
    for (ComputerPollingEntry* entry : std::as_const(m_PollingEntries)) {
        entry->stopAndWait();
    }
}

void ComputerManager::handleComputerStateChanged(NvComputer* computer)
{
    // A record removed meanwhile may have signals still queued for it; it is freed only after them.
    {
        QReadLocker locker(&m_Lock);
        if (!m_KnownHosts.values().contains(computer)) {
            return;
        }
    }

    emit computerStateChanged(computer);

    bool quitCompleted = false;
    {
        QWriteLocker locker(&computer->lock);
        if (computer->quitPending && computer->runningGameId == 0) {
            computer->quitPending = false;
            quitCompleted = true;
        }
    }
    if (quitCompleted) {
        finishQuit(QVariant());
    }

    saveHost(computer);
}

QVector<NvComputer*> ComputerManager::getComputers() const
{
    QVector<std::pair<QString, NvComputer*>> named;
    {
        QReadLocker locker(&m_Lock);
        for (NvComputer* computer : m_KnownHosts) {
            QReadLocker recordLocker(&computer->lock);
            named.append({computer->name.toLower(), computer});
        }
    }
    std::stable_sort(named.begin(), named.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    QVector<NvComputer*> computers;
    for (const auto& entry : named) {
        computers.append(entry.second);
    }
    return computers;
}

QString ComputerManager::generatePinString()
{
    return PinPairing::generatePinString();
}

void ComputerManager::pairHost(NvComputer* computer, const QString& pin)
{
    runOnPool([this, computer, pin]() {
        const QString error = PinPairing::pairComputer(computer, pin);
        if (error.isNull()) {
            // The pinned certificate must be on disk before anyone hears of the success: the pair
            // action starts a streaming copy of the program at once, and that copy reads the registry.
            flushAndWait();
        }
        QMetaObject::invokeMethod(
            this,
            [this, computer, error]() {
                if (error.isNull()) {
                    handleComputerStateChanged(computer);
                }
                emit pairingCompleted(computer, error);
            },
            Qt::QueuedConnection);
    });
}

void ComputerManager::quitRunningApp(NvComputer* computer)
{
    {
        QWriteLocker locker(&computer->lock);
        computer->quitPending = true;
    }

    // Success shows in a later poll; whoever asked may have stopped polling already.
    m_QuitPollingHolds++;
    startPolling();

    runOnPool([this, computer]() {
        uint32_t runningGameId = 0;
        {
            QReadLocker locker(&computer->lock);
            runningGameId = computer->runningGameId;
        }

        QString error;
        try {
            if (runningGameId != 0) {
                NvHTTP http(computer);
                http.quitApp();
            }
        } catch (const GfeHttpResponseException& e) {
            if (e.getStatusCode() == 599) {
                error =
                    tr("The running game wasn't started by this PC. You must quit the game on the host PC "
                       "manually or use the device that originally started the game.");
            } else {
                error = e.toQString();
            }
        } catch (const QtNetworkReplyException& e) {
            error = e.toQString();
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }

        if (error.isNull() && runningGameId != 0) {
            return;
        }
        // A failure, or nothing was running: no poll will ever change the running app, so answer now.
        {
            QWriteLocker locker(&computer->lock);
            computer->quitPending = false;
        }
        QMetaObject::invokeMethod(
            this, [this, error]() { finishQuit(error.isNull() ? QVariant() : QVariant(error)); },
            Qt::QueuedConnection);
    });
}

void ComputerManager::finishQuit(const QVariant& error)
{
    emit quitAppCompleted(error);
    if (m_QuitPollingHolds > 0) {
        m_QuitPollingHolds--;
        stopPollingAsync();
    }
}

void ComputerManager::renameHost(NvComputer* computer, const QString& name)
{
    {
        QWriteLocker locker(&computer->lock);
        computer->name = name;
        computer->hasCustomName = true;
    }
    handleComputerStateChanged(computer);
}

void ComputerManager::notifyComputerChanged(NvComputer* computer)
{
    handleComputerStateChanged(computer);
}

void ComputerManager::deleteHost(NvComputer* computer)
{
    runOnPool([this, computer]() {
        QString uuid;
        {
            QReadLocker locker(&computer->lock);
            uuid = computer->uuid;
        }

        ComputerPollingEntry* entry = nullptr;
        {
            QWriteLocker locker(&m_Lock);
            entry = m_PollingEntries.take(uuid);
            m_KnownHosts.remove(uuid);
        }
        {
            QMutexLocker locker(&m_FlushMutex);
            m_NeedsFlush = true;
            m_FlushConditionVariable.wakeOne();
        }

        // Waits for the host's polling threads, even one in the middle of a request.
        delete entry;

        if (NvComputer::isSafeUniqueId(uuid)) {
            QDir(DataPaths::boxArtCacheDirectory() + QLatin1Char('/') + uuid).removeRecursively();
        }

        // Freed on the GUI thread, after any signal still queued for it there; a manager that goes
        // first frees it itself.
        {
            QWriteLocker locker(&m_Lock);
            m_RetiredHosts.insert(computer);
        }
        QMetaObject::invokeMethod(
            this,
            [this, computer]() {
                {
                    QWriteLocker locker(&m_Lock);
                    if (!m_RetiredHosts.remove(computer)) {
                        return;
                    }
                }
                delete computer;
            },
            Qt::QueuedConnection);
    });
}

void ComputerManager::addNewHostManually(const QString& address)
{
    HostEndpoint endpoint;
    const QUrl url = QUrl::fromUserInput(QStringLiteral("vantorell://") + address);
    QHostAddress literal;
    if (url.isValid() && !url.host().isEmpty() && url.scheme() == QLatin1String("vantorell")) {
        endpoint = HostEndpoint(url.host(), static_cast<uint16_t>(url.port(NvHTTP::kDefaultHttpPort)));
    } else if (literal.setAddress(address) && literal.protocol() == QAbstractSocket::IPv6Protocol) {
        endpoint = HostEndpoint(literal.toString(), NvHTTP::kDefaultHttpPort);
    } else {
        qWarning() << "Not a host address:" << address;
        emit computerAddCompleted(false, false);
        return;
    }

    startAddTask(endpoint, HostEndpoint(), false, QString());
}

void ComputerManager::handleMdnsServiceAdded(const MdnsService& service)
{
    qInfo() << "Discovered mDNS host:" << service.hostname;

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

    const uint16_t port = computer->port();
    if (!localAddress.isNull()) {
        startAddTask(HostEndpoint(localAddress.toString(), port),
                     bestGlobalIPv6.isNull() ? HostEndpoint() : HostEndpoint(bestGlobalIPv6.toString(), port),
                     true, QString::fromUtf8(computer->hostname()));
    }

    QWriteLocker locker(&m_Lock);
    m_PendingMdnsComputers.removeAll(computer);
    computer->deleteLater();
}

void ComputerManager::startAddTask(const HostEndpoint& endpoint, const HostEndpoint& ipv6Endpoint, bool mdns,
                                   const QString& mdnsHostname)
{
    runOnPool([this, endpoint, ipv6Endpoint, mdns, mdnsHostname]() {
        runAddTask(endpoint, ipv6Endpoint, mdns, mdnsHostname);
    });
}

void ComputerManager::runAddTask(const HostEndpoint& endpoint, const HostEndpoint& ipv6Endpoint, bool mdns,
                                 const QString& mdnsHostname)
{
    // A manual add must always hear back; an mDNS one reports nothing.
    auto reportAdd = [this, mdns](bool success, bool portBlocking) {
        if (mdns) {
            return;
        }
        QMetaObject::invokeMethod(
            this, [this, success, portBlocking]() { emit computerAddCompleted(success, portBlocking); },
            Qt::QueuedConnection);
    };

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

    auto fetchServerInfo = [this, &http, mdns, &reportAdd]() -> QString {
        if (m_AboutToQuit) {
            return QString();
        }
        try {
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
                if (m_Prefs->detectNetworkBlocking()) {
                    portTestResult =
                        NetworkProbes::probeHostPorts(NetworkProbes::connectionTestHost(),
                                                      kConnectionTestReferencePort, kConnectionTestPortFlags);
                }
                reportAdd(false, portTestResult != 0 && portTestResult != -1);
            }
            return QString();
        }
    };

    QString serverInfo = fetchServerInfo();
    if (serverInfo.isNull() && !ipv6Endpoint.isEmpty()) {
        http.setAddress(ipv6Endpoint);
        serverInfo = fetchServerInfo();
    }
    if (serverInfo.isNull()) {
        return;
    }

    NvComputer* newPc = nullptr;
    try {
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
            newPc->mergeFrom(securePc);
        }
    } catch (const std::exception& e) {
        qWarning() << "Adding host at" << http.address().toString() << "failed:" << e.what();
        delete newPc;
        reportAdd(false, false);
        return;
    }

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
            if (http.address() == endpoint) {
                newPc->localEndpoint = endpoint;
            }
            localIsIPv4 = isIPv4Literal(newPc->localEndpoint.address);
            if (!ipv6Endpoint.isEmpty()) {
                newPc->ipv6Endpoint = ipv6Endpoint;
            }
        }
        if (localIsIPv4 && stunEnabled) {
            queryWanAddress();
        }
    } else {
        QWriteLocker locker(&newPc->lock);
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
    if (existing == nullptr) {
        QWriteLocker locker(&m_Lock);
        existing = m_KnownHosts.value(uuid);
        if (existing == nullptr) {
            // Every host found on the link is saved and polled: a device announcing endless hosts must
            // not get endless records and threads. Hosts added by the user are always taken.
            if (mdns && m_KnownHosts.size() >= kMaxHostsFromMdns) {
                qWarning() << "mDNS: already" << m_KnownHosts.size() << "hosts known; not adding" << mdnsHostname;
                delete newPc;
                return;
            }
            m_KnownHosts.insert(uuid, newPc);
        }
    }

    if (existing == nullptr) {
        if (!mdns && stunEnabled && isPrivateIPv4(endpoint.address) &&
            newPc->classifyActiveAddress() != NvComputer::AR_VPN) {
            queryWanAddress();
        }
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

    const bool changed = existing->mergeFrom(*newPc);
    delete newPc;
    QMetaObject::invokeMethod(
        this,
        [this, existing, changed, mdns]() {
            if (!mdns) {
                emit computerAddCompleted(true, false);
            }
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

void ComputerManager::saveHost(NvComputer* computer)
{
    QMutexLocker locker(&m_FlushMutex);
    QString uuid;
    {
        QReadLocker recordLocker(&computer->lock);
        uuid = computer->uuid;
    }
    const NvComputer* saved = m_LastSerializedHosts.value(uuid);
    if (saved == nullptr || !samePersistedFields(*computer, *saved)) {
        m_NeedsFlush = true;
        m_FlushConditionVariable.wakeOne();
    }
}

void ComputerManager::flushAndWait()
{
    QMutexLocker locker(&m_FlushMutex);
    if (m_FlushThread == nullptr) {
        return;
    }
    m_NeedsFlush = true;
    const quint64 target = ++m_FlushRequested;
    m_FlushConditionVariable.wakeOne();
    // The flush thread writes whatever is dirty before it exits, so this always ends.
    while (m_FlushCompleted < target) {
        m_FlushDone.wait(&m_FlushMutex);
    }
}

void ComputerManager::runFlushLoop(QThread*)
{
    QMutexLocker locker(&m_FlushMutex);
    for (;;) {
        while (!m_NeedsFlush && !m_FlushStopping) {
            m_FlushConditionVariable.wait(&m_FlushMutex);
        }
        if (!m_NeedsFlush) {
            return;
        }
        m_NeedsFlush = false;
        const quint64 generation = m_FlushRequested;

        qDeleteAll(m_LastSerializedHosts);
        m_LastSerializedHosts.clear();
        {
            QReadLocker hostsLocker(&m_Lock);
            for (NvComputer* computer : std::as_const(m_KnownHosts)) {
                auto* copy = new NvComputer(*computer);
                m_LastSerializedHosts.insert(copy->uuid, copy);
            }
        }

        locker.unlock();
        writeRegistry();
        locker.relock();

        m_FlushCompleted = std::max(m_FlushCompleted, generation);
        m_FlushDone.wakeAll();
    }
}

void ComputerManager::writeRegistry()
{
    QSettings settings;
    QReadLocker locker(&m_Lock);

    // The backup (without apps) is on disk before "hosts" is touched, so a crash in between loses
    // nothing but apps, which the next poll fetches again.
    settings.remove(kHostsBackupKey);
    settings.beginWriteArray(kHostsBackupKey, static_cast<int>(m_KnownHosts.size()));
    int index = 0;
    for (NvComputer* computer : std::as_const(m_KnownHosts)) {
        settings.setArrayIndex(index++);
        computer->serialize(settings, false);
    }
    settings.endArray();
    settings.sync();

    settings.remove(kHostsKey);
    settings.beginWriteArray(kHostsKey, static_cast<int>(m_KnownHosts.size()));
    index = 0;
    for (NvComputer* computer : std::as_const(m_KnownHosts)) {
        settings.setArrayIndex(index++);
        computer->serialize(settings, true);
    }
    settings.endArray();
    settings.sync();

    settings.remove(kHostsBackupKey);
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        qWarning() << "Writing the host registry failed with status" << settings.status();
    }
}
