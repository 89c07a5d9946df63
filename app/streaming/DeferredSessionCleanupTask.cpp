/*
 * Runs a session's teardown on the global thread pool. run stops the connection, may ask the host
 * to quit the app, and may queue program exit. autoDelete destroys the task right after run on the
 * same pool thread. The destructor releases the session's claims on currentSession and the slot,
 * then signals that the session may be deleted.
 */
#include "DeferredSessionCleanupTask.h"

#include "Session.h"

#include <hosts/NvHTTP.h>
#include <preferences/StreamingPreferences.h>

#include <QCoreApplication>
#include <QMetaObject>

DeferredSessionCleanupTask::DeferredSessionCleanupTask(Session* session) : m_Session(session)
{
    setAutoDelete(true);
}

DeferredSessionCleanupTask::~DeferredSessionCleanupTask()
{
    Session* expected = m_Session;
    // Cleared only while it still points at this session, so a newer current session stays in
    // place.
    Session::currentSession.compare_exchange_strong(expected, nullptr);
    // exchange(false) lets the slot be released at most once for this session.
    if (m_Session->m_HoldsSlot.exchange(false)) {
        Session::sessionSlot.release();
    }
    emit m_Session->readyForDeletion();
}

void DeferredSessionCleanupTask::run()
{
    Session* session = m_Session;
    const int portTestResult = session->m_PortTestResult.load();
    if (!session->m_AbnormalEnd.load() && session->m_Preferences->quitAppAfter()) {
        emit session->quitStarting();
        // When quitting, the connection stops before the host quit request, and the finished
        // signal follows both.
        stopStreamConnection();
        try {
            NvHTTP http(session->m_Computer);
            http.quitApp();
        } catch (const GfeHttpResponseException&) {
            // The stream is over either way; the host keeps the app running.
        } catch (const QtNetworkReplyException&) {
        }
        emit session->sessionFinished(portTestResult);
    } else {
        // Without a host quit, the finished signal goes out before the connection is stopped.
        emit session->sessionFinished(portTestResult);
        stopStreamConnection();
    }

    if (session->m_ExitAfterSession.load()) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
    }
}
