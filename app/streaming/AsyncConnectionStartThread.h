#pragma once

#include <QThread>

class Session;

// The thread a session's launch runs on ("Async Conn Start"): it waits for the session slot,
// launches or resumes the app on the host and starts the protocol core, so the GUI thread never
// blocks on either. Started and deleted on the GUI thread.
class AsyncConnectionStartThread : public QThread
{
    Q_OBJECT

public:
    explicit AsyncConnectionStartThread(Session* session) : m_Session(session) {}

protected:
    void run() override;

private:
    Session* m_Session;
};
