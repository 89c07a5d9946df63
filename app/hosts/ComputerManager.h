#pragma once

#include "HostEndpoint.h"

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QThread>
#include <QVariant>
#include <QVector>
#include <QWaitCondition>

#include <atomic>
#include <cstdint>

class CompatFetcher;
class ComputerPollingEntry;
class MdnsBrowser;
class MdnsPendingComputer;
class MdnsServer;
class MdnsService;
class NvComputer;
class NvHTTP;
class StreamingPreferences;

// The client's registry of hosts: loads them, polls them (one PcMonitorThread per host while anyone
// asks for polling), discovers them by mDNS, adds them by address, pairs, quits apps, renames, deletes,
// and writes the registry back from its flush thread. Lives on the GUI thread, where all of its
// operations are called and all of its signals are emitted; network work runs on the global pool.
// Lock order: m_Lock before a record's lock; m_FlushMutex is never held together with m_Lock for write.
class ComputerManager : public QObject
{
    Q_OBJECT

public:
    explicit ComputerManager(StreamingPreferences* preferences, QObject* parent = nullptr);
    ~ComputerManager() override;

    Q_INVOKABLE void startPolling();
    Q_INVOKABLE void stopPollingAsync();
    Q_INVOKABLE void addNewHostManually(const QString& address);
    Q_INVOKABLE QString generatePinString();

    // The records, sorted stably by lower-cased name. They stay valid until deleted through deleteHost.
    QVector<NvComputer*> getComputers() const;
    void pairHost(NvComputer* computer, const QString& pin);
    // Keeps the hosts polled until the quit is confirmed or has failed: success is only known from a
    // poll that shows no running app.
    void quitRunningApp(NvComputer* computer);
    void renameHost(NvComputer* computer, const QString& name);
    void deleteHost(NvComputer* computer);
    // For a record changed in place by its owner's user (app flags): saves it and tells everyone.
    void notifyComputerChanged(NvComputer* computer);

signals:
    void computerStateChanged(NvComputer* computer);
    // Null error text on success.
    void pairingCompleted(NvComputer* computer, const QString& error);
    void computerAddCompleted(const QVariant& success, const QVariant& detectedPortBlocking);
    // A null variant means success.
    void quitAppCompleted(const QVariant& error);

private slots:
    void handleAboutToQuit();
    void handleComputerStateChanged(NvComputer* computer);
    void handleMdnsServiceResolved(MdnsPendingComputer* computer, const QList<QHostAddress>& addresses);

private:
    class DelayedFlushThread;
    friend class DelayedFlushThread;

    void startPollingComputer(NvComputer* computer);
    void handleMdnsServiceAdded(const MdnsService& service);
    void startAddTask(const HostEndpoint& endpoint, const HostEndpoint& ipv6Endpoint, bool mdns,
                      const QString& mdnsHostname);
    // The body of an add task; worker pool.
    void runAddTask(const HostEndpoint& endpoint, const HostEndpoint& ipv6Endpoint, bool mdns,
                    const QString& mdnsHostname);
    // The add task's phases (ComputerManagerDiscovery.cpp), on the worker pool. Each failure is
    // reported to a manual add's caller; a null answer or record means the task ends there.
    void reportAddResult(bool mdns, bool success, bool portBlocking);
    QString fetchNewHostInfo(NvHTTP& http, bool mdns);
    NvComputer* identifyNewHost(NvHTTP& http, const QString& serverInfo, bool mdns);
    // Takes newPc: it becomes the known record, or is merged into the one known already and freed.
    void registerNewHost(NvComputer* newPc, const NvHTTP& http, const HostEndpoint& endpoint,
                         const HostEndpoint& ipv6Endpoint, bool mdns, const QString& mdnsHostname);
    void finishQuit(const QVariant& error);

    // Persistence. saveHost asks for a write when the record differs from its saved copy;
    // flushAndWait writes now and returns once it is on disk (any thread but the flush thread).
    void loadRegistry();
    void startFlushThread();
    // Writes what is still dirty, then joins the flush thread.
    void stopFlushThread();
    void saveHost(NvComputer* computer);
    void flushAndWait();
    void runFlushLoop(QThread* thread);
    void writeRegistry();

    StreamingPreferences* m_Prefs;
    int m_PollingRef = 0; // GUI thread only
    std::atomic<bool> m_AboutToQuit{false};
    std::atomic<int> m_QuitPollingHolds{0}; // polling references held for quits in flight

    mutable QReadWriteLock m_Lock;
    QMap<QString, NvComputer*> m_KnownHosts;               // guarded by m_Lock
    // Deleted records waiting for their queued free on the GUI thread.
    QSet<NvComputer*> m_RetiredHosts; // guarded by m_Lock
    QMap<QString, ComputerPollingEntry*> m_PollingEntries; // guarded by m_Lock
    QSharedPointer<MdnsServer> m_MdnsServer;               // guarded by m_Lock
    MdnsBrowser* m_MdnsBrowser = nullptr;                  // guarded by m_Lock
    QList<MdnsPendingComputer*> m_PendingMdnsComputers;    // guarded by m_Lock

    CompatFetcher* m_CompatFetcher;

    QMutex m_FlushMutex;
    QWaitCondition m_FlushConditionVariable;          // wakes the flush thread
    QWaitCondition m_FlushDone;                       // wakes flushAndWait callers
    bool m_NeedsFlush = false;                        // guarded by m_FlushMutex
    bool m_FlushStopping = false;                     // guarded by m_FlushMutex
    quint64 m_FlushRequested = 0;                     // guarded by m_FlushMutex
    quint64 m_FlushCompleted = 0;                     // guarded by m_FlushMutex
    QMap<QString, NvComputer*> m_LastSerializedHosts; // guarded by m_FlushMutex
    DelayedFlushThread* m_FlushThread = nullptr;
};
