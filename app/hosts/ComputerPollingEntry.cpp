/*
 * Keeps one host's polling threads: interrupting moves the active thread to a stopping list, each
 * change deletes finished ones, and stopAndWait or destruction joins the rest.
 */
#include "ComputerPollingEntry.h"

#include "PcMonitorThread.h"

ComputerPollingEntry::~ComputerPollingEntry()
{
    stopAndWait();
}

void ComputerPollingEntry::stopAndWait()
{
    interrupt();
    // Every stop request goes out before any wait, so the threads wind down together rather than
    // one after another.
    for (PcMonitorThread* thread : m_StoppingThreads) {
        thread->requestInterruption();
    }
    for (PcMonitorThread* thread : m_StoppingThreads) {
        thread->wait();
        delete thread;
    }
    m_StoppingThreads.clear();
}

void ComputerPollingEntry::setActiveThread(PcMonitorThread* thread)
{
    cleanInactiveThreads();
    m_ActiveThread = thread;
}

void ComputerPollingEntry::interrupt()
{
    cleanInactiveThreads();
    if (m_ActiveThread != nullptr) {
        m_ActiveThread->requestInterruption();
        m_StoppingThreads.append(m_ActiveThread);
        m_ActiveThread = nullptr;
    }
}

void ComputerPollingEntry::cleanInactiveThreads()
{
    // Walks backwards so takeAt does not shift entries still to be checked.
    for (qsizetype i = m_StoppingThreads.size() - 1; i >= 0; i--) {
        if (m_StoppingThreads[i]->isFinished()) {
            delete m_StoppingThreads.takeAt(i);
        }
    }
}
