// The connection lifecycle: validation, the eleven stages, asynchronous termination and stop.
#include "StreamProtocol.h"

#include "AudioStreamInternal.h"
#include "ConnectionState.h"
#include "ControlStream.h"
#include "EnetSupport.h"
#include "InputStreamInternal.h"
#include "Platform.h"
#include "PlatformSockets.h"
#include "RtspHandshake.h"
#include "VideoStreamInternal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <enet/enet.h>
#include <mutex>
#include <netinet/in.h>
#include <unistd.h>

// The one global record of the session: the stages below fill it in order, later stages and other
// threads read it, and stop walks back through it.
ConnectionState g_connection;

namespace {

// Every video datagram carries at most packetSize + 16 bytes plus 32 for encryption; this keeps that
// within one IPv4 UDP datagram (65507 bytes), as a multiple of 16.
constexpr int kMaxPacketSize = ((65507 - 16 - 32) / 16) * 16;

// Serializes termination reporting against start and stop. The atomic flags terminated and
// interrupted are also written under it, so a report cannot slip in between a check and a stop.
std::mutex s_terminationLock;
// The termination thread waits here until start has returned or stop has begun. setStartRunning
// and stopStreamConnection notify it after changing either condition.
std::condition_variable s_terminationGate;
PlatformThread* s_terminationThread = nullptr; // guarded by s_terminationLock
int s_terminationCode = 0;                     // guarded by s_terminationLock (read by "AsyncTerm")
bool s_startRunning = false;                   // guarded by s_terminationLock
bool s_stopping = false;                       // guarded by s_terminationLock
// Not guarded by the lock: only platform init and cleanup touch it, and both run on the starting
// or stopping thread. It keeps each enet_deinitialize paired with one successful init.
bool s_enetInitialized = false;

void noopLog(const char*, ...) {}
void noopStage(int) {}
void noopStageFailed(int, int) {}
void noopVoid() {}
void noopInt(int) {}
void noopRumble(uint16_t, uint16_t, uint16_t) {}
void noopHdr(bool) {}
void noopMotion(uint16_t, uint8_t, uint16_t) {}
void noopLed(uint16_t, uint8_t, uint8_t, uint8_t) {}
void noopAdaptive(uint16_t, uint8_t, uint8_t, uint8_t, const uint8_t*, const uint8_t*) {}
int noopVideoSetup(int, int, int, int, void*, int)
{
    return 0;
}
int noopSubmit(PFRAME_UNIT)
{
    return DECODE_OK;
}
int noopAudioInit(int, const AUDIO_STREAM_LAYOUT*, void*, int)
{
    return 0;
}
void noopPlay(char*, int) {}

// Starting from a zeroed copy means a null given struct behaves like one with every slot empty.
// That is also why a struct cleared by resetVideoCallbacks or resetAudioCallbacks is valid input
// to the matching fill function.
void fillConnectionCallbacks(const CONNECTION_CALLBACKS* given, CONNECTION_CALLBACKS* out)
{
    CONNECTION_CALLBACKS c;
    memset(&c, 0, sizeof(c));
    if (given != nullptr) {
        c = *given;
    }
    c.stageStarting = c.stageStarting ? c.stageStarting : noopStage;
    c.stageDone = c.stageDone ? c.stageDone : noopStage;
    c.stageFailed = c.stageFailed ? c.stageFailed : noopStageFailed;
    c.connectionStarted = c.connectionStarted ? c.connectionStarted : noopVoid;
    c.streamTerminated = c.streamTerminated ? c.streamTerminated : noopInt;
    c.logLine = c.logLine ? c.logLine : noopLog;
    c.rumble = c.rumble ? c.rumble : noopRumble;
    c.linkStatusChanged = c.linkStatusChanged ? c.linkStatusChanged : noopInt;
    c.hdrModeChanged = c.hdrModeChanged ? c.hdrModeChanged : noopHdr;
    c.triggerRumble = c.triggerRumble ? c.triggerRumble : noopRumble;
    c.motionReportRequest = c.motionReportRequest ? c.motionReportRequest : noopMotion;
    c.ledColorRequest = c.ledColorRequest ? c.ledColorRequest : noopLed;
    c.adaptiveTriggerRequest = c.adaptiveTriggerRequest ? c.adaptiveTriggerRequest : noopAdaptive;
    *out = c;
}

// The capabilities bits are copied as given (0 when given is null). validateAndCopy may later
// clear CAPABILITY_RFI_H264 in this copy.
void fillVideoCallbacks(const VIDEO_CALLBACKS* given, VIDEO_CALLBACKS* out)
{
    VIDEO_CALLBACKS v;
    memset(&v, 0, sizeof(v));
    if (given != nullptr) {
        v = *given;
    }
    v.setup = v.setup ? v.setup : noopVideoSetup;
    v.start = v.start ? v.start : noopVoid;
    v.stop = v.stop ? v.stop : noopVoid;
    v.cleanup = v.cleanup ? v.cleanup : noopVoid;
    // A pull renderer takes frames itself; its submit slot stays empty.
    if (v.submitDecodeUnit == nullptr && (v.capabilities & CAPABILITY_PULL_RENDERER) == 0) {
        v.submitDecodeUnit = noopSubmit;
    }
    *out = v;
}

void fillAudioCallbacks(const AUDIO_CALLBACKS* given, AUDIO_CALLBACKS* out)
{
    AUDIO_CALLBACKS a;
    memset(&a, 0, sizeof(a));
    if (given != nullptr) {
        a = *given;
    }
    a.init = a.init ? a.init : noopAudioInit;
    a.start = a.start ? a.start : noopVoid;
    a.stop = a.stop ? a.stop : noopVoid;
    a.cleanup = a.cleanup ? a.cleanup : noopVoid;
    a.playPacket = a.playPacket ? a.playPacket : noopPlay;
    *out = a;
}

// Body of the "AsyncTerm" thread. It copies the code under the lock, then calls the session's
// callback outside it.
void asyncTerminationMain(void*)
{
    int code;
    {
        // A report made while start is still running is delivered once start has returned: the
        // session may stop the connection from the callback, which must not overlap with start.
        // If start fails instead, its own stop drops the report.
        std::unique_lock<std::mutex> guard(s_terminationLock);
        // Example: a report arrives during stage 6 while start is still running, so the thread
        // blocks here. If start succeeds, setStartRunning(false) wakes it and the callback runs.
        // If start fails, stopStreamConnection sets s_stopping first, so the thread wakes and
        // returns without reporting.
        s_terminationGate.wait(guard, [] { return !s_startRunning || s_stopping; });
        if (s_stopping) {
            return;
        }
        code = s_terminationCode;
    }
    // Called without the lock because the callback may call stopStreamConnection, which takes
    // s_terminationLock and then detaches this very thread.
    g_connection.sessionTerminated(code);
}

// Starting clears s_stopping so that a previous session's stop does not silence reports in the new
// one. The notification lets a waiting termination thread re-check its condition.
void setStartRunning(bool running)
{
    std::lock_guard<std::mutex> guard(s_terminationLock);
    s_startRunning = running;
    if (running) {
        s_stopping = false;
    }
    s_terminationGate.notify_all();
}

bool ipv4InPrivateRange(uint32_t address)
{
    return (address & 0xFF000000u) == 0x0A000000u || (address & 0xFFF00000u) == 0xAC100000u ||
           (address & 0xFFFF0000u) == 0xC0A80000u || (address & 0xFFFF0000u) == 0xA9FE0000u;
}

// The clock is initialized on every start; ENet only when no earlier start left it initialized
// without a cleanup. A failed ENet init fails stage 1, and stop then has nothing recorded to undo.
int initializePlatform()
{
    initializeMonotonicClock();
    if (!s_enetInitialized) {
        if (initializeEnetWithPooledMemory() != 0) {
            return -1;
        }
        s_enetInitialized = true;
    }
    // Traffic marks are plain socket options here; the Windows WLAN streaming mode has no
    // counterpart on this platform.
    Log("WLANAPI is not supported on this OS\n");
    return 0;
}

void cleanupPlatform()
{
    if (s_enetInitialized) {
        enet_deinitialize();
        s_enetInitialized = false;
    }
}

// With the default RTSP port it tries 47984, then 47989, then 48010, keeping the first address
// that resolves. A custom port gets two attempts one second apart. The local address and the
// remote-mode choice are worked out only after resolution succeeds.
int resolveHost(const char** failureFormat)
{
    ConnectionState& c = g_connection;
    int error;
    if (c.rtspPort == DEFAULT_RTSP_PORT) {
        error = resolveHostAddress(c.hostAddress.c_str(), AF_UNSPEC, 47984, &c.remoteAddress,
                                   &c.remoteAddressLength);
        if (error != 0) {
            error = resolveHostAddress(c.hostAddress.c_str(), AF_UNSPEC, 47989, &c.remoteAddress,
                                       &c.remoteAddressLength);
        }
        if (error != 0) {
            error = resolveHostAddress(c.hostAddress.c_str(), AF_UNSPEC, 48010, &c.remoteAddress,
                                       &c.remoteAddressLength);
        }
    } else {
        error = resolveHostAddress(c.hostAddress.c_str(), AF_UNSPEC, c.rtspPort, &c.remoteAddress,
                                   &c.remoteAddressLength);
        if (error != 0) {
            sleepMilliseconds(1000);
            error = resolveHostAddress(c.hostAddress.c_str(), AF_UNSPEC, c.rtspPort, &c.remoteAddress,
                                       &c.remoteAddressLength);
        }
    }
    if (error != 0) {
        return error;
    }

    // The local address the host will see: what a UDP "connect" towards it picks.
    *failureFormat = "failed to resolve local addr: %d\n";
    // Connecting a UDP socket sends nothing. It only makes the system pick a route, whose source
    // address getsockname then reports.
    SOCKET probe = socket(c.remoteAddress.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (probe < 0) {
        error = setSocketErrorFromErrno();
        Log("socket() failed: %d\n", error);
        return error;
    }
    struct sockaddr_storage target = c.remoteAddress;
    setAddressPort(&target, c.rtspPort);
    if (connect(probe, (struct sockaddr*)&target, c.remoteAddressLength) < 0) {
        error = setSocketErrorFromErrno();
        Log("UDP connect() failed: %d\n", error);
        closeSocket(probe);
        return error;
    }
    c.localAddressLength = sizeof(c.localAddress);
    if (getsockname(probe, (struct sockaddr*)&c.localAddress, &c.localAddressLength) < 0) {
        error = setSocketErrorFromErrno();
        Log("getsockname() failed: %d\n", error);
        closeSocket(probe);
        // Cleared so that a half-written local address is never taken as valid.
        c.localAddressLength = 0;
        return error;
    }
    closeSocket(probe);

    // Only the automatic mode is resolved here. An explicit local or remote setting is left alone,
    // along with the packet size that was already validated.
    if (c.settings.remoteMode == REMOTE_MODE_AUTO) {
        bool remote;
        uint32_t ipv4 = 0;
        // A NAT64 address counts as remote and gets the IPv4 packet size, because the path behind
        // it is IPv4.
        bool nat64 = isNat64HostAddress(&c.remoteAddress);
        if (nat64) {
            remote = true;
        } else if (c.remoteAddress.ss_family == AF_INET && addressAsIpv4(&c.remoteAddress, &ipv4)) {
            remote = !ipv4InPrivateRange(ntohl(ipv4));
        } else {
            const uint8_t* v6 = ((const struct sockaddr_in6*)&c.remoteAddress)->sin6_addr.s6_addr;
            // fe80::/10 has first byte 0xFE and the top two bits of the second byte equal to 10
            // (0x80 & 0xC0 = 0x80). fec0::/10 has those bits equal to 11. fc00::/7 covers both the
            // fc and fd first bytes.
            bool linkLocal = v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80;
            bool siteLocal = v6[0] == 0xFE && (v6[1] & 0xC0) == 0xC0;
            bool uniqueLocal = (v6[0] & 0xFE) == 0xFC;
            remote = !(linkLocal || siteLocal || uniqueLocal);
        }
        if (remote) {
            c.settings.remoteMode = REMOTE_MODE_REMOTE;
            if (c.remoteAddress.ss_family == AF_INET || nat64) {
                // The packet size is set outright to 1024 or 1184, replacing whatever size the
                // settings held.
                c.settings.packetSize = 1024;
                Log("Packet size capped at 1024 bytes for remote IPv4 streaming\n");
            } else {
                c.settings.packetSize = 1184;
                Log("Packet size capped at 1184 bytes for remote IPv6 streaming\n");
            }
        } else {
            c.settings.remoteMode = REMOTE_MODE_LOCAL;
        }
    }
    return 0;
}

// One row per stage: the text logged before the stage runs, and the printf format used for its
// error code on failure.
struct StageStep
{
    const char* text;
    const char* failureFormat;
};

// Indexed by stage number, so the rows must follow the STAGE_ constants' order. Row 0 (STAGE_NONE)
// is never run, because the loop starts at STAGE_PLATFORM_INIT.
const StageStep kStageSteps[STAGE_MAX] = {
    {"", "failed: %d\n"},
    {"Initializing platform...", "failed: %d\n"},
    {"Resolving host name...", "failed: %d\n"},
    {"Initializing audio stream...", "failed: %d\n"},
    {"Starting RTSP handshake...", "failed: %d\n"},
    {"Initializing control stream...", "failed: %d\n"},
    {"Initializing video stream...", "failed: %d\n"},
    {"Initializing input stream...", "failed: %d\n"},
    {"Starting control stream...", "failed: %d\n"},
    {"Starting video stream...", "Video stream start failed: %d\n"},
    {"Starting audio stream...", "Audio stream start failed: %d\n"},
    {"Starting input stream...", "Input stream start failed: %d\n"},
};

// The initialization stages whose work returns void always succeed. Only name resolution can
// replace the failure format.
int runStageWork(int stage, const char** failureFormat)
{
    ConnectionState& c = g_connection;
    switch (stage) {
    case STAGE_PLATFORM_INIT:
        return initializePlatform();
    case STAGE_NAME_RESOLUTION:
        return resolveHost(failureFormat);
    case STAGE_AUDIO_STREAM_INIT:
        prepareAudioStream();
        return 0;
    case STAGE_RTSP_HANDSHAKE:
        return performRtspHandshake();
    case STAGE_CONTROL_STREAM_INIT:
        prepareControlStream();
        return 0;
    case STAGE_VIDEO_STREAM_INIT:
        prepareVideoStream();
        return 0;
    case STAGE_INPUT_STREAM_INIT:
        prepareInputStream();
        return 0;
    case STAGE_CONTROL_STREAM_START:
        return openControlStream();
    case STAGE_VIDEO_STREAM_START:
        return openVideoStream(c.videoContext, c.videoFlags);
    case STAGE_AUDIO_STREAM_START:
        return openAudioStream(c.audioContext, c.audioFlags);
    case STAGE_INPUT_STREAM_START:
        return openInputStream();
    default:
        return -1;
    }
}

// The session's inputs, copied and checked. -1 (after one log line) when they cannot be used.
int validateAndCopy(const SERVER_INFORMATION* serverInfo, const STREAM_SETTINGS* settings,
                    const CONNECTION_CALLBACKS* connectionCallbacks, const VIDEO_CALLBACKS* videoCallbacks,
                    const AUDIO_CALLBACKS* audioCallbacks)
{
    ConnectionState& c = g_connection;
    // The log callback is needed for the messages of the checks themselves.
    fillConnectionCallbacks(connectionCallbacks, &c.callbacks);
    // This is the callback the termination thread calls; after the fill above it is never null.
    c.sessionTerminated = c.callbacks.streamTerminated;

    // Checked on the caller's own struct before the null checks, because fillVideoCallbacks would
    // later put a no-op into an empty submit slot.
    if (videoCallbacks != nullptr && (videoCallbacks->capabilities & CAPABILITY_PULL_RENDERER) != 0) {
        if (videoCallbacks->submitDecodeUnit != nullptr) {
            Log("CAPABILITY_PULL_RENDERER cannot be set with a submitDecodeUnit callback\n");
            return -1;
        }
        if ((videoCallbacks->capabilities & CAPABILITY_DIRECT_SUBMIT) != 0) {
            Log("CAPABILITY_PULL_RENDERER and CAPABILITY_DIRECT_SUBMIT cannot be set together\n");
            return -1;
        }
    }
    if (serverInfo == nullptr || settings == nullptr || serverInfo->hostAddress == nullptr) {
        Log("SERVER_INFORMATION, its hostAddress and STREAM_SETTINGS must be given\n");
        return -1;
    }
    if (serverInfo->serverCodecModeSupport == 0) {
        Log("serverCodecModeSupport field in SERVER_INFORMATION must be set!\n");
        return -1;
    }

    parseHostVersion(serverInfo->hostAppVersion, &c.hostVersion);
    // Missing version parts parse as 0, so "7.1.431" gives fourth 0 and counts as GFE.
    // "7.1.431.-1" gives fourth -1 and does not.
    c.gfeHost = c.hostVersion.fourth >= 0;
    fillVideoCallbacks(videoCallbacks, &c.videoCallbacks);
    fillAudioCallbacks(audioCallbacks, &c.audioCallbacks);
    c.settings = *settings;
    c.serverCodecModeSupport = serverInfo->serverCodecModeSupport;
    c.hostAddress = serverInfo->hostAddress;
    // Recorded separately because a missing URL is stored as an empty string and would otherwise
    // look the same as an empty one.
    c.rtspUrlPresent = serverInfo->rtspUrl != nullptr;
    c.rtspUrl = serverInfo->rtspUrl != nullptr ? serverInfo->rtspUrl : "";
    c.interrupted = false;
    {
        std::lock_guard<std::mutex> guard(s_terminationLock);
        // Reset under the lock because reportConnectionTerminated tests it under the same lock.
        c.terminated = false;
    }

    bool parsed = false;
    c.rtspPort = rtspPortFromUrl(serverInfo->rtspUrl, &parsed);
    if (parsed) {
        Log("RTSP port: %u\n", c.rtspPort);
    } else {
        Log("RTSP port: %u (RTSP URL parsing failed)\n", c.rtspPort);
    }

    STREAM_SETTINGS& s = c.settings;
    // The low byte must be the layout marker, and the encoded channel count must not exceed the
    // supported maximum.
    if ((s.audioLayoutCode & 0xFF) != AUDIO_LAYOUT_MARKER ||
        AUDIO_LAYOUT_CHANNEL_COUNT(s.audioLayoutCode) > AUDIO_LAYOUT_MAX_CHANNELS) {
        Log("Invalid audio configuration specified\n");
        return -1;
    }
    // A negative size would survive the rounding and reach the host; treat it like 0.
    s.packetSize = s.packetSize > 0 ? s.packetSize - s.packetSize % 16 : 0;
    if (s.packetSize == 0) {
        Log("Invalid packet size specified\n");
        return -1;
    }
    // kMaxPacketSize is ((65507 - 48) / 16) * 16 = 4091 * 16 = 65456, so a requested 70000 is
    // lowered to 65456.
    if (s.packetSize > kMaxPacketSize) {
        Log("Packet size %d does not fit in a datagram; using %d\n", s.packetSize, kMaxPacketSize);
        s.packetSize = kMaxPacketSize;
    }
    // Example: 1081 becomes 1080. Odd widths are not changed.
    if (s.height % 2 != 0) {
        Log("Encoder height must not be odd. Rounding %d to %d\n", s.height, s.height & ~1);
        s.height &= ~1;
    }
    // True when no accepted format lies outside the H.264 mask, including when none is set at all.
    // Both branches only log; the values are kept.
    if ((s.acceptedFormats & ~VFMT_MASK_H264) == 0 && (s.width > 4096 || s.height > 4096)) {
        Log("WARNING: Streaming at resolutions above 4K using H.264 will likely fail! Trying anyway!\n");
    } else if (s.width > 8192 || s.height > 8192) {
        Log("WARNING: Streaming at resolutions above 8K will likely fail! Trying anyway!\n");
    }
    // Applies only to exactly 3840x2160 with a GFE host. The cleared bit makes
    // referenceFrameInvalidationActive return false for H.264 for the rest of the session.
    if (s.width == 3840 && s.height == 2160 && (c.videoCallbacks.capabilities & CAPABILITY_RFI_H264) != 0 &&
        c.gfeHost) {
        c.videoCallbacks.capabilities &= ~CAPABILITY_RFI_H264;
        Log("Disabling reference frame invalidation for 4K streaming with GFE\n");
    }
    return 0;
}

// Clears everything the stages negotiate so a new start never sees the last session's values.
// completedStage becomes STAGE_NONE, so a stop after a failed validation undoes nothing. The audio
// packet duration starts at 5 ms rather than 0.
void resetNegotiatedState()
{
    ConnectionState& c = g_connection;
    c.completedStage = STAGE_NONE;
    memset(&c.remoteAddress, 0, sizeof(c.remoteAddress));
    c.remoteAddressLength = 0;
    memset(&c.localAddress, 0, sizeof(c.localAddress));
    c.localAddressLength = 0;
    c.negotiatedVideoFormat = 0;
    c.hostSupportsRfi = false;
    c.featureFlags = 0;
    c.encryptionSupported = 0;
    c.encryptionRequested = 0;
    c.encryptionEnabled = 0;
    c.audioPort = 0;
    c.videoPort = 0;
    c.controlPort = 0;
    c.audioPingPayload[0] = '\0';
    c.videoPingPayload[0] = '\0';
    c.controlConnectData = 0;
    memset(&c.normalAudioLayout, 0, sizeof(c.normalAudioLayout));
    memset(&c.highQualityAudioLayout, 0, sizeof(c.highQualityAudioLayout));
    c.highQualityAudioAvailable = false;
    c.highQualityAudioChosen = false;
    c.audioPacketDurationMs = 5;
    c.gfeAudioEncryption = false;
}

} // namespace

void checkLogFormat(const char*, ...) {}

uint16_t rtspPortFromUrl(const char* url, bool* parsed)
{
    *parsed = false;
    if (url == nullptr) {
        return DEFAULT_RTSP_PORT;
    }
    const char* colon = strrchr(url, ':');
    if (colon == nullptr) {
        return DEFAULT_RTSP_PORT;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long port = strtoul(colon + 1, &end, 10);
    if (end == colon + 1 || errno != 0 || port < 1 || port > 65535) {
        return DEFAULT_RTSP_PORT;
    }
    *parsed = true;
    return (uint16_t)port;
}

// Compares major, then minor, then build, ignoring the fourth part. With host 7.1.431, checking
// (7, 1, 400) is true and checking (7, 2, 0) is false.
bool hostVersionAtLeast(int major, int minor, int build)
{
    const HOST_VERSION& v = g_connection.hostVersion;
    if (v.major != major) {
        return v.major > major;
    }
    if (v.minor != minor) {
        return v.minor > minor;
    }
    return v.build >= build;
}

// Only the first report of a session counts. Later ones, and any made after an interrupt or stop,
// are dropped. If the thread cannot be created, terminated stays set, so later reports are dropped
// too.
void reportConnectionTerminated(int errorCode)
{
    std::lock_guard<std::mutex> guard(s_terminationLock);
    if (g_connection.terminated.load() || g_connection.interrupted.load()) {
        return;
    }
    g_connection.terminated = true;
    s_terminationCode = errorCode;
    // The session may stop the connection from inside its callback, so it runs on a thread of its
    // own; stop joins it (or lets it go when stop is called from it).
    s_terminationThread = createNamedThread(asyncTerminationMain, nullptr, "AsyncTerm");
    if (s_terminationThread == nullptr) {
        Log("Failed to create termination thread: %d\n", -1);
    }
}

extern "C" void resetStreamSettings(STREAM_SETTINGS* settings)
{
    memset(settings, 0, sizeof(*settings));
}

extern "C" void resetVideoCallbacks(VIDEO_CALLBACKS* callbacks)
{
    memset(callbacks, 0, sizeof(*callbacks));
}

extern "C" void resetAudioCallbacks(AUDIO_CALLBACKS* callbacks)
{
    memset(callbacks, 0, sizeof(*callbacks));
}

extern "C" const char* launchQuerySuffix(void)
{
    return "&corever=1";
}

// Indexed like kStageSteps. Any number outside 0..STAGE_MAX-1 yields "unknown".
extern "C" const char* connectionStageName(int stage)
{
    static const char* const names[STAGE_MAX] = {"none",
                                                 "platform initialization",
                                                 "name resolution",
                                                 "audio stream initialization",
                                                 "RTSP handshake",
                                                 "control stream initialization",
                                                 "video stream initialization",
                                                 "input stream initialization",
                                                 "control stream establishment",
                                                 "video stream establishment",
                                                 "audio stream establishment",
                                                 "input stream establishment"};
    return stage >= 0 && stage < STAGE_MAX ? names[stage] : "unknown";
}

extern "C" void parseHostVersion(const char* text, HOST_VERSION* version)
{
    int values[4] = {0, 0, 0, 0};
    const char* p = text != nullptr ? text : "";
    for (int i = 0; i < 4 && *p != '\0'; i++) {
        char* end = nullptr;
        values[i] = (int)strtol(p, &end, 10);
        p = end;
        if (*p != '\0') {
            p++;
        }
    }
    version->major = values[0];
    version->minor = values[1];
    version->build = values[2];
    version->fourth = values[3];
}

extern "C" int
startStreamConnection(const SERVER_INFORMATION* serverInfo, const STREAM_SETTINGS* streamConfig,
                      const CONNECTION_CALLBACKS* connectionCallbacks, const VIDEO_CALLBACKS* videoCallbacks,
                      const AUDIO_CALLBACKS* audioCallbacks, void* videoCallbackContext,
                      int videoCallbackFlags, void* audioCallbackContext, int audioCallbackFlags)
{
    ConnectionState& c = g_connection;
    // Set first so that a termination reported by any stage is held until this function returns.
    setStartRunning(true);
    resetNegotiatedState();
    c.videoContext = videoCallbackContext;
    c.videoFlags = videoCallbackFlags;
    c.audioContext = audioCallbackContext;
    c.audioFlags = audioCallbackFlags;

    if (validateAndCopy(serverInfo, streamConfig, connectionCallbacks, videoCallbacks, audioCallbacks) != 0) {
        // Stop comes before clearing the running flag, so a held termination thread sees
        // s_stopping and exits without reporting.
        stopStreamConnection();
        setStartRunning(false);
        return -1;
    }

    // completedStage advances only after a stage succeeds, so stop undoes exactly the stages that
    // finished. A failed stage is expected to clean up its own partial work.
    for (int stage = STAGE_PLATFORM_INIT; stage < STAGE_MAX; stage++) {
        const char* failureFormat = kStageSteps[stage].failureFormat;
        Log("%s", kStageSteps[stage].text);
        c.callbacks.stageStarting(stage);
        int error = runStageWork(stage, &failureFormat);
        if (error != 0) {
            Log(failureFormat, error);
            c.callbacks.stageFailed(stage, error);
            stopStreamConnection();
            setStartRunning(false);
            return error;
        }
        c.completedStage = stage;
        c.callbacks.stageDone(stage);
        Log("done\n");
    }

    // A small movement there and back wakes the host's cursor.
    queueRelativeMouseMove(1, 1);
    sleepMilliseconds(10);
    queueRelativeMouseMove(-1, -1);
    sleepMilliseconds(10);
    // The success callback comes before the running flag is cleared, so a termination held during
    // start is delivered after connectionStarted.
    c.callbacks.connectionStarted();
    setStartRunning(false);
    return 0;
}

// Safe to call after a failed or partial start. The flags set under the lock make
// reportConnectionTerminated drop new reports and release a waiting termination thread.
extern "C" void stopStreamConnection(void)
{
    ConnectionState& c = g_connection;
    PlatformThread* terminationThread;
    {
        // No termination is reported during teardown.
        std::lock_guard<std::mutex> guard(s_terminationLock);
        c.terminated = true;
        c.interrupted = true;
        s_stopping = true;
        s_terminationGate.notify_all();
        terminationThread = s_terminationThread;
        s_terminationThread = nullptr;
    }

    struct StopStep
    {
        const char* text;
        void (*work)();
    };
    // Indexed by stage. Undoing an init stage means destroying its stream; undoing a start stage
    // means closing it. Rows with no work (name resolution, RTSP) only step past. Example: with
    // completedStage 9 it closes video and control, destroys input, video, control and audio, then
    // cleans up the platform.
    static const StopStep steps[STAGE_MAX] = {
        {nullptr, nullptr},
        {"Cleaning up platform...", cleanupPlatform},
        {nullptr, nullptr},
        {"Cleaning up audio stream...", destroyAudioStream},
        {nullptr, nullptr},
        {"Cleaning up control stream...", destroyControlStream},
        {"Cleaning up video stream...", destroyVideoStream},
        {"Cleaning up input stream...", destroyInputStream},
        {"Stopping control stream...", closeControlStream},
        {"Stopping video stream...", closeVideoStream},
        {"Stopping audio stream...", closeAudioStream},
        {"Stopping input stream...", closeInputStream},
    };
    while (c.completedStage > STAGE_NONE) {
        const StopStep& step = steps[c.completedStage];
        if (step.work != nullptr) {
            Log("%s", step.text);
            step.work();
            Log("done\n");
        }
        c.completedStage--;
    }

    // Stop may run inside the termination callback itself, and a thread cannot join itself, so
    // that thread is detached instead.
    if (isCurrentThread(terminationThread)) {
        detachThread(terminationThread);
    } else {
        joinThread(terminationThread);
    }
    c.hostAddress.clear();
    // Frees the string's storage, not just its contents.
    c.hostAddress.shrink_to_fit();
}

extern "C" void interruptStreamConnection(void)
{
    // Only sets the flag. From then on, reportConnectionTerminated ignores reports until the next
    // start resets it.
    g_connection.interrupted = true;
}

extern "C" uint32_t hostFeatureFlags(void)
{
    return g_connection.featureFlags;
}

// True only if the host supports RFI and the decoder claims it for the codec that was negotiated.
// For example, HEVC is negotiated but only CAPABILITY_RFI_H264 is set, giving false.
extern "C" bool referenceFrameInvalidationActive(void)
{
    const ConnectionState& c = g_connection;
    if (!c.hostSupportsRfi) {
        return false;
    }
    int capabilities = c.videoCallbacks.capabilities;
    int format = c.negotiatedVideoFormat;
    return ((format & VFMT_MASK_H264) != 0 && (capabilities & CAPABILITY_RFI_H264) != 0) ||
           ((format & VFMT_MASK_HEVC) != 0 && (capabilities & CAPABILITY_RFI_HEVC) != 0) ||
           ((format & VFMT_MASK_AV1) != 0 && (capabilities & CAPABILITY_RFI_AV1) != 0);
}
