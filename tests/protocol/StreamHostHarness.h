// Runs the simulated host's streaming side (tools/hostsim/streamhost.py) and the stream driver as child
// processes, and reads the host's JSON event log. Used from the test's main thread only.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The process environment, copied entry by entry into each child's environment by Child's
// constructor.
extern char** environ;

namespace harness {

// Returns fallback only when the variable is unset; a variable set to an empty value comes back
// empty, not replaced by fallback.
inline std::string env(const char* name, const char* fallback = "")
{
    const char* value = getenv(name);
    return value != nullptr ? value : fallback;
}

// Builds dir/name-pid-ticks, for example /tmp/streamhost-log-4242-<steady clock count>, so
// harnesses in one process or in two processes get different paths; the file itself is not created
// here.
inline std::string tempPath(const std::string& name)
{
    std::string dir = env("TMPDIR", "/tmp");
    return dir + "/" + name + "-" + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A child with its standard input and output on pipes and its standard error in a file.
class Child
{
public:
    // If either pipe cannot be made, the constructor returns with every descriptor at -1 and no
    // child, so running() is false and write, readLine and finish do nothing or return at once.
    // The argument and environment arrays point into argv and the local environment strings, which
    // outlive posix_spawn. Standard error is opened in the child, truncating stderrPath.
    Child(const std::vector<std::string>& argv, const std::string& stderrPath,
          const std::vector<std::string>& extraEnvironment = {})
    {
        // A child that has ended must not take the test with it when a line is written to it: the
        // write fails instead, and the test reports what it sees. The child keeps the default.
        signal(SIGPIPE, SIG_IGN);
        int in[2];
        int out[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions give the child
        // fresh descriptors 0 and 1 without that flag, so only those survive the exec, and closing
        // m_Stdin gives the child end of file.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // The set of signals given above is reset in the child only because this flag is set.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; e++) {
            environment.emplace_back(*e);
        }
        // Extra entries are appended after the inherited ones, so a name that is already set
        // appears twice in the child's environment.
        for (const std::string& extra : extraEnvironment) {
            environment.push_back(extra);
        }
        std::vector<char*> envp;
        for (std::string& e : environment) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        // posix_spawn takes args[0] as a path and does not search PATH, so the first argument must
        // name the file itself. On failure m_Pid is -1, but the pipes below are still kept.
        if (posix_spawn(&m_Pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) {
            m_Pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // The parent closes the child's ends, so once the child exits, reading m_Stdout sees end
        // of file, which readLine and finish depend on.
        close(in[0]);
        close(out[1]);
        m_Stdin = in[1];
        m_Stdout = out[0];
    }

    // A child not yet reaped is killed with SIGKILL and reaped, so destruction never waits on a
    // child that ignores its input; after finish has reaped it, m_Pid is -1 and this is skipped.
    ~Child()
    {
        if (m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
        closeInput();
        if (m_Stdout >= 0) {
            close(m_Stdout);
        }
    }

    bool running() const { return m_Pid > 0; }
    pid_t pid() const { return m_Pid; }

    // Appends the newline the child reads lines by; a failed write, such as EPIPE after the child
    // ended (SIGPIPE is ignored), is only reported on stderr.
    void write(const std::string& line)
    {
        if (m_Stdin >= 0) {
            std::string text = line + "\n";
            if (::write(m_Stdin, text.data(), text.size()) < 0) {
                fprintf(stderr, "harness: writing \"%s\" to child %d failed: %s\n", line.c_str(),
                        static_cast<int>(m_Pid), strerror(errno));
            }
        }
    }

    void closeInput()
    {
        if (m_Stdin >= 0) {
            close(m_Stdin);
            m_Stdin = -1;
        }
    }

    // The next line of standard output, or false when none arrived in time (or the output ended).
    bool readLine(std::string* line, int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Whole lines already buffered are handed out before any new read, so one read that
            // brings several lines serves several calls; each returned line is also kept in
            // m_Lines.
            size_t end = m_Buffer.find('\n');
            if (end != std::string::npos) {
                *line = m_Buffer.substr(0, end);
                m_Buffer.erase(0, end + 1);
                m_Lines.push_back(*line);
                return true;
            }
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0 || m_Stdout < 0) {
                return false;
            }
            struct pollfd entry = {m_Stdout, POLLIN, 0};
            // A time-out or an interrupted poll goes round again, and the deadline check above
            // then ends the call.
            if (poll(&entry, 1, left) <= 0) {
                continue;
            }
            char chunk[4096];
            ssize_t count = read(m_Stdout, chunk, sizeof(chunk));
            // End of file or a read error closes the output for good; the loop still hands out
            // full lines left in m_Buffer, and a last fragment without a newline is never
            // returned.
            if (count <= 0) {
                close(m_Stdout);
                m_Stdout = -1;
                continue;
            }
            m_Buffer.append(chunk, (size_t)count);
        }
    }

    // Reads lines until one starts with prefix; false on time-out.
    bool waitForLine(const std::string& prefix, int timeoutMs, std::string* found = nullptr)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string line;
        for (;;) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
            // Each readLine gets only what is left of the whole wait, so the total stays within
            // timeoutMs however many lines go by; lines that do not match are consumed but remain
            // in lines().
            if (left <= 0 || !readLine(&line, left)) {
                return false;
            }
            // rfind from position 0 only tests whether line starts with prefix.
            if (line.rfind(prefix, 0) == 0) {
                if (found != nullptr) {
                    *found = line;
                }
                return true;
            }
        }
    }

    // Reads everything until the child closes its output, then its exit status (-1 on time-out).
    int finish(int timeoutMs)
    {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Drains output in 100 ms steps until end of file, so a child blocked on a full pipe can
        // go on and exit; one deadline covers both loops.
        while (m_Stdout >= 0 && std::chrono::steady_clock::now() < deadline) {
            readLine(&line, 100);
        }
        while (m_Pid > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t done = waitpid(m_Pid, &status, WNOHANG);
            if (done == m_Pid) {
                m_Pid = -1;
                // A death by signal maps to 128 plus its number, so a child killed by SIGKILL (9)
                // gives 137, leaving -1 for the time-out.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    const std::vector<std::string>& lines() const { return m_Lines; }

private:
    pid_t m_Pid = -1;
    int m_Stdin = -1;
    int m_Stdout = -1;
    std::string m_Buffer;
    std::vector<std::string> m_Lines;
};

// A missing or unreadable file gives an empty string.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One JSON object per line; blank lines, lines that do not parse and values that are not objects
// are skipped.
inline std::vector<QJsonObject> readJsonLines(const std::string& path)
{
    std::vector<QJsonObject> records;
    std::istringstream text(readFile(path));
    std::string line;
    while (std::getline(text, line)) {
        QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
        if (document.isObject()) {
            records.push_back(document.object());
        }
    }
    return records;
}

// tools/hostsim/streamhost.py with its JSON log in a file of its own.
class StreamHost
{
public:
    // The script is found under VANTORELL_SOURCE_DIR and run with VANTORELL_PYTHON, or
    // /usr/bin/python3 when that is unset; the caller's arguments follow --log. Waits up to 15 s
    // for a line starting {"ready"; without it url stays empty and ready() is false, while the
    // child keeps running.
    explicit StreamHost(const std::vector<std::string>& arguments)
        : m_Log(tempPath("streamhost-log")), m_Stderr(tempPath("streamhost-stderr"))
    {
        std::vector<std::string> argv = {env("VANTORELL_PYTHON", "/usr/bin/python3"),
                                         env("VANTORELL_SOURCE_DIR") + "/tools/hostsim/streamhost.py",
                                         "--log", m_Log};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        m_Child = std::make_unique<Child>(argv, m_Stderr);
        std::string line;
        if (m_Child->waitForLine("{\"ready\"", 15000, &line)) {
            QJsonObject ready = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            m_Url = ready["rtsp_url"].toString().toStdString();
            m_AppVersion = ready["app_version"].toString().toStdString();
        }
    }

    // Asks the host to quit and waits up to 5 s; a host still alive is killed by Child's
    // destructor when m_Child is released after this body. The log and stderr files are removed,
    // so events() and errors() only work before destruction.
    ~StreamHost()
    {
        m_Child->write("quit");
        m_Child->finish(5000);
        unlink(m_Log.c_str());
        unlink(m_Stderr.c_str());
    }

    bool ready() const { return !m_Url.empty(); }
    const std::string& url() const { return m_Url; }
    const std::string& appVersion() const { return m_AppVersion; }
    std::string errors() const { return readFile(m_Stderr); }
    // The host's process, to stop it (SIGSTOP) the way a hung host stops answering.
    pid_t pid() const { return m_Child->pid(); }

    // Sends a command and waits for its acknowledgement; true when the host could carry it out.
    bool command(const std::string& line)
    {
        m_Child->write(line);
        std::string answer;
        // The acknowledgement is matched as text, so success needs the host to write "ok": true
        // with one space after the colon; any other reply, or no {"done" line within 5 s, counts
        // as failure.
        return m_Child->waitForLine("{\"done\"", 5000, &answer) &&
               answer.find("\"ok\": true") != std::string::npos;
    }

    // Rereads and parses the whole log on each call; nothing is cached.
    std::vector<QJsonObject> events() const { return readJsonLines(m_Log); }

    std::vector<QJsonObject> events(const QString& kind) const
    {
        std::vector<QJsonObject> matching;
        for (const QJsonObject& record : events()) {
            if (record["event"].toString() == kind) {
                matching.push_back(record);
            }
        }
        return matching;
    }

    // Polls the log until predicate holds for some record; returns it (empty object on time-out).
    template <typename Predicate>
    QJsonObject waitForEvent(Predicate predicate, int timeoutMs) const
    {
        // Each round rereads the full log and returns the first matching record in log order, so a
        // record logged before the call also satisfies it. Callers detect a time-out with
        // isEmpty() on the result.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const QJsonObject& record : events()) {
                if (predicate(record)) {
                    return record;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return QJsonObject();
    }

private:
    std::string m_Log;
    std::string m_Stderr;
    std::unique_ptr<Child> m_Child;
    std::string m_Url;
    std::string m_AppVersion;
};

} // namespace harness
