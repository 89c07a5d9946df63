#include "LogSink.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QRunnable>
#include <QThreadPool>

#include <SDL.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

std::atomic<int32_t> LogSink::activeStreamCount{0};

namespace {

std::atomic<int> s_logFd{STDERR_FILENO};
std::atomic<bool> s_quiet{false};
std::atomic<int64_t> s_total{0};
// Lines handed to the writer pool and not yet written. While any are pending, later lines queue behind
// them even after the stream has ended, so the switch back to direct writing cannot reorder the log.
std::atomic<int64_t> s_pending{0};
// Monotonic nanoseconds at start(); read by the crash path too, hence a lock-free atomic.
std::atomic<int64_t> s_clockStartNs{0};

SDL_LogOutputFunction s_previousSdlOutput = nullptr; // main thread only
void* s_previousSdlUserData = nullptr;               // main thread only

std::mutex s_ffmpegPrefixLock;
int s_ffmpegPrintPrefix = 1; // guarded by s_ffmpegPrefixLock

// The pool, the stream mutex and the patterns are never destroyed: other threads and other static
// destructors may still log while the process exits.
QThreadPool* writerPool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        // One thread keeps the queued lines in submission order.
        p->setMaxThreadCount(1);
        return p;
    }();
    return pool;
}

QMutex* logStreamMutex()
{
    static QMutex* mutex = new QMutex();
    return mutex;
}

const QRegularExpression& rikeyPattern()
{
    static const QRegularExpression* re = new QRegularExpression(QStringLiteral("&rikey=\\w+"));
    return *re;
}

const QRegularExpression& rikeyIdPattern()
{
    static const QRegularExpression* re = new QRegularExpression(QStringLiteral("&rikeyid=[\\d-]+"));
    return *re;
}

// Service secrets that could reach a log line through a request or an answer written out whole: the
// session cookie, the CSRF token, and passwords or tokens inside JSON bodies.
const QRegularExpression& sessionCookiePattern()
{
    static const QRegularExpression* re = new QRegularExpression(QStringLiteral("ORVO_DERUZ_SESSION=[^;\\s\"']*"));
    return *re;
}

const QRegularExpression& csrfHeaderPattern()
{
    static const QRegularExpression* re = new QRegularExpression(
        QStringLiteral("(X-CSRF-Token[\"']?\\s*[:=,]\\s*[\"']?)[^\\s\"',;)]+"),
        QRegularExpression::CaseInsensitiveOption);
    return *re;
}

const QRegularExpression& jsonSecretPattern()
{
    static const QRegularExpression* re = new QRegularExpression(
        QStringLiteral("(\"(?:password|token|csrf|cookie)\"\\s*:\\s*)\"(?:[^\"\\\\]|\\\\.)*\""),
        QRegularExpression::CaseInsensitiveOption);
    return *re;
}

int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Elapsed time as a time of day. It wraps after 24 hours rather than turning into an invalid time.
void formatTimeStamp(char out[8])
{
    const int64_t elapsedSeconds =
        (monotonicNs() - s_clockStartNs.load(std::memory_order_relaxed)) / 1000000000;
    const int64_t secondsOfDay = (elapsedSeconds < 0 ? 0 : elapsedSeconds) % 86400;
    const int fields[3] = {static_cast<int>(secondsOfDay / 3600), static_cast<int>(secondsOfDay / 60 % 60),
                           static_cast<int>(secondsOfDay % 60)};
    for (int i = 0; i < 3; i++) {
        out[i * 3] = static_cast<char>('0' + fields[i] / 10);
        out[i * 3 + 1] = static_cast<char>('0' + fields[i] % 10);
        if (i < 2) {
            out[i * 3 + 2] = ':';
        }
    }
}

void writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // Logging reports no failures; the line is lost.
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

// Writing straight to the descriptor leaves nothing buffered, so every line is flushed as it is written.
void writeLine(const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    QMutexLocker locker(logStreamMutex());
    writeAll(s_logFd.load(), bytes.constData(), static_cast<size_t>(bytes.size()));
}

// One queued line; runs on the writer pool's single thread and deletes itself afterwards.
class LoggerTask : public QRunnable
{
public:
    explicit LoggerTask(QString line) : m_Line(std::move(line)) { setAutoDelete(true); }

    void run() override
    {
        writeLine(m_Line);
        s_pending.fetch_sub(1);
    }

private:
    const QString m_Line;
};

void qtMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    const char* typeName = "Unknown";
    switch (type) {
    case QtDebugMsg:
        typeName = "Debug";
        break;
    case QtWarningMsg:
        typeName = "Warning";
        break;
    case QtCriticalMsg:
        typeName = "Critical";
        break;
    case QtFatalMsg:
        typeName = "Fatal";
        break;
    case QtInfoMsg:
        typeName = "Info";
        break;
    }
    if (s_quiet.load() && (type == QtDebugMsg || type == QtWarningMsg || type == QtInfoMsg)) {
        return;
    }
    LogSink::write(
        QStringLiteral("%1 - Qt %2: %3\n").arg(LogSink::timeStamp(), QLatin1String(typeName), message));
}

void SDLCALL sdlLogOutput(void*, int category, SDL_LogPriority priority, const char* message)
{
    if (s_quiet.load() && priority >= SDL_LOG_PRIORITY_VERBOSE && priority <= SDL_LOG_PRIORITY_WARN) {
        return;
    }
    const char* priorityName;
    switch (priority) {
    case SDL_LOG_PRIORITY_VERBOSE:
        priorityName = "Verbose";
        break;
    case SDL_LOG_PRIORITY_DEBUG:
        priorityName = "Debug";
        break;
    case SDL_LOG_PRIORITY_INFO:
        priorityName = "Info";
        break;
    case SDL_LOG_PRIORITY_WARN:
        priorityName = "Warn";
        break;
    case SDL_LOG_PRIORITY_ERROR:
        priorityName = "Error";
        break;
    case SDL_LOG_PRIORITY_CRITICAL:
        priorityName = "Critical";
        break;
    default:
        priorityName = "Unknown";
        break;
    }
    LogSink::write(QStringLiteral("%1 - SDL %2 (%3): %4\n")
                       .arg(LogSink::timeStamp(), QLatin1String(priorityName), QString::number(category),
                            QString::fromUtf8(message)));
}

void ffmpegLogCallback(void* context, int level, const char* format, va_list args)
{
    level &= 0xff;
    if (level > av_log_get_level()) {
        return;
    }
    if (s_quiet.load() && level > AV_LOG_WARNING) {
        return;
    }

    char formatted[1024];
    bool startsLine;
    {
        // FFmpeg's own callback also serialises this: the prefix state belongs to the whole process.
        std::lock_guard<std::mutex> lock(s_ffmpegPrefixLock);
        startsLine = s_ffmpegPrintPrefix != 0;
        av_log_format_line(context, level, format, args, formatted, sizeof(formatted), &s_ffmpegPrintPrefix);
    }

    const QString text = QString::fromUtf8(formatted);
    if (startsLine) {
        LogSink::write(QStringLiteral("%1 - FFmpeg: %2").arg(LogSink::timeStamp(), text));
    } else {
        LogSink::write(text);
    }
}

} // namespace

void LogSink::attachFile(int fd)
{
    s_logFd.store(fd);
}

void LogSink::start()
{
    writerPool()->setMaxThreadCount(1);
    s_clockStartNs.store(monotonicNs());
}

void LogSink::installHandlers()
{
    SDL_LogGetOutputFunction(&s_previousSdlOutput, &s_previousSdlUserData);
    SDL_LogSetOutputFunction(sdlLogOutput, nullptr);
    qInstallMessageHandler(qtMessageHandler);
    av_log_set_callback(ffmpegLogCallback);
}

void LogSink::restoreHandlers()
{
    SDL_LogSetOutputFunction(s_previousSdlOutput, s_previousSdlUserData);
    qInstallMessageHandler(nullptr);
    av_log_set_callback(av_log_default_callback);
}

void LogSink::setQuiet()
{
    s_quiet.store(true);
}

void LogSink::drain()
{
    writerPool()->waitForDone(-1);
}

QString LogSink::timeStamp()
{
    char stamp[8];
    formatTimeStamp(stamp);
    return QString::fromLatin1(stamp, sizeof(stamp));
}

void LogSink::write(const QString& input)
{
    QString line = input;
    if (line.contains(QLatin1String("&rikey"))) {
        line.replace(rikeyPattern(), QStringLiteral("&rikey=REDACTED"));
        line.replace(rikeyIdPattern(), QStringLiteral("&rikeyid=REDACTED"));
    }
    if (line.contains(QLatin1String("ORVO_DERUZ_SESSION"))) {
        line.replace(sessionCookiePattern(), QStringLiteral("ORVO_DERUZ_SESSION=REDACTED"));
    }
    if (line.contains(QLatin1String("csrf"), Qt::CaseInsensitive)) {
        line.replace(csrfHeaderPattern(), QStringLiteral("\\1REDACTED"));
    }
    if (line.contains(QLatin1Char('"'))) {
        line.replace(jsonSecretPattern(), QStringLiteral("\\1\"REDACTED\""));
    }

    // One atomic add decides for every thread at once, so exactly one line crosses the limit.
    const int64_t length = line.size();
    const int64_t previousTotal = s_total.fetch_add(length);
    if (previousTotal >= kSizeLimit) {
        return;
    }
    if (previousTotal + length >= kSizeLimit) {
        line = QStringLiteral("Log size limit reached!");
    }

    if (activeStreamCount.load() != 0 || s_pending.load() != 0) {
        s_pending.fetch_add(1);
        writerPool()->start(new LoggerTask(std::move(line)));
    } else {
        writeLine(line);
    }
}

void LogSink::writeCriticalFromSignalHandler(const char* const* parts, size_t count)
{
    // Static rather than on the (alternate) signal stack; only the one crashing thread that acts gets
    // here.
    static char line[8192];
    size_t length = 0;
    auto append = [&](const char* text, size_t size) {
        size = size < sizeof(line) - 1 - length ? size : sizeof(line) - 1 - length;
        memcpy(line + length, text, size);
        length += size;
    };

    char stamp[8];
    formatTimeStamp(stamp);
    append(stamp, sizeof(stamp));
    static const char kPrefix[] = " - Qt Critical: ";
    append(kPrefix, sizeof(kPrefix) - 1);
    for (size_t i = 0; i < count; i++) {
        append(parts[i], strlen(parts[i]));
    }
    append("\n", 1);

    // Bytes stand in for UTF-16 code units here; they differ only for a non-ASCII log directory.
    const int64_t previousTotal = s_total.fetch_add(static_cast<int64_t>(length));
    if (previousTotal >= kSizeLimit) {
        return;
    }
    if (previousTotal + static_cast<int64_t>(length) >= kSizeLimit) {
        static const char kLimit[] = "Log size limit reached!";
        writeAll(s_logFd.load(), kLimit, sizeof(kLimit) - 1);
        return;
    }
    writeAll(s_logFd.load(), line, length);
}
