#pragma once

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <optional>
#include <thread>

// Mirrors the cloud PC's presence block (what the service sees being played) into Discord while a
// stream runs: every 15 s it reads the machine record with the presence store's cookie and sets or
// clears the Discord activity. Its own thread with its own network manager and event loop; start and
// stop from one owning thread (the stream's). A stop is seen within 100 ms of a sleep or of the wait
// for the service, and within 500 ms of a Discord read.
class PresenceReporter
{
public:
    PresenceReporter();
    ~PresenceReporter(); // stops and joins
    PresenceReporter(const PresenceReporter&) = delete;
    PresenceReporter& operator=(const PresenceReporter&) = delete;

    void start();
    void stop();

    // The activity to show for a machine record, or nothing when it must be cleared: the record is of
    // the ready machine of `session`, with a presence observed 0..44 s before `now`.
    static std::optional<QJsonObject> activityFor(const QJsonObject& record, const QString& session,
                                                  qint64 now, const QString& origin);

private:
    void run();
    // Waits `ms` in 100 ms steps; false when stop was asked meanwhile.
    bool sleepUnlessStopped(int ms);

    std::atomic<bool> m_Stop{false};
    std::thread m_Thread; // started and joined by the owning thread
};
