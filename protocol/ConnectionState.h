// Process-wide state of the one connection, shared by the core's parts. Written by the starting thread
// before the threads that read it exist (or, for the fields noted, atomically).
#pragma once

#include "StreamProtocol.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/socket.h>

// Compile-time printf checks for the log callback, which itself cannot carry the attribute.
void checkLogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define Log(...)                                                                                             \
    do {                                                                                                     \
        if (false) {                                                                                         \
            checkLogFormat(__VA_ARGS__);                                                                     \
        }                                                                                                    \
        if (g_connection.callbacks.logLine != nullptr) {                                                     \
            g_connection.callbacks.logLine(__VA_ARGS__);                                                     \
        }                                                                                                    \
    } while (0)

// Encryption negotiated with the host (RTSP).
#define HOST_ENCRYPT_CONTROL_V2 0x1
#define HOST_ENCRYPT_VIDEO 0x2
#define HOST_ENCRYPT_AUDIO 0x4

#define DEFAULT_RTSP_PORT 48010

struct ConnectionState
{
    // Copies of the session's inputs.
    HOST_VERSION hostVersion;
    bool gfeHost; // fourth version value >= 0
    STREAM_SETTINGS settings;
    CONNECTION_CALLBACKS callbacks;
    VIDEO_CALLBACKS videoCallbacks;
    AUDIO_CALLBACKS audioCallbacks;
    StreamTerminatedCallback sessionTerminated;
    void* videoContext;
    int videoFlags;
    void* audioContext;
    int audioFlags;
    int serverCodecModeSupport;
    std::string hostAddress;
    std::string rtspUrl; // empty when absent
    bool rtspUrlPresent;
    uint16_t rtspPort;

    // Name resolution (stage 2).
    struct sockaddr_storage remoteAddress;
    socklen_t remoteAddressLength;
    struct sockaddr_storage localAddress;
    socklen_t localAddressLength;

    // Progress and flags.
    int completedStage;
    std::atomic<bool> interrupted;
    std::atomic<bool> terminated;

    // Results of the RTSP handshake.
    int negotiatedVideoFormat;
    bool hostSupportsRfi;
    uint32_t featureFlags;
    uint32_t encryptionSupported;
    uint32_t encryptionRequested;
    uint32_t encryptionEnabled;
    uint16_t audioPort;
    uint16_t videoPort;
    uint16_t controlPort;
    char audioPingPayload[17];
    char videoPingPayload[17];
    uint32_t controlConnectData;
    AUDIO_STREAM_LAYOUT normalAudioLayout;
    AUDIO_STREAM_LAYOUT highQualityAudioLayout;
    bool highQualityAudioAvailable;
    bool highQualityAudioChosen;
    int audioPacketDurationMs;
    bool gfeAudioEncryption;
};

extern ConnectionState g_connection;

// The RTSP port after the URL's last ':' (1..65535), else DEFAULT_RTSP_PORT with *parsed false.
uint16_t rtspPortFromUrl(const char* url, bool* parsed);

// (major, minor, build) of the host compared lexicographically.
bool hostVersionAtLeast(int major, int minor, int build);

// Reports a fatal condition once, asynchronously, on "AsyncTerm". Ignored when the connection is
// already terminated, interrupted or being stopped.
void reportConnectionTerminated(int errorCode);

// True when interruptStreamConnection (or stop) was called.
inline bool connectionInterrupted()
{
    return g_connection.interrupted.load(std::memory_order_acquire);
}
