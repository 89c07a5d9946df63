#pragma once

#include "HostEndpoint.h"

#include <QThread>

class NvComputer;
class QNetworkAccessManager;

// Keeps one host record fresh: every 3 seconds it asks each of the host's endpoints for its server
// information until one answers, and now and then fetches its app list. Runs on its own thread;
// start, requestInterruption and wait from the GUI thread. Reports through `computerStateChanged`,
// which the manager receives queued.
class PcMonitorThread : public QThread
{
    Q_OBJECT

public:
    explicit PcMonitorThread(NvComputer* computer);

signals:
    // Also emitted after every successful app-list fetch, changed or not: whoever waits for the
    // host's current apps learns that the list it holds is fresh.
    void computerStateChanged(NvComputer* computer);

protected:
    void run() override;

private:
    bool tryPollComputer(QNetworkAccessManager* nam, const HostEndpoint& endpoint, bool& changed);
    bool updateAppList(QNetworkAccessManager* nam, bool& changed);

    NvComputer* m_Computer;
};
