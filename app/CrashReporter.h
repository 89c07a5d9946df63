#pragma once

#include <QString>

// Stands where the platform's unhandled-exception filter and minidump writer stand on other systems:
// on a fatal signal the first crashing thread writes "Vantorell-<seconds>.dmp" into the log directory
// with the signal, the faulting address and a backtrace, logs where it went, then lets the signal's
// default action run. Main thread, start-up only.
class CrashReporter
{
public:
    static void install(const QString& logDirectory);
};
