#include "StreamPresence.h"

#include "PresenceReporter.h"

#include <QThreadPool>

#include <memory>

namespace StreamPresence {

namespace {
// Owned by the stream thread between start and stop.
std::unique_ptr<PresenceReporter> s_Reporter;
} // namespace

void start(bool enabled)
{
    if (!enabled || s_Reporter) {
        return;
    }
    s_Reporter = std::make_unique<PresenceReporter>();
    s_Reporter->start();
}

void stop()
{
    if (!s_Reporter) {
        return;
    }
    PresenceReporter* reporter = s_Reporter.release();
    QThreadPool::globalInstance()->start([reporter]() { delete reporter; });
}

} // namespace StreamPresence
