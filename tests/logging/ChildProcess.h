#pragma once

// Runs a piece of a test in a forked child, so process-wide state (the log sink's quiet flag and size
// total, installed signal handlers) starts fresh for each case and a crash only takes the child down.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace testing_child {

struct Outcome
{
    bool finished = false; // false: it ran past the time-out and was killed
    int status = 0;        // as returned by waitpid
};

// The time-out only turns a hang into a failure; it is not a speed requirement.
inline Outcome waitWithTimeout(pid_t pid, std::chrono::seconds timeout)
{
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const pid_t done = waitpid(pid, &outcome.status, WNOHANG);
        if (done == pid) {
            outcome.finished = true;
            return outcome;
        }
        if (done < 0 && errno != EINTR) {
            return outcome;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &outcome.status, 0);
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs body in a child process; the child exits with body's return value.
inline Outcome runInChild(const std::function<int()>& body,
                          std::chrono::seconds timeout = std::chrono::seconds(120))
{
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork failed: " << strerror(errno);
        return {};
    }
    return waitWithTimeout(pid, timeout);
}

// A fresh directory under the test's private TMPDIR.
inline std::filesystem::path freshDirectory(const std::string& name)
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
        return {};
    }
    return std::filesystem::path(buffer.data());
}

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

inline size_t countOf(const std::string& haystack, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        count++;
    }
    return count;
}

} // namespace testing_child
