// vantorell-streamdriver: runs one connection of the streaming protocol core against a host from
// command-line server information and settings, prints every stage and callback on standard output
// (one event per line), the core's log on standard error, and can write the received video frames and
// audio packets to files, and feeds input calls read from standard input. Uses only the core's public
// header.
//
// Exit status: 0 when the connection started and ended without a termination code other than 0,
// 2 when start failed, 3 when the host or the core terminated the stream with an error, 1 for bad
// arguments.

#include "StreamProtocol.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Shared by event and logLine, so that lines written from the core's threads and from the main
// thread never mix within one line.
std::mutex g_outputLock;
// g_stateLock and g_stateChanged let streamTerminated wake the main loop while it waits with
// standard input closed.
std::mutex g_stateLock;
std::condition_variable g_stateChanged;
bool g_terminated = false; // guarded by g_stateLock
int g_terminationCode = 0; // guarded by g_stateLock
// The output files are opened in main before the connection starts and closed only after
// stopStreamConnection returns. Each is null when its option was not given, and the callbacks
// check for that.
FILE* g_videoOut = nullptr;
FILE* g_audioOut = nullptr;
FILE* g_frameLog = nullptr;
// The first frame numbered at least this one the decoder sees gets DECODE_NEED_IDR (once), or -1. At
// least, because a frame the queue dropped on overflow never reaches the decoder.
int g_needIdrAt = -1;
// Set from --decode-delay-ms; submitDecodeUnit sleeps this long before it handles each frame.
int g_decodeDelayMs = 0;
// Written by the core's video (or pull) and audio threads, read after the stream stopped.
std::atomic<int> g_videoFrames{0};
std::atomic<int> g_idrFrames{0};
std::atomic<int> g_audioPackets{0};
std::atomic<int> g_audioLost{0};
// The pull renderer's thread (CAPABILITY_PULL_RENDERER).
std::thread g_puller;
// Set by videoStop to end pullFramesMain; cleared by videoStart before the thread is created.
std::atomic<bool> g_pullerStop{false};
// The connection stage most recently started (0 before the first).
std::atomic<int> g_stageStarted{0};
// videoSetup and audioInit return these unchanged, so a nonzero --fail-video-setup or
// --fail-audio-init makes that callback refuse. The default 0 accepts.
int g_failVideoSetup = 0;
int g_failAudioInit = 0;

void event(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes one event line to standard output and flushes it at once, so a reader of the pipe sees
// each event as it happens. The newline is added here, so callers pass none.
void event(const char* format, ...)
{
    std::lock_guard<std::mutex> guard(g_outputLock);
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fputc('\n', stdout);
    fflush(stdout);
}

// A newline is appended only when the format string does not already end in one, so each log call
// ends on a fresh line. The check looks at the format string, not at the formatted text.
void logLine(const char* format, ...)
{
    std::lock_guard<std::mutex> guard(g_outputLock);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    size_t length = strlen(format);
    if (length == 0 || format[length - 1] != '\n') {
        fputc('\n', stderr);
    }
    fflush(stderr);
}

void stageStarting(int stage)
{
    // Stored before the event is printed, so that the interrupter thread in main, which polls this
    // value, can start counting from this stage.
    g_stageStarted = stage;
    event("stage-starting %d %s", stage, connectionStageName(stage));
}

void stageDone(int stage)
{
    event("stage-done %d %s", stage, connectionStageName(stage));
}

void stageFailed(int stage, int error)
{
    event("stage-failed %d %s %d", stage, connectionStageName(stage), error);
}

void connectionStarted()
{
    event("connection-started");
}

void streamTerminated(int code)
{
    {
        // Recorded before it is printed: whoever reacts to the line must find the state set.
        std::lock_guard<std::mutex> guard(g_stateLock);
        g_terminated = true;
        g_terminationCode = code;
        g_stateChanged.notify_all();
    }
    // Printed outside g_stateLock, so the main loop is not held up by output while it checks the
    // state.
    event("terminated %d", code);
}

void rumble(uint16_t controller, uint16_t low, uint16_t high)
{
    event("rumble %u %u %u", controller, low, high);
}

void linkStatusChanged(int status)
{
    event("link-status %d", status);
}

// When the host supplied metadata, all thirteen values go on one line in the struct's field order.
// Otherwise only the enabled flag is printed.
void hdrModeChanged(bool enabled)
{
    HDR_METADATA metadata;
    if (hostHdrMetadata(&metadata)) {
        event("hdr %d metadata %u %u %u %u %u %u %u %u %u %u %u %u %u", enabled ? 1 : 0,
              metadata.displayPrimaries[0].x, metadata.displayPrimaries[0].y, metadata.displayPrimaries[1].x,
              metadata.displayPrimaries[1].y, metadata.displayPrimaries[2].x, metadata.displayPrimaries[2].y,
              metadata.whitePoint.x, metadata.whitePoint.y, metadata.maxDisplayLuminance,
              metadata.minDisplayLuminance, metadata.maxContentLightLevel, metadata.maxFrameAverageLightLevel,
              metadata.maxFullFrameLuminance);
    } else {
        event("hdr %d", enabled ? 1 : 0);
    }
}

void triggerRumble(uint16_t controller, uint16_t left, uint16_t right)
{
    event("trigger-rumble %u %u %u", controller, left, right);
}

void motionReportRequest(uint16_t controller, uint8_t type, uint16_t rate)
{
    event("motion %u %u %u", controller, type, rate);
}

void ledColorRequest(uint16_t controller, uint8_t red, uint8_t green, uint8_t blue)
{
    event("led %u %u %u %u", controller, red, green, blue);
}

// Each side's 10 parameter bytes become 20 hex digits, with a space between the two sides. That
// makes 41 characters, well within the 128-byte buffer.
void adaptiveTriggerRequest(uint16_t controller, uint8_t flags, uint8_t typeLeft, uint8_t typeRight,
                            const uint8_t* left, const uint8_t* right)
{
    char text[128];
    int used = 0;
    for (int i = 0; i < 10; i++) {
        used += snprintf(text + used, sizeof(text) - (size_t)used, "%02x", left[i]);
    }
    used += snprintf(text + used, sizeof(text) - (size_t)used, " ");
    for (int i = 0; i < 10; i++) {
        used += snprintf(text + used, sizeof(text) - (size_t)used, "%02x", right[i]);
    }
    event("adaptive %u %u %u %u %s", controller, flags, typeLeft, typeRight, text);
}

// Only logs the negotiated format, size and rate. The return value is the configured refusal code.
int videoSetup(int format, int width, int height, int fps, void*, int)
{
    event("video-setup 0x%x %d %d %d", format, width, height, fps);
    return g_failVideoSetup;
}

// Writes the frame's buffers to --video-out and one line to --frame-log:
// "<frame number> <type> <full length> <host latency> <rtp timestamp> <buffer kinds, comma separated>".
int submitDecodeUnit(PFRAME_UNIT frame)
{
    // The delay comes before anything is written, holding whichever thread called in: the core's
    // video thread, or the puller in pull mode.
    if (g_decodeDelayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_decodeDelayMs));
    }
    std::string kinds;
    // Each buffer is written in list order, so --video-out holds every frame's buffers back to
    // back. Their kinds are collected as text such as "0,0,1" for the frame log.
    for (PFRAME_BUFFER_ENTRY entry = frame->bufferList; entry != nullptr; entry = entry->next) {
        if (g_videoOut != nullptr) {
            fwrite(entry->data, 1, (size_t)entry->length, g_videoOut);
        }
        if (!kinds.empty()) {
            kinds += ',';
        }
        kinds += std::to_string(entry->bufferKind);
    }
    if (g_frameLog != nullptr) {
        fprintf(g_frameLog, "%d %d %d %u %u %s\n", frame->frameNumber, frame->frameType, frame->fullLength,
                frame->hostProcessingLatency, frame->rtpTimestamp, kinds.c_str());
    }
    // Every frame that reaches here is counted, including the one answered with DECODE_NEED_IDR.
    g_videoFrames++;
    if (frame->frameType == FRAME_KIND_IDR) {
        g_idrFrames++;
    }
    // Uses >= so that with --need-idr-at 100 and frame 100 never delivered, frame 101 gets the
    // answer instead. Resetting to -1 makes it happen only once.
    if (g_needIdrAt >= 0 && frame->frameNumber >= g_needIdrAt) {
        g_needIdrAt = -1;
        event("decoder-needs-idr %d", frame->frameNumber);
        return DECODE_NEED_IDR;
    }
    return DECODE_OK;
}

// Pull-renderer loop: waits for a frame, runs it through the same handler as push mode and hands
// the result back with completeVideoFrame. A failed wait just goes back to check the stop flag.
void pullFramesMain()
{
    while (!g_pullerStop) {
        PFRAME_UNIT frame = nullptr;
        if (!waitForNextVideoFrame(&frame)) {
            continue;
        }
        // Every frame taken from waitForNextVideoFrame is passed to completeVideoFrame with the
        // handler's result.
        completeVideoFrame(frame, submitDecodeUnit(frame));
    }
}

void videoStart()
{
    // Cleared before the thread starts, so a second start after a stop does not exit at once.
    g_pullerStop = false;
    g_puller = std::thread(pullFramesMain);
}

// A pull renderer finishes with every frame before the stream's stop returns.
void videoStop()
{
    // The flag is set before the waiter is woken, so the puller sees it on its next check instead
    // of waiting again. The join returns only once the thread has left its loop.
    g_pullerStop = true;
    wakeVideoFrameWaiter();
    if (g_puller.joinable()) {
        g_puller.join();
    }
}

// Builds a comma-separated channel mapping, such as "0,1" for stereo. At most 8 channels are
// listed.
int audioInit(int layoutCode, const AUDIO_STREAM_LAYOUT* layout, void*, int)
{
    char mapping[32] = "";
    for (int i = 0; i < layout->channelCount && i < 8; i++) {
        snprintf(mapping + strlen(mapping), sizeof(mapping) - strlen(mapping), "%s%u", i ? "," : "",
                 layout->mapping[i]);
    }
    event("audio-init 0x%x %d %d %d %d %d %s", layoutCode, layout->sampleRate, layout->channelCount,
          layout->streams, layout->coupledStreams, layout->samplesPerFrame, mapping);
    return g_failAudioInit;
}

// A null or empty packet is counted both as a packet and as a lost one.
void playPacket(char* data, int length)
{
    g_audioPackets++;
    if (data == nullptr || length == 0) {
        g_audioLost++;
    }
    if (g_audioOut != nullptr) {
        // Each packet length-prefixed (32-bit little-endian) so lost packets (length 0) stay visible.
        uint8_t prefix[4] = {(uint8_t)length, (uint8_t)(length >> 8), (uint8_t)(length >> 16),
                             (uint8_t)(length >> 24)};
        fwrite(prefix, 1, sizeof(prefix), g_audioOut);
        if (data != nullptr && length > 0) {
            fwrite(data, 1, (size_t)length, g_audioOut);
        }
    }
}

// Requires exactly size*2 characters, so the 16-byte key needs 32. It returns false on a wrong
// length or a pair that does not scan, and out may already be partly written by then.
bool parseHex(const char* text, unsigned char* out, size_t size)
{
    if (strlen(text) != size * 2) {
        return false;
    }
    for (size_t i = 0; i < size; i++) {
        unsigned int byte;
        if (sscanf(text + 2 * i, "%2x", &byte) != 1) {
            return false;
        }
        out[i] = (unsigned char)byte;
    }
    return true;
}

// Uses base 0, so "0x10" and "16" both give 16, and "010" gives 8. Empty text or trailing
// characters fail.
bool parseInt(const char* text, int* value)
{
    char* end = nullptr;
    long parsed = strtol(text, &end, 0);
    if (end == text || *end != '\0') {
        return false;
    }
    *value = (int)parsed;
    return true;
}

// Runs one input command from standard input and prints "input <command> <result>[*<count>]..."
// (results of repeated calls run-length coded as result*count). False when the line is not an input command.
bool runInputCommand(const char* line)
{
    // The command name is at most 31 characters. %n records where the arguments begin.
    char name[32] = "";
    int consumed = 0;
    if (sscanf(line, "%31s%n", name, &consumed) != 1) {
        return false;
    }
    const char* rest = line + consumed;
    std::string command = name;
    std::vector<int> results;
    // Each parser reads count values starting at rest, and moves rest forward only when all of
    // them parsed, so that repeat or a later parser continues after them.
    auto numbers = [&](int count, long* out) {
        char* end = nullptr;
        const char* p = rest;
        for (int i = 0; i < count; i++) {
            out[i] = strtol(p, &end, 0);
            if (end == p) {
                return false;
            }
            p = end;
        }
        rest = p;
        return true;
    };
    auto floats = [&](int count, float* out) {
        char* end = nullptr;
        const char* p = rest;
        for (int i = 0; i < count; i++) {
            out[i] = strtof(p, &end);
            if (end == p) {
                return false;
            }
            p = end;
        }
        rest = p;
        return true;
    };
    // An optional trailing repeat count.
    auto repeat = [&]() {
        char* end = nullptr;
        long count = strtol(rest, &end, 0);
        // A missing, non-numeric, zero or negative count means one call. For example "move 5 -3 4"
        // queues four relative moves of (5, -3).
        return end == rest || count < 1 ? 1L : count;
    };
    long n[10];
    float f[6];
    // A known command whose numbers fail to parse falls through to the final else. It returns
    // false, so main then treats the line as "idr", "stop" or nothing.
    if (command == "key" && numbers(4, n)) {
        for (long i = 0, count = repeat(); i < count; i++) {
            results.push_back(queueKeyboardEvent((short)n[0], (char)n[1], (char)n[2], (char)n[3]));
        }
    } else if (command == "move" && numbers(2, n)) {
        for (long i = 0, count = repeat(); i < count; i++) {
            results.push_back(queueRelativeMouseMove((short)n[0], (short)n[1]));
        }
    } else if (command == "abs" && numbers(4, n)) {
        results.push_back(queueAbsoluteMousePosition((short)n[0], (short)n[1], (short)n[2], (short)n[3]));
    } else if (command == "button" && numbers(2, n)) {
        results.push_back(queueMouseButton((char)n[0], (int)n[1]));
    } else if (command == "scroll" && numbers(1, n)) {
        results.push_back(queueScroll((short)n[0]));
    } else if (command == "scroll-clicks" && numbers(1, n)) {
        results.push_back(queueScrollClicks((signed char)n[0]));
    } else if (command == "hscroll" && numbers(1, n)) {
        results.push_back(queueHorizontalScroll((short)n[0]));
    } else if (command == "hscroll-clicks" && numbers(1, n)) {
        results.push_back(queueHorizontalScrollClicks((signed char)n[0]));
    } else if (command == "text") {
        // The UTF-8 bytes in hex, so any byte sequence can be sent.
        char hex[1024] = "";
        std::string bytes;
        if (sscanf(rest, "%1023s", hex) == 1) {
            // Each pair of hex digits becomes one byte, and a last unpaired digit is dropped. For
            // example "48656" sends the two bytes 0x48 0x65.
            for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
                unsigned int byte = 0;
                sscanf(hex + i, "%2x", &byte);
                bytes.push_back((char)byte);
            }
        }
        results.push_back(queueUtf8Text(bytes.data(), (unsigned int)bytes.size()));
    } else if (command == "touch" && numbers(2, n) && floats(5, f)) {
        long rotation[1];
        results.push_back(numbers(1, rotation) ? queueTouchEvent((uint8_t)n[0], (uint32_t)n[1], f[0], f[1],
                                                                 f[2], f[3], f[4], (uint16_t)rotation[0])
                                               : -100);
    } else if (command == "pen" && numbers(3, n) && floats(5, f)) {
        long tail[2];
        results.push_back(numbers(2, tail)
                              ? queuePenEvent((uint8_t)n[0], (uint8_t)n[1], (uint8_t)n[2], f[0], f[1], f[2],
                                              f[3], f[4], (uint16_t)tail[0], (uint8_t)tail[1])
                              : -100);
    } else if (command == "state" && numbers(9, n)) {
        for (long i = 0, count = repeat(); i < count; i++) {
            // Repeats move every stick by the repeat index, so merged states stay recognisable.
            short delta = (short)i;
            // For example "state 0 1 0 0 0 10 10 10 10 3" sends three states whose sticks read 10,
            // 11 and 12.
            results.push_back(queueControllerState(
                (short)n[0], (short)n[1], (int)n[2], (unsigned char)n[3], (unsigned char)n[4],
                (short)(n[5] + delta), (short)(n[6] + delta), (short)(n[7] + delta), (short)(n[8] + delta)));
        }
    } else if (command == "arrival" && numbers(5, n)) {
        results.push_back(queueControllerArrival((uint8_t)n[0], (uint16_t)n[1], (uint8_t)n[2], (uint32_t)n[3],
                                                 (uint16_t)n[4]));
    } else if (command == "ctouch" && numbers(4, n) && floats(3, f)) {
        results.push_back(queueControllerTouch((uint8_t)n[0], (uint8_t)n[1], (uint8_t)n[2], (uint32_t)n[3],
                                               f[0], f[1], f[2]));
    } else if (command == "motion" && numbers(2, n) && floats(3, f)) {
        for (long i = 0, count = repeat(); i < count; i++) {
            results.push_back(queueControllerMotion((uint8_t)n[0], (uint8_t)n[1], f[0], f[1], f[2]));
        }
    } else if (command == "battery" && numbers(3, n)) {
        results.push_back(queueControllerBattery((uint8_t)n[0], (uint8_t)n[1], (uint8_t)n[2]));
    } else if (command == "sleep" && numbers(1, n)) {
        // Sleeps on the main thread, so later input lines wait until it returns. It reports 0 as
        // its result.
        std::this_thread::sleep_for(std::chrono::milliseconds(n[0]));
        results.push_back(0);
    } else {
        return false;
    }
    std::string text = "input " + command;
    // Equal neighbouring results collapse into one entry. For example, results 0, 0, 0, -1 for
    // "key" print "input key 0*3 -1".
    for (size_t i = 0; i < results.size();) {
        size_t run = i;
        while (run < results.size() && results[run] == results[i]) {
            run++;
        }
        text += ' ';
        text += std::to_string(results[i]);
        if (run - i > 1) {
            text += '*';
            text += std::to_string(run - i);
        }
        i = run;
    }
    // The text is passed through "%s" so that a '%' in a command name is not taken as a format
    // directive.
    event("%s", text.c_str());
    return true;
}

void usage()
{
    fprintf(stderr,
            "usage: vantorell-streamdriver --address HOST [options]\n"
            "  --app-version V        host app version (default 7.1.431.-1)\n"
            "  --gfe-version V        host GFE version (logged only)\n"
            "  --rtsp-url URL         sessionUrl0 of the launch answer\n"
            "  --codec-support MASK   serverCodecModeSupport (default 0x0F0301)\n"
            "  --key HEX32            the stream's AES key (rikey)\n"
            "  --key-id N             the key id (rikeyid)\n"
            "  --width N --height N --fps N --bitrate KBPS --packet-size N\n"
            "  --remote-mode 0|1|2    local, remote, automatic\n"
            "  --audio stereo|5.1|7.1|CODE\n"
            "  --formats MASK         accepted VFMT_* formats (default 0x0101)\n"
            "  --refresh X100 --color-space N --color-range 0|1 --encrypt WISHES\n"
            "  --video-caps N --audio-caps N\n"
            "  --run-ms N             keep the stream N ms after start (until termination)\n"
            "  --interrupt-after-ms N interrupt the start after N ms\n"
            "  --interrupt-in-stage S count those N ms from the start of connection stage S\n"
            "  --video-out FILE --audio-out FILE\n"
            "  --frame-log FILE       one line per frame: number type length latency timestamp buffer-kinds\n"
            "  --need-idr-at N        the decoder answers frame N (or the first after it) with DECODE_NEED_IDR\n"
            "  --decode-delay-ms N    the decoder takes N ms per frame\n"
            "  --pull 1               a pull renderer: frames are taken on a thread of the driver\n"
            "  --fail-video-setup N --fail-audio-init N   make the renderer refuse\n"
            "Standard input while running: \"idr\" requests an IDR frame, \"stop\" ends the stream;\n"
            "input, one call per line (numbers decimal or 0x-hex, [N] repeats the call N times):\n"
            "  key CODE ACTION MODIFIERS FLAGS [N]    move DX DY [N]    abs X Y WIDTH HEIGHT\n"
            "  button ACTION BUTTON    scroll AMOUNT    scroll-clicks N    hscroll AMOUNT\n"
            "  hscroll-clicks N    text UTF8HEX\n"
            "  touch TYPE POINTER X Y PRESSURE MAJOR MINOR ROTATION\n"
            "  pen TYPE TOOL BUTTONS X Y PRESSURE MAJOR MINOR ROTATION TILT\n"
            "  state PAD MASK BUTTONS LT RT LX LY RX RY [N] (repeat i adds i to each stick)\n"
            "  arrival PAD MASK TYPE BUTTONS CAPABILITIES    ctouch PAD TYPE TOUCHPAD POINTER X Y PRESSURE\n"
            "  motion PAD TYPE X Y Z [N]    battery PAD STATE PERCENT    sleep MS\n"
            "Each prints \"input <command> <result>[*<count>] ...\".\n");
}

} // namespace

int main(int argc, char** argv)
{
    // Zeroed first so that every field not set here or by an option is zero or null. This includes
    // hostAddress, which is checked after parsing.
    SERVER_INFORMATION server;
    memset(&server, 0, sizeof(server));
    server.hostAppVersion = "7.1.431.-1";
    server.hostGfeVersion = "";
    server.serverCodecModeSupport = 0x0F0301;

    STREAM_SETTINGS settings;
    // Starts from resetStreamSettings, then overrides the fields the driver sets by default.
    // Options below may override them again.
    resetStreamSettings(&settings);
    settings.width = 1280;
    settings.height = 720;
    settings.fps = 60;
    settings.bitrate = 20000;
    settings.packetSize = 1392;
    settings.remoteMode = REMOTE_MODE_LOCAL;
    settings.audioLayoutCode = AUDIO_LAYOUT_STEREO;
    settings.acceptedFormats = VFMT_H264 | VFMT_HEVC;
    settings.clientRefreshRateX100 = 6000;

    VIDEO_CALLBACKS video;
    resetVideoCallbacks(&video);
    video.setup = videoSetup;
    video.submitDecodeUnit = submitDecodeUnit;
    AUDIO_CALLBACKS audio;
    resetAudioCallbacks(&audio);
    audio.init = audioInit;
    audio.playPacket = playPacket;

    int runMs = 0;
    int interruptAfterMs = -1;
    int interruptInStage = 0;
    const char* videoPath = nullptr;
    const char* audioPath = nullptr;
    bool pullFrames = false;

    // Every option takes a value, --pull 1 included, so arguments are consumed in pairs. An option
    // left without a value is a usage error.
    for (int i = 1; i < argc; i++) {
        std::string option = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 1;
        }
        const char* value = argv[++i];
        int number = 0;
        // The value is parsed as a number up front. needNumber rejects it only for options that
        // need a number, exiting with status 1.
        bool numeric = parseInt(value, &number);
        auto needNumber = [&]() {
            if (!numeric) {
                fprintf(stderr, "%s needs a number, not \"%s\"\n", option.c_str(), value);
                exit(1);
            }
            return number;
        };
        if (option == "--address") {
            server.hostAddress = value;
        } else if (option == "--app-version") {
            server.hostAppVersion = value;
        } else if (option == "--gfe-version") {
            server.hostGfeVersion = value;
        } else if (option == "--rtsp-url") {
            server.rtspUrl = value;
        } else if (option == "--codec-support") {
            server.serverCodecModeSupport = needNumber();
        } else if (option == "--key") {
            if (!parseHex(value, settings.streamAesKey, sizeof(settings.streamAesKey))) {
                fprintf(stderr, "--key needs 32 hex digits\n");
                return 1;
            }
        } else if (option == "--key-id") {
            // The key id goes big-endian into the first four IV bytes. For example 258 (0x102)
            // gives 00 00 01 02, and the remaining IV bytes keep their reset values.
            uint32_t keyId = (uint32_t)needNumber();
            settings.streamAesIv[0] = (unsigned char)(keyId >> 24);
            settings.streamAesIv[1] = (unsigned char)(keyId >> 16);
            settings.streamAesIv[2] = (unsigned char)(keyId >> 8);
            settings.streamAesIv[3] = (unsigned char)keyId;
        } else if (option == "--width") {
            settings.width = needNumber();
        } else if (option == "--height") {
            settings.height = needNumber();
        } else if (option == "--fps") {
            settings.fps = needNumber();
        } else if (option == "--bitrate") {
            settings.bitrate = needNumber();
        } else if (option == "--packet-size") {
            settings.packetSize = needNumber();
        } else if (option == "--remote-mode") {
            settings.remoteMode = needNumber();
        } else if (option == "--audio") {
            std::string layout = value;
            // Named layouts map to constants; any other text must parse as a number, or the
            // program exits through needNumber.
            settings.audioLayoutCode = layout == "stereo" ? AUDIO_LAYOUT_STEREO
                                       : layout == "5.1"  ? AUDIO_LAYOUT_51_SURROUND
                                       : layout == "7.1"  ? AUDIO_LAYOUT_71_SURROUND
                                                          : needNumber();
        } else if (option == "--formats") {
            settings.acceptedFormats = needNumber();
        } else if (option == "--refresh") {
            settings.clientRefreshRateX100 = needNumber();
        } else if (option == "--color-space") {
            settings.colorSpace = needNumber();
        } else if (option == "--color-range") {
            settings.colorRange = needNumber();
        } else if (option == "--encrypt") {
            settings.encryptWishes = needNumber();
        } else if (option == "--video-caps") {
            video.capabilities = needNumber();
        } else if (option == "--audio-caps") {
            audio.capabilities = needNumber();
        } else if (option == "--run-ms") {
            runMs = needNumber();
        } else if (option == "--interrupt-after-ms") {
            interruptAfterMs = needNumber();
        } else if (option == "--interrupt-in-stage") {
            interruptInStage = needNumber();
        } else if (option == "--video-out") {
            videoPath = value;
        } else if (option == "--audio-out") {
            audioPath = value;
        } else if (option == "--frame-log") {
            // Opened while parsing, unlike --video-out and --audio-out, which are opened only
            // after all options are read.
            if ((g_frameLog = fopen(value, "w")) == nullptr) {
                fprintf(stderr, "cannot write %s\n", value);
                return 1;
            }
            // Line by line, so that a reader can tell when the frames have stopped coming.
            setvbuf(g_frameLog, nullptr, _IOLBF, 0);
        } else if (option == "--pull") {
            pullFrames = needNumber() != 0;
        } else if (option == "--need-idr-at") {
            g_needIdrAt = needNumber();
        } else if (option == "--decode-delay-ms") {
            g_decodeDelayMs = needNumber();
        } else if (option == "--fail-video-setup") {
            g_failVideoSetup = needNumber();
        } else if (option == "--fail-audio-init") {
            g_failAudioInit = needNumber();
        } else {
            usage();
            return 1;
        }
    }
    // --address is the only required option.
    if (server.hostAddress == nullptr) {
        usage();
        return 1;
    }
    // Pull mode advertises the pull capability, removes the push callback, and adds start/stop
    // hooks that run the puller thread. Frames then reach submitDecodeUnit only through
    // pullFramesMain.
    if (pullFrames) {
        video.capabilities |= CAPABILITY_PULL_RENDERER;
        video.submitDecodeUnit = nullptr;
        video.start = videoStart;
        video.stop = videoStop;
    }
    // The files are created in binary mode before connecting. Failing to create one ends the run
    // with status 1.
    if (videoPath != nullptr && (g_videoOut = fopen(videoPath, "wb")) == nullptr) {
        fprintf(stderr, "cannot write %s\n", videoPath);
        return 1;
    }
    if (audioPath != nullptr && (g_audioOut = fopen(audioPath, "wb")) == nullptr) {
        fprintf(stderr, "cannot write %s\n", audioPath);
        return 1;
    }

    CONNECTION_CALLBACKS callbacks;
    // Zeroed so that any callback not assigned below is null.
    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.stageStarting = stageStarting;
    callbacks.stageDone = stageDone;
    callbacks.stageFailed = stageFailed;
    callbacks.connectionStarted = connectionStarted;
    callbacks.streamTerminated = streamTerminated;
    callbacks.logLine = logLine;
    callbacks.rumble = rumble;
    callbacks.linkStatusChanged = linkStatusChanged;
    callbacks.hdrModeChanged = hdrModeChanged;
    callbacks.triggerRumble = triggerRumble;
    callbacks.motionReportRequest = motionReportRequest;
    callbacks.ledColorRequest = ledColorRequest;
    callbacks.adaptiveTriggerRequest = adaptiveTriggerRequest;

    // Set once startStreamConnection returns. The interrupter then stops waiting and never
    // interrupts a start that has already finished.
    std::atomic<bool> startReturned{false};
    std::thread interrupter;
    auto started = std::chrono::steady_clock::now();
    // With --interrupt-in-stage 3 --interrupt-after-ms 50, the thread waits until stage 3 has
    // started and then 50 ms more. With the default stage 0, the first wait ends at once, because
    // g_stageStarted starts at 0.
    if (interruptAfterMs >= 0) {
        interrupter = std::thread([&]() {
            // A stage to wait for makes the moment independent of how long the earlier stages take.
            while (!startReturned && g_stageStarted < interruptInStage) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(interruptAfterMs);
            while (!startReturned && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (!startReturned) {
                event("interrupting %lld",
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count()));
                interruptStreamConnection();
            }
        });
    }

    // Blocks until the connection is up or has failed. The stage callbacks report progress
    // meanwhile, and the interrupter may cut it short.
    int result =
        startStreamConnection(&server, &settings, &callbacks, &video, &audio, nullptr, 0, nullptr, 0);
    startReturned = true;
    long long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    event("start-result %d %lld", result, elapsed);
    // Joined before going on. Once startReturned is set, both of the interrupter's loops end on
    // their next check.
    if (interrupter.joinable()) {
        interrupter.join();
    }

    int exitCode = 0;
    // A failed start skips the run loop and goes straight to stopStreamConnection, with exit code
    // 2.
    if (result != 0) {
        exitCode = 2;
    } else {
        // Run until the time is up, the stream terminates, or standard input says "stop".
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(runMs);
        bool inputOpen = true;
        bool stopRequested = false;
        // Read with read(), not stdio: a burst of lines must not sit in a stdio buffer poll() cannot see.
        std::string pending;
        while (!stopRequested) {
            {
                std::unique_lock<std::mutex> guard(g_stateLock);
                // Termination and the deadline are checked at the top of each pass, under the lock
                // that streamTerminated uses.
                if (g_terminated || std::chrono::steady_clock::now() >= deadline) {
                    break;
                }
            }
            // After standard input ends, the loop blocks on the condition variable until
            // termination or the deadline instead of polling.
            if (!inputOpen) {
                std::unique_lock<std::mutex> guard(g_stateLock);
                g_stateChanged.wait_until(guard, deadline, [] { return g_terminated; });
                continue;
            }
            struct pollfd entry = {STDIN_FILENO, POLLIN, 0};
            // The 20 ms poll makes termination and the deadline get rechecked while input is idle.
            // A timeout or a poll error simply loops.
            if (poll(&entry, 1, 20) <= 0) {
                continue;
            }
            char chunk[4096];
            ssize_t count = read(STDIN_FILENO, chunk, sizeof(chunk));
            // End of file (0) or a read error closes input for the rest of the run.
            if (count <= 0) {
                inputOpen = false;
                continue;
            }
            pending.append(chunk, (size_t)count);
            size_t end;
            // Only complete lines are handled; a partial line waits in pending for its newline.
            // After "stop", the remaining lines are left unprocessed.
            while (!stopRequested && (end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (runInputCommand(line.c_str())) {
                    continue;
                }
                // Lines that are not input commands match by prefix, so "idr" and "stopnow" both
                // count. Any other line is ignored.
                if (line.rfind("idr", 0) == 0) {
                    requestIdrFrame();
                    event("idr-requested");
                } else if (line.rfind("stop", 0) == 0) {
                    stopRequested = true;
                }
            }
        }
        std::lock_guard<std::mutex> guard(g_stateLock);
        // Exit code 3 only when the stream terminated with a nonzero code. Ending by time, by
        // "stop" or with code 0 keeps 0.
        if (g_terminated && g_terminationCode != 0) {
            exitCode = 3;
        }
    }

    // Reached on every path after the start, including a failed one. The counters and files are
    // read and closed only after it returns.
    stopStreamConnection();
    event("video-frames %d idr %d", g_videoFrames.load(), g_idrFrames.load());
    event("audio-packets %d lost %d", g_audioPackets.load(), g_audioLost.load());
    event("stopped");
    // Each file is closed only if it was opened. This happens last, after the final events have
    // been printed.
    if (g_videoOut != nullptr) {
        fclose(g_videoOut);
    }
    if (g_frameLog != nullptr) {
        fclose(g_frameLog);
    }
    if (g_audioOut != nullptr) {
        fclose(g_audioOut);
    }
    return exitCode;
}
