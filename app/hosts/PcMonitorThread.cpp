#include "PcMonitorThread.h"

#include "HostEndpoint.h"
#include "NvComputer.h"
#include "NvHTTP.h"

#include <QNetworkAccessManager>
#include <QReadLocker>
#include <QWriteLocker>
#include <QtDebug>

#include <exception>

namespace {
constexpr int kPollIntervalMs = 3000;
constexpr int kSleepStepMs = 100;
// The app list is fetched again after this many polls (about half a minute).
constexpr int kAppListRefreshLoops = 10;
} // namespace

PcMonitorThread::PcMonitorThread(NvComputer* computer) : m_Computer(computer) {}

bool PcMonitorThread::tryPollComputer(QNetworkAccessManager* nam, const HostEndpoint& endpoint, bool& changed)
{
    QSslCertificate pinned;
    bool realId = true;
    QString uuid;
    QString name;
    {
        QReadLocker locker(&m_Computer->lock);
        pinned = m_Computer->serverCertificate;
        realId = !m_Computer->isNvidiaSoftware;
        uuid = m_Computer->uuid;
        name = m_Computer->name;
    }

    try {
        NvHTTP http(endpoint, 0, pinned, realId, nam);
        const QString serverInfo = http.getServerInfo(NvHTTP::NVLL_NONE, true);
        NvComputer polled(http, serverInfo);
        if (polled.uuid != uuid) {
            qInfo() << "Found unexpected PC" << polled.name << "looking for" << name;
            return false;
        }
        changed |= m_Computer->mergeFrom(polled);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool PcMonitorThread::updateAppList(QNetworkAccessManager* nam, bool& changed)
{
    try {
        NvHTTP http(m_Computer, nam);
        const QVector<NvApp> apps = http.getAppList();
        if (apps.isEmpty()) {
            return false;
        }
        QWriteLocker locker(&m_Computer->lock);
        changed |= m_Computer->mergeApps(apps);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void PcMonitorThread::run()
{
    // Polling is background work: it yields to everything else the machine does. (Qt 6.4 has no
    // energy-saving service level to ask for as well.)
    setPriority(QThread::LowPriority);
    QNetworkAccessManager nam;

    int loopsSinceAppFetch = kAppListRefreshLoops;
    while (!isInterruptionRequested()) {
        bool changed = false;
        NvComputer::HostState previousState;
        {
            QReadLocker locker(&m_Computer->lock);
            previousState = m_Computer->state;
        }

        // A host that was online gets a second pass before it is given up: one lost answer is no reason
        // to call it offline.
        const int passes = previousState == NvComputer::HS_ONLINE ? 2 : 1;
        bool online = false;
        for (int pass = 0; pass < passes && !online && !isInterruptionRequested(); pass++) {
            for (const HostEndpoint& endpoint : m_Computer->uniqueEndpoints()) {
                if (isInterruptionRequested()) {
                    break;
                }
                if (tryPollComputer(&nam, endpoint, changed)) {
                    if (previousState != NvComputer::HS_ONLINE) {
                        QReadLocker locker(&m_Computer->lock);
                        qInfo() << m_Computer->name << "is now online at"
                                << m_Computer->activeEndpoint.toString();
                    }
                    online = true;
                    break;
                }
            }
        }
        if (isInterruptionRequested()) {
            break;
        }

        if (!online) {
            QWriteLocker locker(&m_Computer->lock);
            if (m_Computer->state != NvComputer::HS_OFFLINE) {
                qInfo() << m_Computer->name << "is now offline";
                m_Computer->state = NvComputer::HS_OFFLINE;
                changed = true;
            }
        }

        loopsSinceAppFetch++;
        bool fetchApps = false;
        {
            QReadLocker locker(&m_Computer->lock);
            fetchApps = m_Computer->state == NvComputer::HS_ONLINE &&
                        m_Computer->pairingState == NvComputer::PS_PAIRED &&
                        (m_Computer->apps.isEmpty() || loopsSinceAppFetch >= kAppListRefreshLoops);
        }
        if (fetchApps) {
            // Announce the new state before the (slower) app request, so a waiting seeker is not held up.
            if (changed) {
                emit computerStateChanged(m_Computer);
                changed = false;
            }
            if (updateAppList(&nam, changed)) {
                loopsSinceAppFetch = 0;
                // Even an unchanged list is news: it is now known to be current.
                changed = true;
            }
        }

        if (changed) {
            emit computerStateChanged(m_Computer);
        }

        for (int slept = 0; slept < kPollIntervalMs && !isInterruptionRequested(); slept += kSleepStepMs) {
            msleep(kSleepStepMs);
        }
    }
}
