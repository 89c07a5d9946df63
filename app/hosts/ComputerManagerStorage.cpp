#include "ComputerManager.h"

// The registry's storage: loading it at start, and the flush thread that writes it whenever a record's
// saved fields change, so the GUI thread never waits for the disk.

#include "NvComputer.h"

#include <QMutexLocker>
#include <QReadLocker>
#include <QSettings>
#include <QtDebug>

#include <algorithm>
#include <exception>

namespace {

const char* const kHostsKey = "hosts";
const char* const kHostsBackupKey = "hostsbackup";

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

void ComputerManager::loadRegistry()
{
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
}

void ComputerManager::startFlushThread()
{
    m_FlushThread = new DelayedFlushThread(this);
    m_FlushThread->start(QThread::InheritPriority);
}

void ComputerManager::stopFlushThread()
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
