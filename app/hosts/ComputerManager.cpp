#include "ComputerManager.h"

// The registry's construction, polling and host actions. Discovery and adding hosts are in
// ComputerManagerDiscovery.cpp, the registry's storage and its flush thread in ComputerManagerStorage.cpp.

#include "CompatFetcher.h"
#include "ComputerPollingEntry.h"
#include "MdnsPendingComputer.h"
#include "NetworkProbes.h"
#include "NvComputer.h"
#include "NvHTTP.h"
#include "PcMonitorThread.h"
#include "PinPairing.h"
#include <base/DataPaths.h>
#include <hosts/mdns/MdnsBrowser.h>
#include <hosts/mdns/MdnsServer.h>
#include <hosts/mdns/MdnsService.h>
#include <preferences/StreamingPreferences.h>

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

const char* const kMdnsServiceType = "_nvstream._tcp.local.";

void runOnPool(std::function<void()> work)
{
    QThreadPool::globalInstance()->start(std::move(work));
}

} // namespace

ComputerManager::ComputerManager(StreamingPreferences* preferences, QObject* parent)
    : QObject(parent), m_Prefs(preferences)
{
    qRegisterMetaType<NvComputer*>("NvComputer*");
    qRegisterMetaType<QList<QHostAddress>>("QList<QHostAddress>");

    loadRegistry();

    m_CompatFetcher = new CompatFetcher(this);
    m_CompatFetcher->start();

    startFlushThread();

    if (QCoreApplication::instance() != nullptr) {
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                &ComputerManager::handleAboutToQuit);
    }
}

ComputerManager::~ComputerManager()
{
    stopFlushThread();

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
