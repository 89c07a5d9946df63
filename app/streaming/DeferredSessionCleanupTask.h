#pragma once

#include <QRunnable>

class Session;

// What happens after a session's event loop: stops the connection, quits the app on the host when
// the stream ended cleanly and the user asked for it, and finally hands the session slot to the next
// session. Runs on the global thread pool; its destruction (also on the pool) ends the session's use
// of the slot and lets the owner delete the session.
class DeferredSessionCleanupTask : public QRunnable
{
public:
    explicit DeferredSessionCleanupTask(Session* session);
    ~DeferredSessionCleanupTask() override;

    void run() override;

private:
    Session* m_Session;
};
