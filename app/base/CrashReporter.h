#pragma once

#include <QString>

// Stands where the platform's unhandled-exception filter and minidump writer stand on other systems:
// on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) the first crashing thread writes a crash
// report "Vantorell-<seconds>.dmp" into the log directory with the signal, the faulting address, the
// thread and a backtrace, logs where it went, then lets the signal's default action run (the process
// dies with that signal, core dump as usual). Main thread, start-up only.
//
// Test switch: when the environment variable VANTORELL_TEST_CRASH is "segv" (a bad write), "abort"
// or "stack" (a stack overflow), install() crashes the process that way right after installing.
// Any other value, or none, does nothing.
class CrashReporter
{
public:
    static void install(const QString& logDirectory);
};
