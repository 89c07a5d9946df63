/*
 * Runs a one-shot search for a host. The constructor sends wake packets to each known match on the
 * thread pool and subscribes to state changes. start arms the timeout, adds the name as a new host
 * when nothing matches, and starts polling. The first online match stops polling and the timer and
 * emits computerFound; if the timer fires first, polling stops and errorTimeout is emitted. Once
 * the timer is stopped, later updates are ignored.
 */
#include "ComputerSeeker.h"

#include "ComputerManager.h"
#include "NvComputer.h"

#include <QReadLocker>
#include <QThreadPool>

ComputerSeeker::ComputerSeeker(ComputerManager* manager, const QString& computerName, QObject* parent)
    : QObject(parent), m_ComputerManager(manager), m_ComputerName(computerName),
      m_TimeoutTimer(new QTimer(this))
{
    m_TimeoutTimer->setSingleShot(true);

    // Waking blocks on name lookups and sockets: it runs on the pool. Records outlive the process's
    // pool work unless deleted, and the seeker's host is not deleted while it is being sought.
    for (NvComputer* computer : m_ComputerManager->getComputers()) {
        if (matchComputer(computer)) {
            QThreadPool::globalInstance()->start([computer]() { computer->wake(); });
        }
    }

    connect(m_TimeoutTimer, &QTimer::timeout, this, &ComputerSeeker::onTimeout);
    connect(m_ComputerManager, &ComputerManager::computerStateChanged, this,
            &ComputerSeeker::onComputerUpdated);
}

void ComputerSeeker::start(int timeoutMs)
{
    m_TimeoutTimer->start(timeoutMs);

    bool known = false;
    for (NvComputer* computer : m_ComputerManager->getComputers()) {
        if (matchComputer(computer)) {
            known = true;
            break;
        }
    }
    if (!known) {
        m_ComputerManager->addNewHostManually(m_ComputerName);
    }
    m_ComputerManager->startPolling();
}

void ComputerSeeker::onComputerUpdated(NvComputer* computer)
{
    // Updates that arrive before start, or after a result, meet an inactive timer and are dropped,
    // so computerFound is emitted at most once.
    if (!m_TimeoutTimer->isActive() || !matchComputer(computer) || !isOnline(computer)) {
        return;
    }
    m_ComputerManager->stopPollingAsync();
    m_TimeoutTimer->stop();
    emit computerFound(computer);
}

void ComputerSeeker::onTimeout()
{
    m_TimeoutTimer->stop();
    m_ComputerManager->stopPollingAsync();
    emit errorTimeout();
}

bool ComputerSeeker::matchComputer(NvComputer* computer) const
{
    // Matching ignores case, so "MyPC" finds a host named "mypc".
    const QString query = m_ComputerName.toLower();
    {
        QReadLocker locker(&computer->lock);
        if (query == computer->name.toLower() || query == computer->uuid.toLower()) {
            return true;
        }
    }
    for (const HostEndpoint& endpoint : computer->uniqueEndpoints()) {
        if (query == endpoint.address.toLower() || query == endpoint.toString().toLower()) {
            return true;
        }
    }
    return false;
}

bool ComputerSeeker::isOnline(NvComputer* computer) const
{
    QReadLocker locker(&computer->lock);
    return computer->state == NvComputer::HS_ONLINE;
}
