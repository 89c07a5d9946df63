// The log sink driven through the three libraries' own logging calls. Each case runs in a child process
// of its own because the quiet flag and the size total are process-wide and never reset.

#include "ChildProcess.h"
#include <base/DisplayLossGuard.h>
#include <base/LogSink.h>

#include <QtDebug>

#include <SDL.h>

extern "C" {
#include <libavutil/log.h>
}

#include <fcntl.h>

#include <QRegularExpression>

#include <atomic>

// Last: Xlib defines macros (None, Bool, Status) that Qt's headers must not see.
#ifdef VANTORELL_HAVE_XLIB
#include <X11/Xlib.h>
#endif

using namespace testing_child;

namespace {

// Every line begins with this hh:mm:ss time, so the tests match it as a pattern rather than
// comparing exact text.
const std::string kStamp = R"(\d\d:\d\d:\d\d)";

// Runs body in a child whose sink writes to a file, with every handler installed; returns the log.
std::string logInChild(const std::function<void()>& body)
{
    // The directory is created in the parent before the fork, so the parent can read the same path
    // once the child has exited.
    const std::filesystem::path path = freshDirectory("sink") / "log.txt";
    // If the file cannot be opened, the child returns 3, and the exit-status check below reports
    // that as a failure.
    const Outcome outcome = runInChild([&] {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0) {
            return 3;
        }
        LogSink::attachFile(fd);
        LogSink::start();
        LogSink::installHandlers();
        // Lowers every SDL category to verbose so that each SDL priority reaches the sink instead
        // of being filtered out by SDL first.
        SDL_LogSetAllPriority(SDL_LOG_PRIORITY_VERBOSE);
        body();
        // runInChild leaves through _exit, which runs no destructors or exit handlers, so any
        // lines still queued for the writer must be flushed here or they never reach the file.
        LogSink::drain();
        return 0;
    });
    EXPECT_TRUE(outcome.finished) << "the logging child hung";
    // A crash, a time-out kill or the 3 from a failed open all fail here, yet the file is still
    // read so the caller can show what was written.
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << "status " << outcome.status;
    return readFile(path);
}

// Whole-text match of a pattern; captures go to `captures` when given.
bool fullMatch(const std::string& text, const std::string& pattern, QStringList* captures = nullptr)
{
    // Anchoring makes the whole text match, not just a part of it: the pattern "x" does not match
    // the line "xx".
    const QRegularExpression re(QRegularExpression::anchoredPattern(QString::fromStdString(pattern)));
    const QRegularExpressionMatch match = re.match(QString::fromStdString(text));
    if (captures != nullptr) {
        *captures = match.capturedTexts();
    }
    return match.hasMatch();
}

void expectLinesMatch(const std::string& log, const std::vector<std::string>& patterns)
{
    const std::vector<std::string> lines = splitLines(log);
    // In a void helper, ASSERT returns only from the helper; on a count mismatch it skips the
    // per-line loop, which would otherwise index past the end of lines.
    ASSERT_EQ(lines.size(), patterns.size()) << log;
    for (size_t i = 0; i < patterns.size(); i++) {
        EXPECT_TRUE(fullMatch(lines[i], patterns[i]))
            << "line " << i << ": \"" << lines[i] << "\" does not match " << patterns[i];
    }
}

TEST(LogSink, EachSourceWritesItsLineFormat)
{
    const std::string log = logInChild([] {
        qDebug("debug text");
        qInfo("info text");
        qWarning("warning text");
        qCritical("critical text");
        // The message is not a format for the line: "%1" stays as it is.
        qInfo("%s", "done 100%1 %2");
        SDL_LogVerbose(SDL_LOG_CATEGORY_APPLICATION, "verbose text");
        SDL_LogDebug(SDL_LOG_CATEGORY_AUDIO, "debug text");
        SDL_LogInfo(SDL_LOG_CATEGORY_VIDEO, "info text");
        SDL_LogWarn(SDL_LOG_CATEGORY_INPUT, "warn text");
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "error text");
        SDL_LogCritical(SDL_LOG_CATEGORY_CUSTOM, "critical text");
        av_log(nullptr, AV_LOG_INFO, "ffmpeg text\n");
    });
    // The number in parentheses is the SDL category's enum value: application 0, audio 4, video 5,
    // input 7, custom 19. FFmpeg's own trailing newline gives exactly one line, not a blank one
    // after it.
    expectLinesMatch(log, {
                              kStamp + " - Qt Debug: debug text",
                              kStamp + " - Qt Info: info text",
                              kStamp + " - Qt Warning: warning text",
                              kStamp + " - Qt Critical: critical text",
                              kStamp + " - Qt Info: done 100%1 %2",
                              kStamp + R"( - SDL Verbose \(0\): verbose text)",
                              kStamp + R"( - SDL Debug \(4\): debug text)",
                              kStamp + R"( - SDL Info \(5\): info text)",
                              kStamp + R"( - SDL Warn \(7\): warn text)",
                              kStamp + R"( - SDL Error \(0\): error text)",
                              kStamp + R"( - SDL Critical \(19\): critical text)",
                              kStamp + " - FFmpeg: ffmpeg text",
                          });
}

TEST(LogSink, LaunchKeysAndServiceSecretsAreMaskedWhateverTheSource)
{
    struct Case
    {
        const char* text;
        const char* masked;
    };
    const Case cases[] = {
        {"https://10.0.0.2:47984/"
         "launch?uniqueid=0123456789ABCDEF&appid=1&mode=1920x1080x60&additionalStates=1"
         "&sops=1&rikey=00112233445566778899aabbccddeeff&rikeyid=-2&localAudioPlayMode=0",
         "https://10.0.0.2:47984/"
         "launch?uniqueid=0123456789ABCDEF&appid=1&mode=1920x1080x60&additionalStates=1"
         "&sops=1&rikey=REDACTED&rikeyid=REDACTED&localAudioPlayMode=0"},
        {"resume?rikeyid=1234567&rikey=ffeeddccbbaa99887766554433221100&rikeyid=2147483647",
         "resume?rikeyid=1234567&rikey=REDACTED&rikeyid=REDACTED"},
        {"no keys in here: &appid=5", "no keys in here: &appid=5"},
        {"Cookie: ORVO_DERUZ_SESSION=c2VjcmV0; Path=/; Secure", "Cookie: ORVO_DERUZ_SESSION=REDACTED; Path=/; Secure"},
        {"header X-CSRF-Token: qgw1iJMJHwXDVB3q sent", "header X-CSRF-Token: REDACTED sent"},
        {"{\"x-csrf-token\":\"abc123\"}", "{\"x-csrf-token\":\"REDACTED\"}"},
        {"body {\"email\":\"a@b.c\",\"password\":\"se\\\"nha\",\"remember\":true}",
         "body {\"email\":\"a@b.c\",\"password\":\"REDACTED\",\"remember\":true}"},
        {"answer {\"token\": \"t0k3n\", \"termsVersion\": \"1\"}",
         "answer {\"token\": \"REDACTED\", \"termsVersion\": \"1\"}"},
    };

    for (const Case& c : cases) {
        const std::string log = logInChild([&] {
            // The same text goes through all three sources, each adding one line, so exactly three
            // lines are expected.
            qInfo("%s", c.text);
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "%s", c.text);
            av_log(nullptr, AV_LOG_INFO, "%s\n", c.text);
        });
        const std::vector<std::string> lines = splitLines(log);
        ASSERT_EQ(lines.size(), 3u) << log;
        for (const std::string& line : lines) {
            // Searching for ": " plus the whole masked text also checks that the text around each
            // secret is unchanged.
            EXPECT_NE(line.find(std::string(": ") + c.masked), std::string::npos) << line;
        }
        // These are the raw key values from the first two cases; they must not survive anywhere in
        // the log, not only in the expected spot.
        EXPECT_EQ(log.find("00112233445566778899aabbccddeeff"), std::string::npos);
        EXPECT_EQ(log.find("ffeeddccbbaa99887766554433221100"), std::string::npos);
        EXPECT_EQ(log.find("=-2"), std::string::npos);
    }
}

TEST(LogSink, QuietModeKeepsOnlyErrors)
{
    const std::string log = logInChild([] {
        // Quiet mode is process-wide and cannot be undone, which is why it is set only inside this
        // child.
        LogSink::setQuiet();
        qDebug("dropped");
        qInfo("dropped");
        qWarning("dropped");
        qCritical("kept critical");
        // Walks SDL priorities 1 (verbose) through 6 (critical); only 5 (error) and 6 (critical)
        // are expected to survive.
        for (int priority = SDL_LOG_PRIORITY_VERBOSE; priority < SDL_NUM_LOG_PRIORITIES; priority++) {
            SDL_LogMessage(SDL_LOG_CATEGORY_APPLICATION, static_cast<SDL_LogPriority>(priority),
                           "priority %d", priority);
        }
        av_log(nullptr, AV_LOG_INFO, "dropped\n");
        // FFmpeg warnings are kept while Qt warnings are dropped, so the quiet threshold differs
        // by source.
        av_log(nullptr, AV_LOG_WARNING, "kept warning\n");
        av_log(nullptr, AV_LOG_ERROR, "kept error\n");
    });
    expectLinesMatch(log, {
                              kStamp + " - Qt Critical: kept critical",
                              kStamp + R"( - SDL Error \(0\): priority 5)",
                              kStamp + R"( - SDL Critical \(0\): priority 6)",
                              kStamp + " - FFmpeg: kept warning",
                              kStamp + " - FFmpeg: kept error",
                          });
}

TEST(LogSink, FfmpegLinesFollowItsLevelAndLineEnds)
{
    // av_log reads an AVClass pointer from the first member of a non-null context; the class name
    // and the context's address then show up as "[probe @ 0x...]".
    static const AVClass probeClass = {"probe", av_default_item_name, nullptr, LIBAVUTIL_VERSION_INT};
    const std::string log = logInChild([] {
        struct
        {
            const AVClass* avClass;
        } context{&probeClass};
        // The sink holds this text without a newline until the next call finishes the line, so the
        // two calls yield one line.
        av_log(nullptr, AV_LOG_INFO, "first half, ");
        av_log(nullptr, AV_LOG_INFO, "second half\n");
        // av_log's default level is info, so this verbose message is dropped until the level is
        // raised on the next line.
        av_log(nullptr, AV_LOG_VERBOSE, "above the level\n");
        av_log_set_level(AV_LOG_VERBOSE);
        av_log(nullptr, AV_LOG_VERBOSE, "within the level now\n");
        // AV_LOG_C adds colour bits above the level bits; the line must still be treated as info,
        // and no colour code may appear in the text.
        av_log(&context, AV_LOG_INFO | AV_LOG_C(134), "with a context\n");
    });
    expectLinesMatch(log, {
                              kStamp + " - FFmpeg: first half, second half",
                              kStamp + " - FFmpeg: within the level now",
                              kStamp + R"( - FFmpeg: \[probe @ 0x[0-9a-f]+\] with a context)",
                          });
}

TEST(LogSink, SizeLimitEndsTheLogWithOneNotice)
{
    // 11 MiB from one thread, then from four at once: either way exactly one line crosses the limit.
    // Lines admitted just before it on other threads may still be written after the notice.
    const std::string payload(1000, 'x');
    for (const int threadCount : {1, 4}) {
        SCOPED_TRACE(std::to_string(threadCount) + " threads");
        const std::string log = logInChild([&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < threadCount; t++) {
                threads.emplace_back([&, t] {
                    // With one thread this is 11264 lines; with four, 2816 lines each, so the
                    // total is the same.
                    for (int i = 0; i < 11 * 1024 / threadCount; i++) {
                        qInfo("%d %d %s", t, i, payload.c_str());
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            // Even critical and error lines, which quiet mode would keep, are dropped once the
            // limit has been reached.
            qCritical("after the limit");
            SDL_LogCritical(SDL_LOG_CATEGORY_APPLICATION, "after the limit");
            av_log(nullptr, AV_LOG_ERROR, "after the limit\n");
        });

        const std::string notice = "Log size limit reached!";
        ASSERT_EQ(countOf(log, notice), 1u);
        EXPECT_EQ(log.find("after the limit"), std::string::npos);
        if (threadCount == 1) {
            // With a single thread, nothing else can be in flight, so the notice must be the very
            // last text, with no newline after it.
            EXPECT_EQ(log.substr(log.size() - notice.size()), notice)
                << "something was written after the notice";
        }

        // The rest is whole lines, fewer characters than the limit but within one line of it.
        std::string lines = log;
        // After the notice is removed, only the payload lines should remain.
        lines.erase(lines.find(notice), notice.size());
        // Staying under the limit shows the line that would have crossed it was dropped whole
        // rather than cut.
        EXPECT_LT(static_cast<int64_t>(lines.size()), LogSink::kSizeLimit);
        // Each line is the 1000-character payload plus a short prefix, well under 1100 characters,
        // so the text falls less than one line short of the limit.
        EXPECT_GT(static_cast<int64_t>(lines.size()), LogSink::kSizeLimit - 1100);
        EXPECT_EQ(lines.back(), '\n');
        const std::string wellFormed = kStamp + R"( - Qt Info: \d \d+ x{1000})";
        for (const std::string& line : splitLines(lines)) {
            // This ASSERT stops at the first bad line, and each line is cut to 80 characters so
            // the payload does not flood the output.
            ASSERT_TRUE(fullMatch(line, wellFormed)) << line.substr(0, 80);
        }
    }
}

TEST(LogSink, WriterThreadKeepsOrderAndNeverBlocksTheCaller)
{
    const std::filesystem::path path = freshDirectory("writer") / "log.txt";
    constexpr int kLines = 3000;
    constexpr int kThreadLines = 500;
    // While the stream runs nothing reads the pipe, so it fills up: a sink that wrote on the calling
    // thread would block it there for good.
    const Outcome outcome = runInChild(
        [&] {
            // Nothing reads this pipe until the reader thread starts, so its buffer fills up while
            // the stream is marked active.
            int pipeFds[2];
            if (pipe(pipeFds) != 0) {
                return 3;
            }
            LogSink::attachFile(pipeFds[1]);
            LogSink::start();
            LogSink::installHandlers();

            LogSink::activeStreamCount.store(1);
            std::vector<std::thread> threads;
            for (int t = 1; t <= 3; t++) {
                threads.emplace_back([t] {
                    for (int i = 0; i < kThreadLines; i++) {
                        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "thread %d line %d", t, i);
                    }
                });
            }
            const std::string padding(100, '.');
            for (int i = 0; i < kLines; i++) {
                qInfo("streaming line %d %s", i, padding.c_str());
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            // The stream ends while lines are still queued: later lines must not overtake them.
            LogSink::activeStreamCount.store(0);
            for (int i = 0; i < 100; i++) {
                qInfo("after line %d", i);
            }

            // The reader starts only after every logging call above has returned; if any call had
            // blocked on the full pipe, control never gets here and the time-out kills the child.
            std::thread reader([&] {
                const int out = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
                char buffer[65536];
                ssize_t got;
                while ((got = read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
                    if (write(out, buffer, static_cast<size_t>(got)) != got) {
                        break;
                    }
                }
                close(out);
            });
            // The reader is already running here, so drain can empty the queue into the pipe.
            LogSink::drain();
            for (int i = 100; i < 110; i++) {
                qInfo("after line %d", i);
            }
            // Closing the write end lets the reader's read return 0 once the pipe is empty, ending
            // its loop so the join can return.
            close(pipeFds[1]);
            reader.join();
            return 0;
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(outcome.finished)
        << "a logging thread blocked on the full log stream: it wrote there itself while a stream ran "
           "or while earlier lines were still queued";
    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.status;

    const std::vector<std::string> lines = splitLines(readFile(path));
    // The expected count is 3000 streaming lines, 1500 thread lines and 110 after-lines: 4610 in
    // total.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines + 3 * kThreadLines + 110));
    int nextMain = 0;
    int nextAfter = 0;
    // Thread numbers 1 to 3 are used directly as indices, so slot 0 goes unused.
    int nextOfThread[4] = {0, 0, 0, 0};
    const std::string mainLine = kStamp + R"( - Qt Info: streaming line (\d+) \.{100})";
    const std::string afterLine = kStamp + R"( - Qt Info: after line (\d+))";
    const std::string threadLine = kStamp + R"( - SDL Info \(0\): thread (\d) line (\d+))";
    // Streaming lines must appear in order and all before any after-line, and after-lines must
    // also appear in order. Each thread's lines must keep their own order but may interleave
    // freely with the rest.
    for (const std::string& line : lines) {
        QStringList match;
        if (fullMatch(line, mainLine, &match)) {
            ASSERT_EQ(nextAfter, 0) << "a streaming line came after the stream had ended: " << line;
            ASSERT_EQ(match[1].toInt(), nextMain++) << line;
        } else if (fullMatch(line, afterLine, &match)) {
            ASSERT_EQ(nextMain, kLines) << "a line after the stream overtook queued ones: " << line;
            ASSERT_EQ(match[1].toInt(), nextAfter++) << line;
        } else if (fullMatch(line, threadLine, &match)) {
            const int t = match[1].toInt();
            ASSERT_EQ(match[2].toInt(), nextOfThread[t]++) << line;
        } else {
            FAIL() << "unexpected line: " << line;
        }
    }
}

#ifdef VANTORELL_HAVE_XLIB
// An X protocol error (here an event sent to a window that does not exist, as when a window goes away
// under a request) is logged with what failed, and the program goes on; Xlib alone would exit(1).
TEST(DisplayLossGuard, AProtocolErrorIsLoggedAndSurvived)
{
    // Without a display server to connect to, the case cannot run, so it is skipped rather than
    // failed.
    if (getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X display";
    }
    const std::string log = logInChild([] {
        DisplayLossGuard::install();
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            // Exiting with 4 gives a nonzero status, which logInChild reports as a failure.
            _exit(4);
        }
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.format = 32;
        // SendEvent is X request 25, which the expected log line reports as "request 25.0".
        XSendEvent(display, static_cast<Window>(0x1fffff), False, NoEventMask, &event);
        // XSync waits for the server's reply, so the error arrives and is handled before the
        // display is closed.
        XSync(display, False);
        XCloseDisplay(display);
        // This line gets written only if the process survived the protocol error.
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "still here");
    });
    expectLinesMatch(log, {kStamp + R"( - SDL Warn \(0\): X protocol error, carrying on: BadWindow \(invalid Window )"
                                    R"(parameter\) \(request 25\.0, resource 0x1fffff, serial \d+\))",
                           kStamp + R"( - SDL Info \(0\): still here)"});
}
#endif

} // namespace
