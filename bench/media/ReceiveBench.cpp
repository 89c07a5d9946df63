// The video receive path under load from the simulated host, against the floor of a bare recvmmsg loop
// that only counts datagrams, both fed by tools/hostsim/media_sender.py at the same rate and loss.
//
// For each rate (20, 150, 300 Mbit/s of synthetic frames at 60 fps) and loss (0 and 5 % of datagrams
// dropped at random by the host), a full connection runs in this process against streamhost.py --media;
// over a measured window the benchmark takes the CPU time of the "VideoRecv" thread per datagram it
// accepted, and the allocations made on that thread (and in the whole process) per frame delivered.
// The floor's CPU time per datagram comes from the same window on its own thread. A table of ratios
// (receive path / floor) follows the runs.
//
// Needs loopback in a network namespace of its own and a release build:
//   unshare -n sh -c 'ip link set lo up; ./bench_media_receive'

#include "StreamProtocol.h"
#include <protocol/VideoStreamInternal.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn so each spawned Python process inherits this process's environment.
extern char** environ;

// --- allocation counting ---------------------------------------------------------------------------

extern "C" void* __libc_malloc(size_t);
// These glibc allocator entry points are what the malloc, calloc, realloc, aligned_alloc and
// posix_memalign overrides below forward to, so the overrides never call themselves.
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);

namespace {

// The gate for all counting. receivePath zeroes the counters before setting it and clears it after
// the window, so only allocations made inside the measured window are counted.
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
// Allocations made by the thread whose name is "VideoRecv", a subset of g_allocations.
std::atomic<uint64_t> g_receiveThreadAllocations{0};

// With BENCH_ALLOCATION_SITES set, the call stacks of the first allocations in each window are kept and
// printed (symbolised) to standard error after the run: where the remaining allocations come from.
constexpr int kSiteCount = 256;
// Stack depth kept per site. The first two frames are countAllocation and the malloc-family
// wrapper, which printAllocationSites skips.
constexpr int kSiteDepth = 12;
bool g_recordSites = false;
// Keeps growing past kSiteCount once the table is full. Only slots below kSiteCount are written,
// and readers clamp with std::min.
std::atomic<int> g_sitesTaken{0};
void* g_sites[kSiteCount][kSiteDepth];
int g_siteDepths[kSiteCount];
// 16 bytes of thread name plus a terminating NUL, the size PR_GET_NAME fills.
char g_siteThreads[kSiteCount][17];
// Set while backtrace runs, because backtrace may itself allocate. Without it that allocation
// would re-enter here and take another slot.
thread_local bool t_inBacktrace = false;

// Called from every allocator override. It costs only one atomic load while counting is off. While
// on, it reads the calling thread's name on each call, so allocations are attributed to
// "VideoRecv" by name rather than by thread id.
void countAllocation()
{
    if (!g_counting.load(std::memory_order_relaxed)) {
        return;
    }
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    if (strcmp(name, "VideoRecv") == 0) {
        g_receiveThreadAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (g_recordSites && !t_inBacktrace) {
        // fetch_add hands each allocation a distinct slot even when several threads allocate at
        // once.
        const int slot = g_sitesTaken.fetch_add(1);
        if (slot < kSiteCount) {
            t_inBacktrace = true;
            g_siteDepths[slot] = backtrace(g_sites[slot], kSiteDepth);
            memcpy(g_siteThreads[slot], name, sizeof(name));
            t_inBacktrace = false;
        }
    }
}

void printAllocationSites(const char* label)
{
    const int taken = std::min(g_sitesTaken.load(), kSiteCount);
    fprintf(stderr, "\n== allocation sites in %s: %d recorded ==\n", label, taken);
    for (int i = 0; i < taken; i++) {
        fprintf(stderr, "-- #%d on %s\n", i, g_siteThreads[i]);
        // Skips the two wrapper frames and writes the symbols straight to standard error (fd 2).
        // std::max keeps the count at zero when fewer than two frames were captured.
        backtrace_symbols_fd(g_sites[i] + 2, std::max(0, g_siteDepths[i] - 2), 2);
    }
    // Resets the table so the next window records its own first kSiteCount sites.
    g_sitesTaken = 0;
}

} // namespace

// Replaces malloc for the whole process, including the library under test and the benchmark
// framework. Each call is counted and then handed to glibc.
extern "C" void* malloc(size_t size)
{
    countAllocation();
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size)
{
    countAllocation();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, size_t size)
{
    countAllocation();
    return __libc_realloc(pointer, size);
}

// Served by __libc_memalign, which takes the same alignment and size arguments.
extern "C" void* aligned_alloc(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void** out, size_t alignment, size_t size)
{
    countAllocation();
    *out = __libc_memalign(alignment, size);
    // Reports failure through the return value, as posix_memalign does, with *out left null.
    return *out != nullptr ? 0 : 12;
}

namespace {

// --- the simulated host ------------------------------------------------------------------------------

std::string sourceDir()
{
    // The root under which the tools/hostsim scripts are looked up.
    return VANTORELL_SOURCE_DIR;
}

// A child process with its standard input and output on pipes and its standard error sent to
// /dev/null. The destructor sends SIGTERM and waits for it, so each host lives exactly as long as
// the object.
class Process
{
public:
    explicit Process(const std::vector<std::string>& argv)
    {
        // Standard input stays open: streamhost.py ends when it reads end-of-file there.
        int in[2];
        int out[2];
        // On failure the object keeps m_Pid at -1 and both descriptors at -1: readLine then
        // returns an empty line, and the destructor does nothing.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        // O_CLOEXEC on this and the pipes keeps the parent's ends out of the child. The dup2
        // actions give the child fresh 0, 1 and 2 without that flag.
        int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, devnull, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        // posix_spawn does not search PATH, so argv[0] must be a full path such as
        // /usr/bin/python3.
        if (posix_spawn(&m_Pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            m_Pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends. That way the child sees end-of-file on standard input
        // only once m_Stdin is closed, and the parent sees end-of-file on m_Stdout when the child
        // exits.
        close(in[0]);
        close(out[1]);
        close(devnull);
        m_Stdin = in[1];
        m_Stdout = out[0];
    }

    // Kills before closing standard input, and waitpid reaps the child so no zombie is left
    // between benchmark runs.
    ~Process()
    {
        if (m_Pid > 0) {
            kill(m_Pid, SIGTERM);
            waitpid(m_Pid, nullptr, 0);
        }
        if (m_Stdout >= 0) {
            close(m_Stdout);
        }
        if (m_Stdin >= 0) {
            close(m_Stdin);
        }
    }

    // Reads one byte at a time up to a newline, which is not returned. Polling in 100 ms steps
    // lets the deadline be checked even when the child is silent. On timeout or end-of-file the
    // partial line is returned, possibly empty.
    std::string readLine(int timeoutMs)
    {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            struct pollfd entry = {m_Stdout, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) {
                continue;
            }
            char c;
            if (read(m_Stdout, &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return line;
    }

private:
    pid_t m_Pid = -1;
    int m_Stdin = -1;
    int m_Stdout = -1;
};

// A plain text match that needs the exact spacing `"key": "`. It returns the characters up to the
// next quote, and an empty string when the key is absent.
std::string jsonText(const std::string& json, const std::string& key)
{
    size_t at = json.find("\"" + key + "\": \"");
    if (at == std::string::npos) {
        return "";
    }
    // Skips the key plus five characters: two quotes, the colon, the space and the opening quote.
    // For "rtsp_url" found at offset 10, the value starts at 10 + 8 + 5 = 23.
    at += key.size() + 5;
    return json.substr(at, json.find('"', at) - at);
}

// The traffic options shared by the full receive path and the floor, so both see the same rate,
// FEC engine and loss.
std::vector<std::string> senderArguments(int megabits, int lossPercent)
{
    std::vector<std::string> a = {
        "--video",      "synthetic", "--synthetic-bitrate", std::to_string(megabits * 1000000),
        "--fec-engine", "isal"};
    if (lossPercent > 0) {
        // Writes the percentage as two decimals, valid for 0 to 99: a lossPercent of 5 gives
        // "loss=0.05" and 15 gives "loss=0.15". The fixed seed makes the same datagrams drop in
        // every run.
        a.insert(a.end(), {"--video-impair", "loss=0." + std::to_string(lossPercent / 10) +
                                                 std::to_string(lossPercent % 10) + ",seed=1"});
    }
    return a;
}

// --- measurements --------------------------------------------------------------------------------------

constexpr int kWarmUpMs = 1500;
constexpr int kWindowMs = 4000;
constexpr int kPacketSize = 1392;

// Finds threads whose name starts with `name` (comm ends in a newline, hence the prefix compare).
// It returns the first field of that thread's schedstat, its time on CPU in nanoseconds. The last
// matching thread wins, and the result is 0 when none matches.
uint64_t threadCpuNs(const char* name)
{
    DIR* tasks = opendir("/proc/self/task");
    uint64_t ns = 0;
    for (struct dirent* entry = tasks != nullptr ? readdir(tasks) : nullptr; entry != nullptr;
         entry = readdir(tasks)) {
        char path[320];
        snprintf(path, sizeof(path), "/proc/self/task/%s/comm", entry->d_name);
        char comm[32] = {};
        FILE* f = fopen(path, "r");
        if (f == nullptr) {
            continue;
        }
        bool match = fgets(comm, sizeof(comm), f) != nullptr && strncmp(comm, name, strlen(name)) == 0;
        fclose(f);
        if (!match) {
            continue;
        }
        snprintf(path, sizeof(path), "/proc/self/task/%s/schedstat", entry->d_name);
        f = fopen(path, "r");
        if (f != nullptr) {
            unsigned long long onCpu = 0;
            if (fscanf(f, "%llu", &onCpu) == 1) {
                ns = onCpu;
            }
            fclose(f);
        }
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return ns;
}

struct Figures
{
    double nsPerPacket = 0;
    double megabits = 0;
    double framesPerSecond = 0;
    double receiveThreadAllocationsPerFrame = 0;
    double processAllocationsPerFrame = 0;
    double packetsRecoveredPerSecond = 0;
};

// Keyed "receive/<Mbit>/<loss>" or "floor/<Mbit>/<loss>", which printRatios looks up in pairs.
std::map<std::string, Figures> g_results;

std::atomic<uint64_t> g_frames{0};

// Stands in for the decoder: frames are counted as delivered and reported as decoded without any
// decoding work.
int countFrame(PFRAME_UNIT)
{
    g_frames.fetch_add(1, std::memory_order_relaxed);
    return DECODE_OK;
}

void quietLog(const char*, ...) {}

// Each iteration runs one full connection against a freshly spawned host. main registers it with
// Iterations(1) and manual time, so the reported time is the measured window.
void receivePath(benchmark::State& state, int megabits, int lossPercent)
{
    for (auto _ : state) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         sourceDir() + "/tools/hostsim/streamhost.py",
                                         "--key",
                                         "00112233445566778899aabbccddeeff",
                                         "--media",
                                         "--audio-source",
                                         "none",
                                         "--codecs",
                                         "h264"};
        for (const std::string& a : senderArguments(megabits, lossPercent)) {
            argv.push_back(a);
        }
        Process host(argv);
        // The host's first output line is expected to be JSON carrying rtsp_url and app_version.
        // An empty rtsp_url means the host did not come up within 20 s.
        std::string ready = host.readLine(20000);
        std::string url = jsonText(ready, "rtsp_url");
        if (url.empty()) {
            state.SkipWithError("the simulated host did not start");
            return;
        }
        std::string version = jsonText(ready, "app_version");

        SERVER_INFORMATION server = {};
        server.hostAddress = "127.0.0.1";
        // The server struct holds pointers into these local strings, which stay alive until after
        // stopStreamConnection.
        server.hostAppVersion = version.c_str();
        server.hostGfeVersion = "";
        server.rtspUrl = url.c_str();
        server.serverCodecModeSupport = 0x0F0301;
        STREAM_SETTINGS settings;
        resetStreamSettings(&settings);
        settings.width = 1920;
        settings.height = 1080;
        settings.fps = 60;
        settings.bitrate = megabits * 1000;
        settings.packetSize = kPacketSize;
        settings.audioLayoutCode = AUDIO_LAYOUT_STEREO;
        settings.acceptedFormats = VFMT_H264;
        settings.clientRefreshRateX100 = 6000;
        // The same sixteen bytes as the --key hex given to the host.
        memcpy(settings.streamAesKey, "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
        CONNECTION_CALLBACKS callbacks = {};
        callbacks.logLine = quietLog;
        VIDEO_CALLBACKS video;
        resetVideoCallbacks(&video);
        video.submitDecodeUnit = countFrame;
        if (startStreamConnection(&server, &settings, &callbacks, &video, nullptr, nullptr, 0, nullptr, 0) !=
            0) {
            state.SkipWithError("the connection did not start");
            // Stops even after a failed start, so the next benchmark begins without a half-started
            // connection.
            stopStreamConnection();
            return;
        }
        // The warm-up is excluded from every figure, so connection setup and its allocations are
        // not counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(kWarmUpMs));

        VideoReceiveStatistics before = videoReceiveStatistics();
        uint64_t framesBefore = g_frames.load();
        uint64_t cpuBefore = threadCpuNs("VideoRecv");
        // Counters are zeroed before counting is switched on, so the window's counts start from
        // zero.
        g_allocations = 0;
        g_receiveThreadAllocations = 0;
        auto start = std::chrono::steady_clock::now();
        g_counting = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
        g_counting = false;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (g_recordSites) {
            printAllocationSites(
                ("receive " + std::to_string(megabits) + " Mbit/s, loss " + std::to_string(lossPercent) + "%").c_str());
        }
        uint64_t cpuAfter = threadCpuNs("VideoRecv");
        VideoReceiveStatistics after = videoReceiveStatistics();
        uint64_t frames = g_frames.load() - framesBefore;
        // Stopped only after all snapshots are taken. Counting is already off, so teardown
        // allocations are not counted either.
        stopStreamConnection();

        uint64_t packets = after.datagramsAccepted - before.datagramsAccepted;
        Figures f;
        f.nsPerPacket = packets > 0 ? (double)(cpuAfter - cpuBefore) / (double)packets : 0;
        // Each accepted datagram counts as kPacketSize + 16 bytes. For example, 100000 datagrams
        // in 4 s give 100000 × 1408 × 8 / 4 / 1e6 = 281.6 Mbit/s.
        f.megabits = (double)packets * (kPacketSize + 16) * 8 / seconds / 1e6;
        f.framesPerSecond = (double)frames / seconds;
        f.receiveThreadAllocationsPerFrame =
            frames > 0 ? (double)g_receiveThreadAllocations / (double)frames : 0;
        f.processAllocationsPerFrame = frames > 0 ? (double)g_allocations / (double)frames : 0;
        f.packetsRecoveredPerSecond = (double)(after.packetsRecovered - before.packetsRecovered) / seconds;
        // Required because the benchmark is registered with UseManualTime.
        state.SetIterationTime(seconds);
        state.counters["ns/packet"] = f.nsPerPacket;
        state.counters["Mbit/s"] = f.megabits;
        state.counters["frames/s"] = f.framesPerSecond;
        state.counters["allocs/frame(VideoRecv)"] = f.receiveThreadAllocationsPerFrame;
        state.counters["allocs/frame(process)"] = f.processAllocationsPerFrame;
        state.counters["recovered/s"] = f.packetsRecoveredPerSecond;
        g_results["receive/" + std::to_string(megabits) + "/" + std::to_string(lossPercent)] = f;
    }
}

// The same traffic into a socket that a loop only counts.
void recvmmsgFloor(benchmark::State& state, int megabits, int lossPercent)
{
    // A socket on an ephemeral loopback port, read by a thread that only counts datagrams, while
    // media_sender.py sends the same traffic to it.
    for (auto _ : state) {
        int receiver = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // 2048 datagrams' worth of buffer. SO_RCVBUFFORCE may exceed the usual cap where
        // permitted, and its failure is ignored.
        int buffer = (kPacketSize + 16) * 2048;
        setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
        // Port 0 lets the kernel choose; getsockname reads the chosen port back for the sender's
        // address.
        bind(receiver, (struct sockaddr*)&address, sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(receiver, (struct sockaddr*)&address, &length);
        // The 100 ms timeout wakes recvmmsg when no traffic arrives, so the loop still notices
        // stop and the end of the window.
        struct timeval timeout = {0, 100000};
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

        std::atomic<bool> measuring{false};
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> packets{0};
        std::atomic<uint64_t> cpuNs{0};
        // The loop measures its own CPU time with CLOCK_THREAD_CPUTIME_ID between the rising and
        // falling edges of `measuring`. Edges are seen only after a recvmmsg returns, so they lag
        // by up to one receive or one 100 ms timeout.
        std::thread loop([&]() {
            constexpr int batch = 32;
            // Sized above kPacketSize so a datagram is never truncated.
            std::vector<std::vector<uint8_t>> buffers(batch, std::vector<uint8_t>(kPacketSize + 64));
            struct mmsghdr messages[batch];
            struct iovec vectors[batch];
            bool wasMeasuring = false;
            struct timespec begin = {};
            uint64_t counted = 0;
            while (!stop) {
                // Headers are rebuilt each batch because recvmmsg writes into them.
                for (int i = 0; i < batch; i++) {
                    vectors[i] = {buffers[(size_t)i].data(), buffers[(size_t)i].size()};
                    memset(&messages[i], 0, sizeof(messages[i]));
                    messages[i].msg_hdr.msg_iov = &vectors[i];
                    messages[i].msg_hdr.msg_iovlen = 1;
                }
                // MSG_WAITFORONE blocks for the first datagram, then takes whatever else is
                // already queued, up to 32.
                int n = recvmmsg(receiver, messages, batch, MSG_WAITFORONE, nullptr);
                bool now = measuring;
                if (now && !wasMeasuring) {
                    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &begin);
                    counted = 0;
                }
                if (n > 0 && now) {
                    counted += (uint64_t)n;
                }
                if (!now && wasMeasuring) {
                    struct timespec end;
                    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
                    // Results are published on the falling edge. The main thread sleeps 300 ms
                    // before reading them, more than the 100 ms timeout, so the loop has seen the
                    // edge by then.
                    cpuNs = (uint64_t)((end.tv_sec - begin.tv_sec) * 1000000000ll +
                                       (end.tv_nsec - begin.tv_nsec));
                    packets = counted;
                }
                wasMeasuring = now;
            }
        });

        // --seconds is (1500 + 4000) / 1000 + 3 = 8 with integer division, which outlasts the
        // warm-up, the extra second and the window.
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         sourceDir() + "/tools/hostsim/media_sender.py",
                                         "--raw-video",
                                         "127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                                         "--width",
                                         "1920",
                                         "--height",
                                         "1080",
                                         "--fps",
                                         "60",
                                         "--packet-size",
                                         std::to_string(kPacketSize),
                                         "--seconds",
                                         std::to_string((kWarmUpMs + kWindowMs) / 1000 + 3)};
        for (const std::string& a : senderArguments(megabits, lossPercent)) {
            argv.push_back(a);
        }
        {
            Process sender(argv);
            // Waits kWarmUpMs plus one more second before opening the window.
            std::this_thread::sleep_for(std::chrono::milliseconds(kWarmUpMs + 1000));
            auto start = std::chrono::steady_clock::now();
            measuring = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
            measuring = false;
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            Figures f;
            f.nsPerPacket = packets > 0 ? (double)cpuNs / (double)packets : 0;
            f.megabits = (double)packets * (kPacketSize + 16) * 8 / seconds / 1e6;
            state.SetIterationTime(seconds);
            state.counters["ns/packet"] = f.nsPerPacket;
            state.counters["Mbit/s"] = f.megabits;
            g_results["floor/" + std::to_string(megabits) + "/" + std::to_string(lossPercent)] = f;
        }
        stop = true;
        loop.join();
        close(receiver);
    }
}

// Prints one row per rate and loss for which both the receive path and the floor produced figures.
// The ratio is 0 when the floor measured no CPU time.
void printRatios()
{
    printf("\n%-10s %-6s %14s %14s %8s %10s %10s %16s %16s\n", "Mbit/s", "loss", "ns/packet", "floor ns",
           "ratio", "got Mbit/s", "frames/s", "allocs/frame VR", "allocs/frame all");
    for (int megabits : {20, 150, 300}) {
        for (int loss : {0, 5}) {
            std::string key = std::to_string(megabits) + "/" + std::to_string(loss);
            auto r = g_results.find("receive/" + key);
            auto f = g_results.find("floor/" + key);
            if (r == g_results.end() || f == g_results.end()) {
                continue;
            }
            printf("%-10d %-6s %14.0f %14.0f %8.2f %10.1f %10.1f %16.3f %16.3f\n", megabits,
                   (std::to_string(loss) + "%").c_str(), r->second.nsPerPacket, f->second.nsPerPacket,
                   f->second.nsPerPacket > 0 ? r->second.nsPerPacket / f->second.nsPerPacket : 0.0,
                   r->second.megabits, r->second.framesPerSecond, r->second.receiveThreadAllocationsPerFrame,
                   r->second.processAllocationsPerFrame);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    g_recordSites = getenv("BENCH_ALLOCATION_SITES") != nullptr;
    if (g_recordSites) {
        // The first backtrace loads the unwinder, which allocates.
        void* frames[4];
        // Loads the unwinder now, while counting is off, so its own allocations do not fill the
        // first site slots.
        backtrace(frames, 4);
    }
    for (int megabits : {20, 150, 300}) {
        for (int loss : {0, 5}) {
            std::string suffix = std::to_string(megabits) + "Mbit/loss" + std::to_string(loss);
            // Each floor is registered just before the receive run at the same rate and loss. One
            // iteration in manual time, reported in milliseconds.
            benchmark::RegisterBenchmark(("floor/" + suffix).c_str(), recvmmsgFloor, megabits, loss)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("receive/" + suffix).c_str(), receivePath, megabits, loss)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    // The default console reporter prints the per-run counters; printRatios then adds the
    // comparison table.
    benchmark::RunSpecifiedBenchmarks();
    printRatios();
    benchmark::Shutdown();
    return 0;
}
