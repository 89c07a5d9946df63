#pragma once

#include <QList>

class PcMonitorThread;

// The polling threads of one host: the active one (or none) and those told to stop that have not
// finished yet. GUI thread only, under the computer manager's write lock.
class ComputerPollingEntry
{
public:
    ComputerPollingEntry() = default;
    // Interrupts every thread and waits for each without limit: the record they poll may be freed next.
    ~ComputerPollingEntry();
    ComputerPollingEntry(const ComputerPollingEntry&) = delete;
    ComputerPollingEntry& operator=(const ComputerPollingEntry&) = delete;

    bool isActive() const { return m_ActiveThread != nullptr; }
    void setActiveThread(PcMonitorThread* thread);
    // Asks the active thread to stop and moves it to the stopping list; does not wait.
    void interrupt();
    // Deletes the stopping threads that have finished.
    void cleanInactiveThreads();
    // Interrupts every thread and waits for each to finish; afterwards the entry has no thread.
    void stopAndWait();

private:
    PcMonitorThread* m_ActiveThread = nullptr;
    QList<PcMonitorThread*> m_StoppingThreads;
};
