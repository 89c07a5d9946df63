// Crash reports on POSIX systems: a signal handler for the fatal signals that writes a small text report
// next to the logs. Everything the handler calls is async-signal-safe (open, write, close, time,
// clock_gettime, nanosleep, sigaction, raise), except backtrace() and backtrace_symbols_fd(), which are
// safe once libgcc's unwinder is loaded; install() loads it.

#include "CrashReporter.h"
#include "LogSink.h"

#include <QDir>
#include <QFile>
#include <QtDebug>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAlternateStackSize = 256 * 1024;
constexpr int kMaxFrames = 128;

std::atomic_flag s_crashed = ATOMIC_FLAG_INIT;

// Fixed at install(); the handler only reads them. The handler's own buffers are static too, since only
// the first crashing thread ever uses them and the alternate stack is small.
char s_directory[4096];
size_t s_directoryLength = 0;
char s_dumpPath[sizeof(s_directory) + 64];
void* s_frames[kMaxFrames];

// A small append-only text buffer that never allocates.
class Text
{
public:
    void append(const char* text)
    {
        while (*text != '\0' && m_Length < sizeof(m_Buffer) - 1) {
            m_Buffer[m_Length++] = *text++;
        }
        m_Buffer[m_Length] = '\0';
    }

    void appendDecimal(int64_t value)
    {
        char digits[24];
        size_t count = 0;
        uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) {
            digits[count++] = '-';
        }
        char reversed[24];
        for (size_t i = 0; i < count; i++) {
            reversed[i] = digits[count - 1 - i];
        }
        reversed[count] = '\0';
        append(reversed);
    }

    void appendHex(uintptr_t value)
    {
        static const char kDigits[] = "0123456789abcdef";
        char text[2 + sizeof(value) * 2 + 1] = "0x";
        size_t length = 2;
        bool started = false;
        for (int shift = static_cast<int>(sizeof(value) * 8) - 4; shift >= 0; shift -= 4) {
            const unsigned digit = (value >> shift) & 0xf;
            if (digit != 0 || started || shift == 0) {
                text[length++] = kDigits[digit];
                started = true;
            }
        }
        text[length] = '\0';
        append(text);
    }

    const char* data() const { return m_Buffer; }
    size_t size() const { return m_Length; }

private:
    char m_Buffer[512] = {};
    size_t m_Length = 0;
};

const char* signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "unknown";
    }
}

// Returns false with errno set by the failing write.
bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool writeReport(int fd, int signal, const siginfo_t* info, time_t now)
{
    Text header;
    header.append("Vantorell crash report\nSignal: ");
    header.appendDecimal(signal);
    header.append(" (");
    header.append(signalName(signal));
    header.append(")\nCode: ");
    header.appendDecimal(info != nullptr ? info->si_code : 0);
    header.append("\nAddress: ");
    header.appendHex(info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
    header.append("\nProcess: ");
    header.appendDecimal(getpid());
    header.append("\nThread: ");
    header.appendDecimal(syscall(SYS_gettid));
    header.append("\nTime: ");
    header.appendDecimal(now);
    header.append("\nBacktrace:\n");
    if (!writeAll(fd, header.data(), header.size())) {
        return false;
    }

    // The frames include this handler and the signal trampoline; the crashing frame follows them.
    const int frameCount = backtrace(s_frames, kMaxFrames);
    backtrace_symbols_fd(s_frames, frameCount, fd);
    return writeAll(fd, "End of report\n", 14);
}

void logCritical(const char* first, const char* second = "", const char* third = "", const char* fourth = "")
{
    const char* parts[] = {first, second, third, fourth};
    LogSink::writeCriticalFromSignalHandler(parts, 4);
}

void crashHandler(int signal, siginfo_t* info, void*)
{
    if (s_crashed.test_and_set()) {
        // Another thread is writing the one report and will take the process down.
        for (;;) {
            pause();
        }
    }

    const time_t now = time(nullptr);
    Text name;
    name.append("/Vantorell-");
    name.appendDecimal(now);
    name.append(".dmp");
    memcpy(s_dumpPath, s_directory, s_directoryLength);
    memcpy(s_dumpPath + s_directoryLength, name.data(), name.size() + 1);

    // The name is predictable: never write through a link or over a file someone put there first.
    const int fd = open(s_dumpPath, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        Text error;
        error.appendDecimal(errno);
        logCritical("Unhandled exception! Failed to open dump file: ", s_dumpPath, " with error ",
                    error.data());
    } else {
        if (writeReport(fd, signal, info, now)) {
            logCritical("Unhandled exception! Minidump written to: ", s_dumpPath);
        } else {
            Text error;
            error.appendDecimal(errno);
            logCritical("Unhandled exception! Failed to write dump: ", error.data());
        }
        close(fd);
    }

    // Give the log writer time to write what the stream queued before the crash.
    if (LogSink::activeStreamCount.load() != 0) {
        timespec remaining = {0, 500 * 1000 * 1000};
        while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
        }
    }

    // The signal stays blocked until the handler returns; then the default action ends the process with
    // the same signal (and a core dump where enabled). A fault would also recur on return, but a signal
    // sent by raise() or kill() would not, so raise it explicitly.
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    raise(signal);
}

// Signal handlers run on the faulting thread's stack, which is exhausted after a stack overflow. The
// main thread gets a stack of its own for them (other threads keep whatever their creator gave them).
void setUpAlternateStack()
{
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAlternateStackSize / 4) {
        return; // A large enough one exists already (some runtimes install their own).
    }
    void* memory =
        mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        qWarning() << "Crash reports: no alternate signal stack:" << strerror(errno);
        return;
    }
    stack_t stack = {};
    stack.ss_sp = memory;
    stack.ss_size = kAlternateStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        qWarning() << "Crash reports: sigaltstack failed:" << strerror(errno);
        munmap(memory, kAlternateStackSize);
    }
}

// Test switch (see CrashReporter.h). The functions stay out of line so they show up in the backtrace.
volatile uintptr_t s_badAddress = 16;
volatile bool s_stopRecursion = false;

[[gnu::noinline]] void crashByBadWrite()
{
    *reinterpret_cast<volatile int*>(s_badAddress) = 1;
}

[[gnu::noinline]] int crashByStackOverflow(volatile char* previous)
{
    volatile char frame[16384];
    frame[0] = static_cast<char>(previous != nullptr ? previous[0] + 1 : 0);
    if (s_stopRecursion) {
        return frame[0];
    }
    return crashByStackOverflow(frame) + frame[0];
}

void crashForTestIfAsked()
{
    const QByteArray mode = qgetenv("VANTORELL_TEST_CRASH");
    if (mode == "segv") {
        crashByBadWrite();
    } else if (mode == "abort") {
        abort();
    } else if (mode == "stack") {
        // Bound the overflow even when the stack size is unlimited.
        rlimit limit = {};
        if (getrlimit(RLIMIT_STACK, &limit) == 0 &&
            (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (8u << 20))) {
            limit.rlim_cur = 8u << 20;
            setrlimit(RLIMIT_STACK, &limit);
        }
        crashByStackOverflow(nullptr);
    }
}

} // namespace

void CrashReporter::install(const QString& logDirectory)
{
    // Relative or empty directories resolve against the working directory now, as the log file's did.
    const QByteArray directory = QFile::encodeName(QDir(logDirectory).absolutePath());
    if (static_cast<size_t>(directory.size()) >= sizeof(s_directory)) {
        qWarning() << "Crash reports: log directory path too long:" << logDirectory;
    }
    s_directoryLength = std::min(static_cast<size_t>(directory.size()), sizeof(s_directory) - 1);
    memcpy(s_directory, directory.constData(), s_directoryLength);

    // backtrace() loads libgcc's unwinder on first use, which allocates; do that now rather than in the
    // handler.
    void* frames[2];
    backtrace(frames, 2);

    setUpAlternateStack();

    struct sigaction action = {};
    action.sa_sigaction = crashHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // A second fault inside the handler is then fatal at once instead of re-entering it.
    for (int signal : kFatalSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    for (int signal : kFatalSignals) {
        if (sigaction(signal, &action, nullptr) != 0) {
            qWarning() << "Crash reports: sigaction failed for signal" << signal << ":" << strerror(errno);
        }
    }

    crashForTestIfAsked();
}
