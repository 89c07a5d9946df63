#pragma once

#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>

// The one sink for Qt, SDL and FFmpeg log messages. Every function may be called from any thread
// unless it says otherwise.
class LogSink
{
public:
    // Total characters (UTF-16 code units) the sink accepts per process; the line that reaches it is
    // replaced by "Log size limit reached!" and everything after is dropped.
    static constexpr int64_t kSizeLimit = 10485760;

    // Main thread, start-up only: write to this already-open file descriptor instead of standard error.
    static void attachFile(int fd);
    // Main thread, start-up only: limit the writer pool to one thread and start the log clock.
    static void start();
    // Main thread: install (in this order) the SDL output function, the Qt message handler and the
    // FFmpeg callback, remembering SDL's previous output function.
    static void installHandlers();
    // Main thread, shut-down: put SDL's previous output function back, remove the Qt handler and
    // restore FFmpeg's default callback.
    static void restoreHandlers();
    // Drops debug/info/warning lines from then on (used by `list`). Never cleared.
    static void setQuiet();
    // Waits without limit until the writer thread has written every queued line.
    static void drain();

    // Formats nothing: takes one finished line, masks launch keys, enforces the size limit and writes
    // it (on the writer thread while a stream runs).
    static void write(const QString& line);

    // "hh:mm:ss" since start().
    static QString timeStamp();

    // Async-signal-safe, for the crash reporter only: logs one critical line made of the given parts
    // (plain bytes, joined as they are) straight to the log stream. It honours the size limit but
    // bypasses the writer thread and the stream mutex, whose owner may be the thread that crashed.
    static void writeCriticalFromSignalHandler(const char* const* parts, size_t count);

    // Streams whose event loop is running; owned by the session, read by the sink to decide whether
    // writing moves to the writer thread.
    static std::atomic<int32_t> activeStreamCount;
};
