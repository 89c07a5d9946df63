// Crash reports: the real program crashed through its test switch, and concurrent crashes in a child
// process of the test.

#include "ChildProcess.h"
#include <base/CrashReporter.h>
#include <base/LogSink.h>

#include <fcntl.h>
#include <fstream>
#include <sys/syscall.h>

#include <QRegularExpression>

using namespace testing_child;
namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& pattern)
{
    return QRegularExpression(QString::fromStdString(pattern)).match(QString::fromStdString(text)).hasMatch();
}

std::vector<fs::path> filesMatching(const fs::path& directory, const std::string& pattern)
{
    const QRegularExpression re(QRegularExpression::anchoredPattern(QString::fromStdString(pattern)));
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        if (re.match(QString::fromStdString(entry.path().filename().string())).hasMatch()) {
            found.push_back(entry.path());
        }
    }
    return found;
}

const std::string kReportName = R"(Vantorell-\d+\.dmp)";

// Checks one report: its header names the signal and the backtrace has frames, one of them in the
// program file `binary` (frames name it as the program was started, so only its file name is compared).
void expectReport(const fs::path& report, int signal, const char* signalName, const fs::path& binary)
{
    const std::string text = readFile(report);
    EXPECT_EQ(text.rfind("Vantorell crash report\n", 0), 0u) << text;
    EXPECT_EQ(countOf(text, "Vantorell crash report"), 1u) << text;
    EXPECT_NE(text.find("Signal: " + std::to_string(signal) + " (" + signalName + ")\n"), std::string::npos)
        << text;
    EXPECT_TRUE(contains(text, R"(\nThread: \d+\n)")) << text;

    const size_t begin = text.find("Backtrace:\n");
    const size_t end = text.find("End of report\n");
    ASSERT_NE(begin, std::string::npos) << text;
    ASSERT_NE(end, std::string::npos) << text;
    EXPECT_EQ(end + 14, text.size()) << "report does not end with its closing line";
    const std::vector<std::string> frames = splitLines(text.substr(begin + 11, end - begin - 11));
    EXPECT_GE(frames.size(), 3u) << text;
    bool inBinary = false;
    for (const std::string& frame : frames) {
        EXPECT_TRUE(contains(frame, R"(\[0x[0-9a-f]+\]$)")) << frame;
        inBinary = inBinary || frame.find(binary.filename().string() + "(") != std::string::npos;
    }
    EXPECT_TRUE(inBinary) << "no frame in " << binary.filename() << ":\n" << text;
}

struct BinaryCase
{
    const char* mode;
    int signal;
    const char* signalName;
    bool closeStandardError;  // the log then goes to a Vantorell-*.log file in the log directory
    bool logDirectoryIsAFile; // the report cannot be created
};

TEST(CrashReport, ProgramDiesByItsSignalAndLeavesAReport)
{
    const char* binary = getenv("VANTORELL_BIN");
    ASSERT_NE(binary, nullptr);

    const BinaryCase cases[] = {
        {"segv", SIGSEGV, "SIGSEGV", false, false},
        {"abort", SIGABRT, "SIGABRT", false, false},
        // Reported from the alternate signal stack.
        {"stack", SIGSEGV, "SIGSEGV", false, false},
        {"segv", SIGSEGV, "SIGSEGV", true, false},
        {"abort", SIGABRT, "SIGABRT", false, true},
    };
    for (const BinaryCase& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.closeStandardError ? ", standard error closed" : "") +
                     (c.logDirectoryIsAFile ? ", log directory is a file" : ""));
        const fs::path work = freshDirectory("crash");
        const fs::path logDirectory = c.logDirectoryIsAFile ? work / "stderr.txt" : work;
        const fs::path errorFile = work / "stderr.txt";

        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("TMPDIR", logDirectory.c_str(), 1);
            setenv("VANTORELL_TEST_CRASH", c.mode, 1);
            if (c.closeStandardError) {
                close(STDERR_FILENO);
            } else {
                const int fd = open(errorFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
                dup2(fd, STDERR_FILENO);
                close(fd);
            }
            execl(binary, binary, static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        const Outcome outcome = waitWithTimeout(pid, std::chrono::seconds(120));
        ASSERT_TRUE(outcome.finished) << "the program hung";
        ASSERT_TRUE(WIFSIGNALED(outcome.status)) << "status " << outcome.status;
        EXPECT_EQ(WTERMSIG(outcome.status), c.signal);

        std::string log;
        if (c.closeStandardError) {
            const std::vector<fs::path> logs = filesMatching(work, R"(Vantorell-.*\.log)");
            ASSERT_EQ(logs.size(), 1u);
            log = readFile(logs[0]);
        } else {
            log = readFile(errorFile);
        }
        const std::vector<fs::path> reports = filesMatching(logDirectory, kReportName);

        if (c.logDirectoryIsAFile) {
            EXPECT_TRUE(filesMatching(work, kReportName).empty());
            EXPECT_TRUE(contains(
                log,
                R"(\d\d:\d\d:\d\d - Qt Critical: Unhandled exception! Failed to open dump file: )" +
                    QRegularExpression::escape(QString::fromStdString(logDirectory.string())).toStdString() +
                    R"(/Vantorell-\d+\.dmp with error 20\n)"))
                << log;
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        expectReport(reports[0], c.signal, c.signalName, binary);
        if (std::string(c.mode) == "segv") {
            EXPECT_NE(readFile(reports[0]).find("\nAddress: 0x10\n"), std::string::npos);
        }
        EXPECT_NE(log.find(" - Qt Critical: Unhandled exception! Minidump written to: " +
                           reports[0].string() + "\n"),
                  std::string::npos)
            << log;
    }
}

// The report's name is predictable (the time), so someone who can write to the log directory may
// have put a link there: the report is never written through it, nor over a file already there.
TEST(CrashReport, ReportNeverFollowsAPlantedLink)
{
    const char* binary = getenv("VANTORELL_BIN");
    ASSERT_NE(binary, nullptr);
    const fs::path work = freshDirectory("planted");
    const fs::path victim = work / "victim.txt";
    {
        std::ofstream out(victim);
        out << "keep me";
    }
    const time_t now = time(nullptr);
    for (time_t t = now; t < now + 300; t++) {
        fs::create_symlink(victim, work / ("Vantorell-" + std::to_string(t) + ".dmp"));
    }
    const fs::path errorFile = work / "stderr.txt";
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("TMPDIR", work.c_str(), 1);
        setenv("VANTORELL_TEST_CRASH", "segv", 1);
        const int fd = open(errorFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
        execl(binary, binary, static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const Outcome outcome = waitWithTimeout(pid, std::chrono::seconds(120));
    ASSERT_TRUE(outcome.finished) << "the program hung";
    EXPECT_EQ(readFile(victim), "keep me");
    const std::string log = readFile(errorFile);
    EXPECT_TRUE(contains(log, R"(Unhandled exception! Failed to open dump file: .*/Vantorell-\d+\.dmp with error 17\n)"))
        << log;
}

// Two threads crash, the second while the first is still reporting (a running stream keeps the first
// 500 ms longer in its handler): one report, one log line, and the process dies with the first crash's
// signal.
TEST(CrashReport, SecondCrashingThreadWritesNoSecondReport)
{
    const fs::path work = freshDirectory("concurrent");
    const fs::path logPath = work / "log.txt";
    const fs::path tidPath = work / "first-thread.txt";

    const Outcome outcome = runInChild([&] {
        const int logFd = open(logPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (logFd < 0) {
            return 3;
        }
        LogSink::attachFile(logFd);
        LogSink::start();
        CrashReporter::install(QString::fromStdString(work.string()));
        LogSink::activeStreamCount.store(1);

        static volatile uintptr_t badAddress = 16;
        std::thread first([&] {
            const std::string tid = std::to_string(syscall(SYS_gettid));
            const int fd = open(tidPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            if (write(fd, tid.data(), tid.size()) != static_cast<ssize_t>(tid.size())) {
                _exit(4);
            }
            close(fd);
            *reinterpret_cast<volatile int*>(badAddress) = 1;
        });
        std::thread second([&] {
            // Crash once the first thread's report exists, i.e. while its handler is still at work.
            while (filesMatching(work, kReportName).empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            raise(SIGBUS); // a different signal: the process must still die by the first one
        });
        first.join();
        second.join();
        return 5; // not reached
    });
    ASSERT_TRUE(outcome.finished) << "the crashing child hung";
    ASSERT_TRUE(WIFSIGNALED(outcome.status)) << "status " << outcome.status;
    EXPECT_EQ(WTERMSIG(outcome.status), SIGSEGV);

    const std::vector<fs::path> reports = filesMatching(work, kReportName);
    ASSERT_EQ(reports.size(), 1u);
    expectReport(reports[0], SIGSEGV, "SIGSEGV", fs::read_symlink("/proc/self/exe"));
    EXPECT_NE(readFile(reports[0]).find("\nThread: " + readFile(tidPath) + "\n"), std::string::npos)
        << "the report is not the first crashing thread's";

    const std::string log = readFile(logPath);
    EXPECT_EQ(countOf(log, "Unhandled exception!"), 1u) << log;
    EXPECT_NE(log.find("Unhandled exception! Minidump written to: " + reports[0].string() + "\n"),
              std::string::npos)
        << log;
}

} // namespace
