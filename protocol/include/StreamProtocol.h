// The streaming protocol core's only public interface: plain records, callback tables, constants and
// calls. One connection per process; all of the core's state is process-wide.
//
// Threads: startStreamConnection and stopStreamConnection run on one session thread and never
// concurrently; interruptStreamConnection may run on any thread while start runs; the queries and the
// input calls may be made from any thread while a connection runs. Callbacks arrive on the threads
// named beside each slot and must be thread-safe.
//
// Every call returns 0 or an error number and never throws.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------------
// Server information

// Bits of SERVER_INFORMATION.serverCodecModeSupport.
#define SCM_H264 0x00000001
#define SCM_H264_444 0x00040000
#define SCM_HEVC 0x00000100
#define SCM_HEVC_MAIN10 0x00000200
#define SCM_HEVC_444 0x00080000
#define SCM_HEVC_444_10BIT 0x00100000
#define SCM_AV1_MAIN8 0x00010000
#define SCM_AV1_MAIN10 0x00020000
#define SCM_AV1_444 0x00200000
#define SCM_AV1_444_10BIT 0x00400000

#define SCM_MASK_AV1 (SCM_AV1_MAIN8 | SCM_AV1_MAIN10 | SCM_AV1_444 | SCM_AV1_444_10BIT)
#define SCM_MASK_10BIT (SCM_HEVC_MAIN10 | SCM_HEVC_444_10BIT | SCM_AV1_MAIN10 | SCM_AV1_444_10BIT)
#define SCM_MASK_YUV444 (SCM_H264_444 | SCM_HEVC_444 | SCM_HEVC_444_10BIT | SCM_AV1_444 | SCM_AV1_444_10BIT)

typedef struct _SERVER_INFORMATION
{
    // Host name or numeric address used for name resolution and in the SDP.
    const char* hostAddress;
    // Four dot-separated integers such as "7.1.431.0"; a negative fourth value marks a compatible
    // non-GFE host.
    const char* hostAppVersion;
    // Logged by the session, not read by the core.
    const char* hostGfeVersion;
    // RTSP session URL from the launch response ("rtsp://" or "rtspenc://"), or NULL.
    const char* rtspUrl;
    // Bit mask of the host's codec modes (SCM_*); must not be zero.
    int serverCodecModeSupport;
} SERVER_INFORMATION, *PSERVER_INFORMATION;

// The host version as four integers (major, minor, build, fourth).
typedef struct _HOST_VERSION
{
    int major;
    int minor;
    int build;
    int fourth;
} HOST_VERSION;

// Reads up to four decimal integers; absent values are 0. Never fails.
void parseHostVersion(const char* text, HOST_VERSION* version);

// ---------------------------------------------------------------------------------------------------
// Stream settings

// Video formats (acceptedFormats and the negotiated format).
#define VFMT_H264 0x0001
#define VFMT_H264_444 0x0004
#define VFMT_HEVC 0x0100
#define VFMT_HEVC_10BIT 0x0200
#define VFMT_HEVC_444 0x0400
#define VFMT_HEVC_444_10BIT 0x0800
#define VFMT_AV1 0x1000
#define VFMT_AV1_10BIT 0x2000
#define VFMT_AV1_444 0x4000
#define VFMT_AV1_444_10BIT 0x8000

#define VFMT_MASK_H264 0x000F
#define VFMT_MASK_HEVC 0x0F00
#define VFMT_MASK_AV1 0xF000
#define VFMT_MASK_YUV444 0xCC04
#define VFMT_MASK_10BIT 0xAA00

// STREAM_SETTINGS.remoteMode
#define REMOTE_MODE_LOCAL 0
#define REMOTE_MODE_REMOTE 1
#define REMOTE_MODE_AUTO 2

// STREAM_SETTINGS.audioLayoutCode: channel mask in bits 16-31, channel count in bits 8-15, 0xCA in
// bits 0-7.
#define AUDIO_LAYOUT_STEREO 0x000302CA
#define AUDIO_LAYOUT_51_SURROUND 0x003F06CA
#define AUDIO_LAYOUT_71_SURROUND 0x063F08CA
#define AUDIO_LAYOUT_MARKER 0xCA
#define AUDIO_LAYOUT_CHANNEL_COUNT(code) (((code) >> 8) & 0xFF)
#define AUDIO_LAYOUT_CHANNEL_MASK(code) (((code) >> 16) & 0xFFFF)
#define AUDIO_LAYOUT_MAX_CHANNELS 8

// STREAM_SETTINGS.encryptWishes: the streams the client wants encrypted.
#define WANT_AUDIO_ENCRYPTION 0x1
#define WANT_VIDEO_ENCRYPTION 0x2

// STREAM_SETTINGS.colorRange
#define COLOR_RANGE_LIMITED 0
#define COLOR_RANGE_FULL 1

typedef struct _STREAM_SETTINGS
{
    int width;
    // Odd values are rounded down to even at start.
    int height;
    int fps;
    // Video bitrate in kbps.
    int bitrate;
    // Video packet size announced to the host; rounded down to a multiple of 16 at start and bounded
    // to what one datagram can carry; overridden for remote streaming.
    int packetSize;
    // REMOTE_MODE_*
    int remoteMode;
    int audioLayoutCode;
    // Mask of VFMT_* the client can decode.
    int acceptedFormats;
    // Display refresh rate times 100, sent to the host.
    int clientRefreshRateX100;
    // Colour space code and range (COLOR_RANGE_*), sent to the host as the encoder CSC mode.
    int colorSpace;
    int colorRange;
    // WANT_*_ENCRYPTION
    int encryptWishes;
    // AES-128 key shared with the host through the launch request.
    unsigned char streamAesKey[16];
    // The first 4 bytes, read big-endian, are the key id; the rest is zero.
    unsigned char streamAesIv[16];
} STREAM_SETTINGS, *PSTREAM_SETTINGS;

void resetStreamSettings(STREAM_SETTINGS* settings);

// ---------------------------------------------------------------------------------------------------
// Reassembled video frames

// FRAME_BUFFER_ENTRY.bufferKind
#define NAL_PICTURE_DATA 0
#define NAL_SPS 1
#define NAL_PPS 2
#define NAL_VPS 3

// FRAME_UNIT.frameType
#define FRAME_KIND_P 0
#define FRAME_KIND_IDR 1

// Results of submitDecodeUnit and completeVideoFrame.
#define DECODE_OK 0
#define DECODE_NEED_IDR -1

typedef struct _FRAME_BUFFER_ENTRY
{
    struct _FRAME_BUFFER_ENTRY* next;
    // Picture data points into the received packet's memory; parameter sets are copies. Valid until
    // submitDecodeUnit returns (or until completeVideoFrame for a pull renderer).
    char* data;
    int length;
    // NAL_*
    int bufferKind;
} FRAME_BUFFER_ENTRY, *PFRAME_BUFFER_ENTRY;

typedef struct _FRAME_UNIT
{
    int frameNumber;
    // FRAME_KIND_*
    int frameType;
    // Host processing latency in units of 0.1 ms; 0 for GFE hosts.
    uint16_t hostProcessingLatency;
    // monotonicMicroseconds() when the frame's first FEC block arrived.
    uint64_t receiveTimeUs;
    uint64_t enqueueTimeUs;
    uint64_t presentationTimeUs;
    uint32_t rtpTimestamp;
    // Sum of the lengths of all buffers.
    int fullLength;
    PFRAME_BUFFER_ENTRY bufferList;
    // HDR mode of the host when the frame was received.
    uint8_t hdrActive;
    // 2 while HDR is active, else the low byte of STREAM_SETTINGS.colorSpace.
    uint8_t colorspace;
} FRAME_UNIT, *PFRAME_UNIT;

// ---------------------------------------------------------------------------------------------------
// Video callbacks

#define CAPABILITY_DIRECT_SUBMIT 0x01
#define CAPABILITY_RFI_H264 0x02
#define CAPABILITY_RFI_HEVC 0x04
#define CAPABILITY_OPUS_DECODE_SLOW 0x08
#define CAPABILITY_ANY_PACKET_DURATION 0x10
#define CAPABILITY_PULL_RENDERER 0x20
#define CAPABILITY_RFI_AV1 0x40
// Slices per frame asked of the host in bits 24-31 (0 means 1).
#define CAPABILITY_SLICES_PER_FRAME(n) (((unsigned int)(n)&0xFF) << 24)
#define CAPABILITY_SLICE_COUNT(capabilities) (((unsigned int)(capabilities) >> 24) & 0xFF)

// Returns 0 or an error that fails stage 9 ("video stream establishment").
typedef int (*VideoSetupCallback)(int videoFormat, int width, int height, int fps, void* context, int flags);
typedef void (*VideoStartCallback)(void);
typedef void (*VideoStopCallback)(void);
typedef void (*VideoCleanupCallback)(void);
// Receives each reassembled frame; returns DECODE_OK or DECODE_NEED_IDR.
typedef int (*VideoSubmitDecodeUnitCallback)(PFRAME_UNIT frame);

typedef struct _VIDEO_CALLBACKS
{
    VideoSetupCallback setup;
    VideoStartCallback start;
    VideoStopCallback stop;
    VideoCleanupCallback cleanup;
    VideoSubmitDecodeUnitCallback submitDecodeUnit;
    int capabilities;
} VIDEO_CALLBACKS, *PVIDEO_CALLBACKS;

void resetVideoCallbacks(VIDEO_CALLBACKS* callbacks);

// ---------------------------------------------------------------------------------------------------
// Audio

// The Opus multistream configuration of the audio stream.
typedef struct _AUDIO_STREAM_LAYOUT
{
    int sampleRate;
    int channelCount;
    int streams;
    int coupledStreams;
    int samplesPerFrame;
    unsigned char mapping[8];
} AUDIO_STREAM_LAYOUT, *PAUDIO_STREAM_LAYOUT;

// Returns 0 or an error that fails stage 10 ("audio stream establishment").
typedef int (*AudioInitCallback)(int audioLayoutCode, const AUDIO_STREAM_LAYOUT* layout, void* context,
                                 int flags);
typedef void (*AudioStartCallback)(void);
typedef void (*AudioStopCallback)(void);
typedef void (*AudioCleanupCallback)(void);
// One Opus packet; (NULL, 0) marks a lost packet the renderer should conceal.
typedef void (*AudioPlayPacketCallback)(char* data, int length);

typedef struct _AUDIO_CALLBACKS
{
    AudioInitCallback init;
    AudioStartCallback start;
    AudioStopCallback stop;
    AudioCleanupCallback cleanup;
    AudioPlayPacketCallback playPacket;
    int capabilities;
} AUDIO_CALLBACKS, *PAUDIO_CALLBACKS;

void resetAudioCallbacks(AUDIO_CALLBACKS* callbacks);

// ---------------------------------------------------------------------------------------------------
// Connection stages, termination codes and callbacks

#define STAGE_NONE 0
#define STAGE_PLATFORM_INIT 1
#define STAGE_NAME_RESOLUTION 2
#define STAGE_AUDIO_STREAM_INIT 3
#define STAGE_RTSP_HANDSHAKE 4
#define STAGE_CONTROL_STREAM_INIT 5
#define STAGE_VIDEO_STREAM_INIT 6
#define STAGE_INPUT_STREAM_INIT 7
#define STAGE_CONTROL_STREAM_START 8
#define STAGE_VIDEO_STREAM_START 9
#define STAGE_AUDIO_STREAM_START 10
#define STAGE_INPUT_STREAM_START 11
#define STAGE_MAX 12

#define TERMINATED_GRACEFULLY 0
#define TERMINATED_NO_VIDEO_TRAFFIC -100
#define TERMINATED_NO_VIDEO_FRAME -101
#define TERMINATED_EARLY_BY_HOST -102
#define TERMINATED_HOST_CONTENT_PROTECTION -103
#define TERMINATED_HOST_ENCODER_ERROR -104

// Socket error numbers keep their Winsock values wherever they reach the session.
#define STREAM_ERROR_INTERRUPTED 10004      // WSAEINTR: interruptStreamConnection was called
#define STREAM_ERROR_MESSAGE_TOO_LONG 10040 // WSAEMSGSIZE: e.g. an RTSP reply over 1 MiB
#define STREAM_ERROR_TIMED_OUT 10060        // WSAETIMEDOUT: e.g. an unanswered ENet connect
#define STREAM_ERROR_CONNECTION_REFUSED 10061

#define LINK_STATUS_GOOD 0
#define LINK_STATUS_POOR 1

typedef void (*StageStartingCallback)(int stage);
typedef void (*StageDoneCallback)(int stage);
typedef void (*StageFailedCallback)(int stage, int errorCode);
typedef void (*ConnectionStartedCallback)(void);
typedef void (*StreamTerminatedCallback)(int errorCode);
// printf-style; texts end in "\n" where the core's texts do.
typedef void (*LogLineCallback)(const char* format, ...);
typedef void (*RumbleCallback)(uint16_t controllerNumber, uint16_t lowFrequencyMotor,
                               uint16_t highFrequencyMotor);
typedef void (*LinkStatusChangedCallback)(int status);
typedef void (*HdrModeChangedCallback)(bool enabled);
typedef void (*TriggerRumbleCallback)(uint16_t controllerNumber, uint16_t leftTrigger, uint16_t rightTrigger);
typedef void (*MotionReportRequestCallback)(uint16_t controllerNumber, uint8_t motionType,
                                            uint16_t reportRateHz);
typedef void (*LedColorRequestCallback)(uint16_t controllerNumber, uint8_t red, uint8_t green, uint8_t blue);
typedef void (*AdaptiveTriggerRequestCallback)(uint16_t controllerNumber, uint8_t eventFlags,
                                               uint8_t typeLeft, uint8_t typeRight, const uint8_t* left,
                                               const uint8_t* right);

typedef struct _CONNECTION_CALLBACKS
{
    // On the starting thread.
    StageStartingCallback stageStarting;
    StageDoneCallback stageDone;
    StageFailedCallback stageFailed;
    // On the starting thread, the last thing before startStreamConnection returns 0.
    ConnectionStartedCallback connectionStarted;
    // On the "AsyncTerm" thread, at most once per connection; stopStreamConnection may be called
    // from inside it.
    StreamTerminatedCallback streamTerminated;
    // Any core thread.
    LogLineCallback logLine;
    // On the control callback thread ("CtrlAsyncCb").
    RumbleCallback rumble;
    // On the video receive thread.
    LinkStatusChangedCallback linkStatusChanged;
    // On the control callback thread.
    HdrModeChangedCallback hdrModeChanged;
    TriggerRumbleCallback triggerRumble;
    MotionReportRequestCallback motionReportRequest;
    LedColorRequestCallback ledColorRequest;
    // left and right point at 10 bytes each, valid for the duration of the call.
    AdaptiveTriggerRequestCallback adaptiveTriggerRequest;
} CONNECTION_CALLBACKS, *PCONNECTION_CALLBACKS;

// ---------------------------------------------------------------------------------------------------
// Connection lifecycle

// Runs the eleven stages; returns 0 when all completed, else the error of the failing check or stage
// (a socket error number, an RTSP status code, STREAM_ERROR_TIMED_OUT for an unanswered control
// connect, the value returned by a renderer's setup or init, or -1). Blocks for the whole handshake.
// Any table may be NULL and any slot empty. The core copies the tables.
int startStreamConnection(const SERVER_INFORMATION* serverInfo, const STREAM_SETTINGS* streamConfig,
                          const CONNECTION_CALLBACKS* connectionCallbacks,
                          const VIDEO_CALLBACKS* videoCallbacks, const AUDIO_CALLBACKS* audioCallbacks,
                          void* videoCallbackContext, int videoCallbackFlags, void* audioCallbackContext,
                          int audioCallbackFlags);

// Blocks until every thread of the connection has ended and every resource is freed. Safe after a
// failed start and at any stage.
void stopStreamConnection(void);

// Makes every pending wait of a running start fail with STREAM_ERROR_INTERRUPTED; no termination is
// reported. The session must still call stopStreamConnection.
void interruptStreamConnection(void);

// The stage's text ("none", "platform initialization", ...).
const char* connectionStageName(int stage);

// Appended by the host API to its launch and resume requests.
const char* launchQuerySuffix(void);

// ---------------------------------------------------------------------------------------------------
// Queries while streaming

// "x-ss-general.featureFlags" of the host (0 when absent).
#define HOST_FEATURE_PEN_TOUCH_EVENTS 0x01
#define HOST_FEATURE_CONTROLLER_TOUCH_EVENTS 0x02
uint32_t hostFeatureFlags(void);

// True when the host advertised reference frame invalidation and the video capabilities carry the
// RFI bit of the negotiated codec family.
bool referenceFrameInvalidationActive(void);

// HDR static metadata (SMPTE ST 2086 and CTA-861.3) as sent by the host.
typedef struct _HDR_METADATA
{
    // Red, green, blue primaries in units of 1/50000.
    struct
    {
        uint16_t x;
        uint16_t y;
    } displayPrimaries[3];
    struct
    {
        uint16_t x;
        uint16_t y;
    } whitePoint;
    // cd/m2
    uint16_t maxDisplayLuminance;
    // Units of 1/10000 cd/m2.
    uint16_t minDisplayLuminance;
    uint16_t maxContentLightLevel;
    uint16_t maxFrameAverageLightLevel;
    uint16_t maxFullFrameLuminance;
} HDR_METADATA, *PHDR_METADATA;

bool hostHdrModeEnabled(void);
// False for GFE hosts or while HDR is off.
bool hostHdrMetadata(HDR_METADATA* metadata);

// False unless the control peer is connected; round-trip time and its variance in ms.
bool controlRoundTripTime(uint32_t* rtt, uint32_t* variance);

// Asks the host for an IDR frame (asynchronously, on "ReqIdrFrame").
void requestIdrFrame(void);

// Audio queued for decoding, in milliseconds.
int pendingAudioMilliseconds(void);

// Time since the clock's base (the first call, or the platform start of stage 1).
uint64_t monotonicMicroseconds(void);
uint64_t monotonicMilliseconds(void);

// ---------------------------------------------------------------------------------------------------
// Pull renderer (only with CAPABILITY_PULL_RENDERER)

// Blocks until a frame is queued (true), or returns false when the queue is shut down or
// wakeVideoFrameWaiter was called.
bool waitForNextVideoFrame(PFRAME_UNIT* frame);
// Returns false at once when no frame is queued.
bool pollNextVideoFrame(PFRAME_UNIT* frame);
// Must be called for every frame obtained, with DECODE_OK or DECODE_NEED_IDR.
void completeVideoFrame(PFRAME_UNIT frame, int result);
void wakeVideoFrameWaiter(void);

// ---------------------------------------------------------------------------------------------------
// Input (any thread, once stage 11 has completed)

// Results of the queueing calls besides 0 (queued or merged).
#define INPUT_NO_MEMORY -1
#define INPUT_NOT_STREAMING -2
#define INPUT_INVALID_MOTION_TYPE -3
#define INPUT_QUEUE_SHUT_DOWN 1
#define INPUT_QUEUE_FULL 2
#define INPUT_NOT_SUPPORTED -5501

#define BUTTON_ACTION_PRESS 0x07
#define BUTTON_ACTION_RELEASE 0x08
#define BUTTON_LEFT 0x01
#define BUTTON_MIDDLE 0x02
#define BUTTON_RIGHT 0x03
#define BUTTON_X1 0x04
#define BUTTON_X2 0x05

#define KEY_ACTION_DOWN 0x03
#define KEY_ACTION_UP 0x04
#define MODIFIER_SHIFT 0x01
#define MODIFIER_CTRL 0x02
#define MODIFIER_ALT 0x04
#define MODIFIER_META 0x08

#define MOTION_TYPE_ACCEL 0x01
#define MOTION_TYPE_GYRO 0x02

int queueRelativeMouseMove(short deltaX, short deltaY);
int queueAbsoluteMousePosition(short x, short y, short referenceWidth, short referenceHeight);
int queueMouseButton(char action, int button);
int queueKeyboardEvent(short keyCode, char keyAction, char modifiers, char keyFlags);
int queueUtf8Text(const char* text, unsigned int length);
int queueScroll(short amount);
int queueScrollClicks(signed char clicks);
int queueHorizontalScroll(short amount);
int queueHorizontalScrollClicks(signed char clicks);
int queueTouchEvent(uint8_t eventType, uint32_t pointerId, float x, float y, float pressureOrDistance,
                    float contactAreaMajor, float contactAreaMinor, uint16_t rotation);
int queuePenEvent(uint8_t eventType, uint8_t toolType, uint8_t penButtons, float x, float y,
                  float pressureOrDistance, float contactAreaMajor, float contactAreaMinor, uint16_t rotation,
                  uint8_t tilt);
int queueControllerState(short controllerNumber, short activeGamepadMask, int buttonFlags,
                         unsigned char leftTrigger, unsigned char rightTrigger, short leftStickX,
                         short leftStickY, short rightStickX, short rightStickY);
int queueControllerArrival(uint8_t controllerNumber, uint16_t activeGamepadMask, uint8_t type,
                           uint32_t supportedButtonFlags, uint16_t capabilities);
int queueControllerTouch(uint8_t controllerNumber, uint8_t eventType, uint8_t touchpadIndex,
                         uint32_t pointerId, float x, float y, float pressure);
int queueControllerMotion(uint8_t controllerNumber, uint8_t motionType, float x, float y, float z);
int queueControllerBattery(uint8_t controllerNumber, uint8_t state, uint8_t percentage);

// ---------------------------------------------------------------------------------------------------
// Network probes (any thread, with or without a connection; each runs on the calling thread with its
// own sockets and logs through the logLine callback of the last start, when one was given)

// Results of queryStunExternalIPv4 besides 0 and resolver/socket error numbers.
#define STUN_ERROR_NO_RESPONSE -2
#define STUN_ERROR_BAD_IDENTITY -3
#define STUN_ERROR_WRONG_TYPE -4
#define STUN_ERROR_MALFORMED -5
#define STUN_ERROR_NO_MAPPED_ADDRESS -6

// Asks the STUN server at stunHost:stunPort (RFC 5389 binding request over UDP/IPv4) which address it
// sees us at. 0 with *address (IPv4, network byte order) set, or an error.
int queryStunExternalIPv4(const char* stunHost, unsigned short stunPort, uint32_t* address);

// Port flags: one bit per well-known port of a host. Bits 0-2 TCP 47984, 47989, 48010; bits 8-11 UDP
// 47998, 47999, 48000, 48010. Only these bits are ever tested.
#define ML_PORT_INDEX_TCP_47984 0
#define ML_PORT_INDEX_TCP_47989 1
#define ML_PORT_INDEX_TCP_48010 2
#define ML_PORT_INDEX_UDP_47998 8
#define ML_PORT_INDEX_UDP_47999 9
#define ML_PORT_INDEX_UDP_48000 10
#define ML_PORT_INDEX_UDP_48010 11
#define ML_PORT_FLAG_ALL 0xF07

// The ports worth testing after a failure of the given stage, or after the given termination code.
unsigned int portsToTestForStage(int stage);
unsigned int portsToTestForTermination(int errorCode);
// The port of a flag bit, 0 for bits without a port.
unsigned short portNumberForFlagIndex(int bit);
// "TCP 47984<separator>UDP 47998..." for the set bits in ascending order; stops when the buffer is
// full (always terminated when size > 0). separator may be NULL.
void formatPortFlags(unsigned int flags, const char* separator, char* buffer, int size);
// Contacts the connection-test host on every requested port (it answers as a streaming host would,
// echoing UDP datagrams); testHost must accept TCP on referencePort. Returns the flags of the ports
// that failed (0 when all passed or none was requested), or -1 when the test could not run.
int probeHostPorts(const char* testHost, unsigned short referencePort, unsigned int flags);

#ifdef __cplusplus
}
#endif
