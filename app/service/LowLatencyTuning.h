#pragma once

#include <QString>

// The machine's adjustments for the length of a stream: a higher scheduling priority where the process
// may raise it, and power-profiles-daemon's "performance" profile while the per-user switch "powerPlan"
// is on. The profile is a hold on the daemon: it ends with the release here, and the daemon drops it by
// itself when the process dies, so an abnormal end restores it too and a second stream process never
// undoes a hold it did not take. Power throttling and Wi-Fi scanning have no counterpart here and are
// reported unchanged / not used. Any thread (the session's); the state is guarded by one mutex.
class LowLatencyTuning
{
public:
    struct Report
    {
        QString priority;        // "raised" or "unchanged"
        QString powerThrottling; // "unchanged" here
        QString wifi;            // "not used" here
        QString powerPlan;       // "high performance" or "unchanged"
    };

    // Once until restored; a second call does nothing and answers an empty report.
    static Report apply();
    static void restore();
    static bool applied();
};
