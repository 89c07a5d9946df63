// The video pipeline on this machine, per codec and resolution: each stream is replayed at 60 fps
// through the decoder and the SDL renderer in a real window (needs an X server, e.g. xvfb-run), or the
// Vulkan renderer for the "_vulkan" cases (where the only Vulkan device is a software one, as Mesa's
// lavapipe under Xvfb, run with PLVK_ALLOW_SOFTWARE=1), and
// the same stream is decoded by `ffmpeg -benchmark` alone in the same run as the floor. Prints, per
// case: decode and render time per frame (median, p99), the end-to-end latency (a frame's arrival to
// the end of its present, median and p99, against decode p99 + one refresh + 2 ms), frames dropped,
// CPU per thread, and the ratio of our decoding CPU per frame to ffmpeg's. A second benchmark replays
// 10,000 frames and reports how resident memory moved between the start and the end. The "_hostsim"
// cases take the same streams live from the simulated host (tools/hostsim/streamhost.py) over loopback
// through the protocol core, so the end-to-end figure starts at a frame's first packet off the socket;
// run them in a network namespace of their own:
//   unshare -rn sh -c 'ip link set lo up && xvfb-run -a -s "-screen 0 1920x1080x24"
//       ./bench_video_pipeline --benchmark_filter=hostsim'  (one line)

#include <ReplayRunner.h>

#include <streaming/video/IVideoDecoder.h>

#include <StreamProtocol.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <SDL.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Case
{
    const char* name;
    const char* codec; // replay codec name
    int videoFormat;
    int width;
    int height;
    const char* encoder; // ffmpeg output arguments
    bool sdlCanPresent;  // 10-bit goes through the capture renderer: the SDL renderer refuses it
    bool vulkan = false; // presented by the Vulkan renderer instead (any bit depth)
    int windowWidth = 0; // 0: a window of the stream's size
    int windowHeight = 0;
};

constexpr int kFrames = 600;
constexpr int kFps = 60;

std::string workDirectory()
{
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr ? tmp : "/tmp");
}

std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

// The host's kind of stream: no B-frames, an IDR now and then, two slices per frame (what the
// decoder asks of the host on two cores).
std::string ensureStream(const Case& c)
{
    const std::string path = workDirectory() + "/bench-" + c.name + "-" + std::to_string(kFrames) + ".bin";
    std::ifstream existing(path);
    if (!existing) {
        char size[32];
        snprintf(size, sizeof(size), "%dx%d", c.width, c.height);
        const std::string command = std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=") +
                                    size + ":rate=60 -frames:v " + std::to_string(kFrames) + " " + c.encoder +
                                    " " + path;
        if (std::system(command.c_str()) != 0) {
            fprintf(stderr, "could not encode %s\n", path.c_str());
        }
    }
    return path;
}

struct Floor
{
    double cpuMsPerFrame = 0;
    double wallMsPerFrame = 0;
};

// ffmpeg decoding the stream alone with the pipeline's decoder settings (slice threads, low delay).
Floor ffmpegFloor(const Case& c, const std::string& path)
{
    const int threads = std::min<int>(std::thread::hardware_concurrency(), 4);
    const char* decoder = std::string(c.codec) == "av1" ? "-c:v libdav1d " : "";
    const std::string command =
        std::string("ffmpeg -nostdin -benchmark -v info -nostats ") + decoder + "-threads " +
        std::to_string(threads) + " -thread_type slice -flags low_delay -f " +
        (std::string(c.codec) == "av1" ? "obu" : c.codec) + " -i " + path + " -f null - 2>&1";
    const std::string out = run(command);
    Floor floor;
    double user = 0;
    double system = 0;
    double real = 0;
    const size_t at = out.find("utime=");
    if (at != std::string::npos &&
        sscanf(out.c_str() + at, "utime=%lfs stime=%lfs rtime=%lfs", &user, &system, &real) == 3) {
        floor.cpuMsPerFrame = (user + system) * 1000 / kFrames;
        floor.wallMsPerFrame = real * 1000 / kFrames;
    }
    return floor;
}

struct ThreadTimes
{
    std::map<int, std::pair<std::string, double>> byTid; // tid -> (name, CPU seconds)
};

ThreadTimes threadTimes()
{
    ThreadTimes times;
    const long ticks = sysconf(_SC_CLK_TCK);
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return times;
    }
    while (dirent* entry = readdir(dir)) {
        const int tid = atoi(entry->d_name);
        if (tid <= 0) {
            continue;
        }
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        std::string stat;
        std::getline(std::ifstream(base + "/stat"), stat);
        // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> values;
        for (std::string value; fields >> value;) {
            values.push_back(value);
        }
        if (values.size() > 12) {
            times.byTid[tid] = {name, (std::stod(values[11]) + std::stod(values[12])) / ticks};
        }
    }
    closedir(dir);
    return times;
}

long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One line of CPU seconds per thread name over a run, leaving out threads that barely ran.
void printCpuByThread(const std::map<std::string, double>& cpuByName, double wallSeconds)
{
    printf("  CPU per thread over %.1f s:", wallSeconds);
    for (const auto& [name, seconds] : cpuByName) {
        if (seconds >= 0.005) {
            printf(" %s %.2f s;", name.c_str(), seconds);
        }
    }
    printf("\n");
    fflush(stdout);
}

ReplayRunner::Options replayOptions(const Case& c, const std::string& path)
{
    ReplayRunner::Options options;
    options.videoPath = path;
    ElementaryStream::codecFromName(c.codec, options.codec);
    options.videoFormat = c.videoFormat;
    options.width = c.width;
    options.height = c.height;
    options.fps = kFps;
    options.replay.paceFps = kFps;
    options.replay.capture = !c.sdlCanPresent && !c.vulkan;
    options.rendererSelection = c.vulkan ? RS_VULKAN : RS_AUTO;
    options.windowWidth = c.windowWidth;
    options.windowHeight = c.windowHeight;
    // The SDL cases measure the SDL renderer even where Vulkan would be chosen first.
    setenv("VULKAN_IS_SLOW", c.vulkan ? "0" : "1", 1);
    return options;
}

void BM_Pipeline(benchmark::State& state, Case c)
{
    const std::string path = ensureStream(c);
    const Floor floor = ffmpegFloor(c, path);

    for (auto _ : state) {
        const ThreadTimes before = threadTimes();
        ThreadTimes after;
        ReplayRunner::Options options = replayOptions(c, path);
        options.beforeTeardown = [&after] { after = threadTimes(); };

        ReplayRunner::Results results;
        if (ReplayRunner().run(options, results) != 0) {
            state.SkipWithError("replay failed");
            return;
        }

        // CPU per thread during the replay, grouped by name; threads that existed before keep only
        // what they spent meanwhile.
        std::map<std::string, double> cpuByName;
        double decodeCpu = 0;
        for (const auto& [tid, entry] : after.byTid) {
            const auto old = before.byTid.find(tid);
            const double seconds = entry.second - (old != before.byTid.end() ? old->second.second : 0);
            const bool mainThread = tid == getpid();
            const std::string name = mainThread ? "main (events, drawing)" : entry.first;
            cpuByName[name] += seconds;
            // The decoder thread, the slice workers FFmpeg starts beside it (named after the thread
            // that opened the codec, the main one) and dav1d's own workers.
            if (entry.first == "FFDecoder" || entry.first.rfind("dav1d", 0) == 0 ||
                (!mainThread && old == before.byTid.end() && entry.first == after.byTid.at(getpid()).first)) {
                decodeCpu += seconds;
            }
        }

        const Percentiles decode = percentiles(results.replay.decodeTimesUs);
        Percentiles draw = percentiles(results.replay.drawTimesUs);
        if (results.replay.drawTimesUs.empty() && results.framesDrawn > 0) {
            // Only the SDL and capture renderers time each draw themselves; for the others the mean
            // stands in for both figures.
            draw.median = draw.p99 = static_cast<double>(results.drawTimeSumUs) / results.framesDrawn;
        }
        const Percentiles endToEnd = percentiles(results.replay.endToEndUs);
        const double latencyTargetMs = decode.p99 / 1000 + 1000.0 / kFps + 2;
        const double decodeCpuMsPerFrame =
            results.framesDecoded > 0 ? decodeCpu * 1000 / results.framesDecoded : 0;
        const double ratio = floor.cpuMsPerFrame > 0 ? decodeCpuMsPerFrame / floor.cpuMsPerFrame : 0;

        state.counters["decode_ms_median"] = decode.median / 1000;
        state.counters["decode_ms_p99"] = decode.p99 / 1000;
        state.counters["render_ms_median"] = draw.median / 1000;
        state.counters["render_ms_p99"] = draw.p99 / 1000;
        state.counters["e2e_ms_median"] = endToEnd.median / 1000;
        state.counters["e2e_ms_p99"] = endToEnd.p99 / 1000;
        state.counters["dropped_by_pacer"] = results.framesDroppedByPacer;
        state.counters["not_shown"] = kFrames - static_cast<int>(results.framesDrawn);
        state.counters["decode_cpu_ms_per_frame"] = decodeCpuMsPerFrame;
        state.counters["floor_cpu_ms_per_frame"] = floor.cpuMsPerFrame;
        state.counters["cpu_ratio_to_floor"] = ratio;

        printf("\n%s (%s): %u of %d frames drawn, %u dropped by the pacer; decode ms median %.2f p99 %.2f; "
               "%s ms median %.2f p99 %.2f\n",
               c.name, c.vulkan ? "Vulkan renderer" : c.sdlCanPresent ? "SDL renderer" : "capture renderer",
               results.framesDrawn, kFrames, results.framesDroppedByPacer, decode.median / 1000, decode.p99 / 1000,
               c.vulkan ? "render (mean)" : c.sdlCanPresent ? "render" : "capture", draw.median / 1000,
               draw.p99 / 1000);
        printf("  end to end (arrival to present) ms median %.2f p99 %.2f; target p99 <= %.2f (decode p99 + "
               "refresh + 2 ms)\n",
               endToEnd.median / 1000, endToEnd.p99 / 1000, latencyTargetMs);
        printf(
            "  decoding CPU %.2f ms/frame; ffmpeg -benchmark floor %.2f ms/frame CPU (%.2f ms/frame wall); "
            "ratio %.2f\n",
            decodeCpuMsPerFrame, floor.cpuMsPerFrame, floor.wallMsPerFrame, ratio);
        printCpuByThread(cpuByName, results.wallSeconds);
    }
}

const Case kCases[] = {
    {"h264_720p60", "h264", VFMT_H264, 1280, 720,
     "-c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 120 -x264-params slices=2 -f h264", true},
    {"h264_1080p60", "h264", VFMT_H264, 1920, 1080,
     "-c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 120 -x264-params slices=2 -f h264", true},
    // The host's H.264 as it arrives with the default colour settings: full-range BT.709, which SDL has no
    // mode for; and the same tagged limited range.
    {"h264_1080p60_full709", "h264", VFMT_H264, 1920, 1080,
     "-c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 120 -x264-params slices=2 -colorspace bt709 "
     "-color_primaries bt709 -color_trc bt709 -color_range pc -f h264",
     true},
    {"h264_1080p60_limited709", "h264", VFMT_H264, 1920, 1080,
     "-c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 120 -x264-params slices=2 -colorspace bt709 "
     "-color_primaries bt709 -color_trc bt709 -color_range tv -f h264",
     true},
    // The host's default stream in the window a 1920x1080 desktop gives it: scaled down on every frame.
    {"h264_1080p60_full709_window", "h264", VFMT_H264, 1920, 1080,
     "-c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 120 -x264-params slices=2 -colorspace bt709 "
     "-color_primaries bt709 -color_trc bt709 -color_range pc -f h264",
     true, false, 1536, 864},
    {"hevc_720p60", "hevc", VFMT_HEVC, 1280, 720,
     "-c:v libx265 -preset ultrafast -x265-params bframes=0:slices=2:keyint=120:log-level=error -f hevc",
     true},
    {"hevc_1080p60", "hevc", VFMT_HEVC, 1920, 1080,
     "-c:v libx265 -preset ultrafast -x265-params bframes=0:slices=2:keyint=120:log-level=error -f hevc",
     true},
    {"hevc10_720p60", "hevc", VFMT_HEVC_10BIT, 1280, 720,
     "-pix_fmt yuv420p10le -c:v libx265 -preset ultrafast -x265-params "
     "bframes=0:slices=2:keyint=120:log-level=error "
     "-f hevc",
     false},
    {"hevc10_1080p60", "hevc", VFMT_HEVC_10BIT, 1920, 1080,
     "-pix_fmt yuv420p10le -c:v libx265 -preset ultrafast -x265-params "
     "bframes=0:slices=2:keyint=120:log-level=error "
     "-f hevc",
     false},
    {"av1_720p60", "av1", VFMT_AV1, 1280, 720,
     "-c:v libsvtav1 -preset 12 -g 120 -svtav1-params pred-struct=1:tile-columns=1 -f obu", true},
    {"av1_1080p60", "av1", VFMT_AV1, 1920, 1080,
     "-c:v libsvtav1 -preset 12 -g 120 -svtav1-params pred-struct=1:tile-columns=1 -f obu", true},
    {"h264_720p60_vulkan", "h264", VFMT_H264, 1280, 720,
     "-c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 120 -x264-params slices=2 -f h264", true, true},
    {"hevc10_720p60_vulkan", "hevc", VFMT_HEVC_10BIT, 1280, 720,
     "-pix_fmt yuv420p10le -c:v libx265 -preset ultrafast -x265-params "
     "bframes=0:slices=2:keyint=120:log-level=error -f hevc",
     false, true},
    {"av1_10bit_720p60_vulkan", "av1", VFMT_AV1_10BIT, 1280, 720,
     "-pix_fmt yuv420p10le -c:v libsvtav1 -preset 12 -g 120 -svtav1-params pred-struct=1:tile-columns=1 -f obu",
     false, true},
};

// The same streams as fast as the decoder takes them, into a renderer that only counts frames: the
// pipeline's own decoding cost, without a renderer competing for the two cores.
void BM_DecodeOnly(benchmark::State& state, Case c)
{
    const std::string path = ensureStream(c);
    const Floor floor = ffmpegFloor(c, path);
    for (auto _ : state) {
        const ThreadTimes before = threadTimes();
        ThreadTimes after;
        ReplayRunner::Options options = replayOptions(c, path);
        options.replay.paceFps = 0;
        options.replay.capture = true;
        options.replay.checksum = false;
        options.replay.lockstep = true;
        options.beforeTeardown = [&after] { after = threadTimes(); };
        ReplayRunner::Results results;
        if (ReplayRunner().run(options, results) != 0) {
            state.SkipWithError("replay failed");
            return;
        }
        double decodeCpu = 0;
        for (const auto& [tid, entry] : after.byTid) {
            const auto old = before.byTid.find(tid);
            const double seconds = entry.second - (old != before.byTid.end() ? old->second.second : 0);
            if (entry.first == "FFDecoder" || entry.first.rfind("dav1d", 0) == 0 ||
                (tid != getpid() && old == before.byTid.end() &&
                 entry.first == after.byTid.at(getpid()).first)) {
                decodeCpu += seconds;
            }
        }
        const double perFrame = results.framesDecoded > 0 ? decodeCpu * 1000 / results.framesDecoded : 0;
        const Percentiles decode = percentiles(results.replay.decodeTimesUs);
        state.counters["decode_cpu_ms_per_frame"] = perFrame;
        state.counters["floor_cpu_ms_per_frame"] = floor.cpuMsPerFrame;
        state.counters["cpu_ratio_to_floor"] = floor.cpuMsPerFrame > 0 ? perFrame / floor.cpuMsPerFrame : 0;
        printf("\n%s decode only: %u frames, decode ms median %.2f p99 %.2f; decoding CPU %.2f ms/frame; "
               "ffmpeg -benchmark floor %.2f ms/frame CPU; ratio %.2f\n",
               c.name, results.framesDecoded, decode.median / 1000, decode.p99 / 1000, perFrame,
               floor.cpuMsPerFrame, floor.cpuMsPerFrame > 0 ? perFrame / floor.cpuMsPerFrame : 0);
        fflush(stdout);
    }
}

// The simulated host streaming a recording at its frame rate, on loopback; "quit" on its standard input
// ends it.
class StreamHost
{
public:
    // The host's own test pattern (x264/x265/SVT-AV1 at the stream's size, cached in HOSTSIM_CACHE and
    // encoded before the host says it is ready).
    bool start(const std::string& size, const std::string& log)
    {
        int input[2];
        int output[2];
        if (pipe(input) != 0 || pipe(output) != 0) {
            return false;
        }
        const std::string script = std::string(VANTORELL_SOURCE_DIR) + "/tools/hostsim/streamhost.py";
        std::vector<std::string> args = {"/usr/bin/python3", script, "--media", "--prepare-pattern", size,
                                         "--audio-source", "none", "--codecs", "h264,hevc,av1", "--log", log};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        const int spawned = posix_spawn(&m_Pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        m_Input = fdopen(input[1], "w");
        m_Output = fdopen(output[0], "r");
        if (spawned != 0) {
            m_Pid = -1;
            return false;
        }
        // {"ready": true, "rtsp_url": "rtsp://127.0.0.1:N", ..., "app_version": "7.1.431.-1"}
        char line[1024];
        if (fgets(line, sizeof(line), m_Output) == nullptr) {
            return false;
        }
        m_RtspUrl = field(line, "rtsp_url");
        m_AppVersion = field(line, "app_version");
        return !m_RtspUrl.empty() && !m_AppVersion.empty();
    }

    void stop()
    {
        if (m_Input != nullptr) {
            fputs("quit\n", m_Input);
            fclose(m_Input);
            m_Input = nullptr;
        }
        if (m_Pid > 0) {
            int status = 0;
            waitpid(m_Pid, &status, 0);
            m_Pid = -1;
        }
        if (m_Output != nullptr) {
            fclose(m_Output);
            m_Output = nullptr;
        }
    }

    ~StreamHost() { stop(); }

    const std::string& rtspUrl() const { return m_RtspUrl; }
    const std::string& appVersion() const { return m_AppVersion; }

private:
    static std::string field(const std::string& json, const std::string& name)
    {
        const std::string key = "\"" + name + "\": \"";
        const size_t at = json.find(key);
        if (at == std::string::npos) {
            return {};
        }
        const size_t end = json.find('"', at + key.size());
        return end == std::string::npos ? std::string() : json.substr(at + key.size(), end - at - key.size());
    }

    pid_t m_Pid = -1;
    FILE* m_Input = nullptr;
    FILE* m_Output = nullptr;
    std::string m_RtspUrl;
    std::string m_AppVersion;
};

// The stream live from the simulated host: the protocol core receives it over loopback and the decoder
// pulls frames from the core's queue, as in a session. 600 frames are measured.
std::atomic<int> g_terminationCode{0};
std::atomic<bool> g_terminated{false};

void streamTerminated(int errorCode)
{
    g_terminationCode = errorCode;
    g_terminated = true;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
}

void BM_FromHost(benchmark::State& state, Case c)
{
    setenv("HOSTSIM_CACHE", (workDirectory() + "/bench-hostsim-cache").c_str(), 0);
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(kFps);
    for (auto _ : state) {
        // The host encodes its pattern for a size the first time a client asks for it, which can outlast
        // the core's wait for video: the second attempt finds it cached.
        for (int attempt = 0; attempt < 2; attempt++) {
            g_terminated = false;
            StreamHost host;
            const std::string log = workDirectory() + "/bench-hostsim-" + c.name + ".log";
            if (!host.start(size, log)) {
                state.SkipWithError("the simulated host did not start (see its log)");
                return;
            }
            SERVER_INFORMATION server{};
            server.hostAddress = "127.0.0.1";
            server.rtspUrl = host.rtspUrl().c_str();
            server.hostAppVersion = host.appVersion().c_str();
            server.hostGfeVersion = "";
            server.serverCodecModeSupport = 0x0F0301 | 0x630000; // H.264, HEVC and AV1 8-bit
            STREAM_SETTINGS settings;
            resetStreamSettings(&settings);
            settings.width = c.width;
            settings.height = c.height;
            settings.fps = kFps;
            settings.bitrate = 20000;
            settings.packetSize = 1392;
            settings.remoteMode = REMOTE_MODE_LOCAL;
            settings.audioLayoutCode = AUDIO_LAYOUT_STEREO;
            settings.acceptedFormats = c.videoFormat;
            settings.clientRefreshRateX100 = kFps * 100;
            VIDEO_CALLBACKS video;
            resetVideoCallbacks(&video);
            video.capabilities = CAPABILITY_PULL_RENDERER;
            AUDIO_CALLBACKS audio;
            resetAudioCallbacks(&audio);
            CONNECTION_CALLBACKS callbacks{};
            callbacks.streamTerminated = streamTerminated;

            const ThreadTimes before = threadTimes();
            ThreadTimes after;
            ReplayRunner::Options options = replayOptions(c, "");
            options.replay.fromCore = true;
            options.replay.maxFrames = kFrames;
            options.startLive = [&] {
                return startStreamConnection(&server, &settings, &callbacks, &video, &audio, nullptr, 0, nullptr, 0) == 0;
            };
            options.stopLive = [] { stopStreamConnection(); };
            options.beforeTeardown = [&after] { after = threadTimes(); };
            // A stream that stops short ends the run after a minute instead of waiting for ever.
            std::mutex lock;
            std::condition_variable finished;
            bool done = false;
            std::thread watchdog([&] {
                std::unique_lock<std::mutex> guard(lock);
                if (!finished.wait_for(guard, std::chrono::seconds(60), [&] { return done; })) {
                    SDL_Event quit{};
                    quit.type = SDL_QUIT;
                    SDL_PushEvent(&quit);
                }
            });
            ReplayRunner::Results results;
            const int status = ReplayRunner().run(options, results);
            {
                std::lock_guard<std::mutex> guard(lock);
                done = true;
            }
            finished.notify_all();
            watchdog.join();
            host.stop();
            if (status != 0) {
                state.SkipWithError("live stream failed");
                return;
            }
            if (g_terminated && results.framesIn == 0 && attempt == 0) {
                printf("\n%s: the stream ended (%d) before any frame came; again with the host's pattern cached\n",
                       c.name, g_terminationCode.load());
                continue;
            }
            if (g_terminated) {
                printf("\n%s: the stream ended early (%d)\n", c.name, g_terminationCode.load());
            }

            std::map<std::string, double> cpuByName;
            for (const auto& [tid, entry] : after.byTid) {
                const auto old = before.byTid.find(tid);
                const double seconds = entry.second - (old != before.byTid.end() ? old->second.second : 0);
                cpuByName[tid == getpid() ? "main (events, drawing)" : entry.first] += seconds;
            }
            const Percentiles decode = percentiles(results.replay.decodeTimesUs);
            const Percentiles draw = percentiles(results.replay.drawTimesUs);
            const Percentiles endToEnd = percentiles(results.replay.endToEndUs);
            const double latencyTargetMs = decode.p99 / 1000 + 1000.0 / kFps + 2;
            double load[3] = {0, 0, 0};
            getloadavg(load, 3);
            state.counters["decode_ms_p99"] = decode.p99 / 1000;
            state.counters["e2e_ms_median"] = endToEnd.median / 1000;
            state.counters["e2e_ms_p99"] = endToEnd.p99 / 1000;
            state.counters["e2e_target_ms"] = latencyTargetMs;
            state.counters["dropped_by_pacer"] = results.framesDroppedByPacer;
            printf("\n%s from the simulated host over loopback (SDL renderer): %u frames in, %u decoded, %u drawn, "
                   "%u dropped by the pacer, %d IDR requests; decode ms median %.2f p99 %.2f; render ms median %.2f "
                   "p99 %.2f\n",
                   c.name, results.framesIn, results.framesDecoded, results.framesDrawn, results.framesDroppedByPacer,
                   results.replay.idrRequests, decode.median / 1000, decode.p99 / 1000, draw.median / 1000,
                   draw.p99 / 1000);
            printf("  first packet to present ms median %.2f p99 %.2f; target p99 <= %.2f (decode p99 + refresh + 2 "
                   "ms): %s; load average %.2f %.2f %.2f\n",
                   endToEnd.median / 1000, endToEnd.p99 / 1000, latencyTargetMs,
                   endToEnd.p99 / 1000 <= latencyTargetMs ? "met" : "missed", load[0], load[1], load[2]);
            printCpuByThread(cpuByName, results.wallSeconds);
            break;
        }
    }
}

// 10,000 frames of 720p H.264 (the recording, looped), as fast as the pipeline goes: resident memory
// after the first thousand frames against the end.
void BM_MemoryOver10000Frames(benchmark::State& state)
{
    const Case& c = kCases[0];
    const std::string path = ensureStream(c);
    for (auto _ : state) {
        std::vector<std::pair<double, long>> samples;
        std::atomic<bool> stop{false};
        const auto start = std::chrono::steady_clock::now();
        std::thread sampler([&] {
            while (!stop) {
                const double t =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                samples.emplace_back(t, residentKiB());
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });

        ReplayRunner::Options options = replayOptions(c, path);
        options.replay.paceFps = 0;
        options.replay.loops = 10000 / kFrames + 1;
        options.replay.maxFrames = 10000;
        ReplayRunner::Results results;
        const int status = ReplayRunner().run(options, results);
        stop = true;
        sampler.join();
        if (status != 0 || samples.size() < 20) {
            state.SkipWithError("replay failed");
            return;
        }

        // The first tenth of the run warms caches and pools; growth is measured from there.
        const long early = samples[samples.size() / 10].second;
        long lateMax = 0;
        for (size_t i = samples.size() * 9 / 10; i < samples.size(); i++) {
            lateMax = std::max(lateMax, samples[i].second);
        }
        long peak = 0;
        for (const auto& sample : samples) {
            peak = std::max(peak, sample.second);
        }
        state.counters["rss_early_MiB"] = early / 1024.0;
        state.counters["rss_late_MiB"] = lateMax / 1024.0;
        state.counters["growth_ratio"] = static_cast<double>(lateMax) / early;
        printf("\nmemory over %d frames (%u decoded, %u drawn): resident %.1f MiB after 10%%, %.1f MiB at "
               "the end, "
               "peak %.1f MiB; ratio %.3f\n",
               results.replay.delivered, results.framesDecoded, results.framesDrawn, early / 1024.0,
               lateMax / 1024.0, peak / 1024.0, static_cast<double>(lateMax) / early);
        fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark(c.name, [c](benchmark::State& state) { BM_Pipeline(state, c); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    for (const Case& c : kCases) {
        if (c.vulkan) {
            continue; // the same decoding as the SDL cases
        }
        benchmark::RegisterBenchmark((std::string(c.name) + "_decode_only").c_str(),
                                     [c](benchmark::State& state) { BM_DecodeOnly(state, c); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    for (const char* name : {"h264_720p60", "h264_1080p60"}) {
        for (const Case& c : kCases) {
            if (std::string(c.name) == name) {
                benchmark::RegisterBenchmark((std::string(c.name) + "_hostsim").c_str(),
                                             [c](benchmark::State& state) { BM_FromHost(state, c); })
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    benchmark::RegisterBenchmark("memory_10000_frames", BM_MemoryOver10000Frames)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
