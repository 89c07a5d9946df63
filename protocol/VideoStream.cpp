// The video stream: its socket, the "VideoRecv", "VideoDec" and "VideoPing" threads, the start-up
// time-outs, and the pull-renderer calls. The per-datagram work is VideoReceiver's.
#include "VideoStreamInternal.h"

#include "ConnectionState.h"
#include "ControlStream.h"
#include "MediaSocketReceiver.h"
#include "PlatformSockets.h"
#include "VideoReceiver.h"

#include <atomic>
#include <cstring>

namespace {

// The rest of the core, as the receiver sees it.
class StreamVideoControl : public VideoControl
{
public:
    // Each method forwards to the connection-wide function or callback of the same purpose.
    void requestIdr() override { requestIdrFrame(); }
    void requestInvalidation(uint32_t endFrame) override { requestFrameRangeInvalidation(endFrame); }
    bool acknowledgeLtr(uint32_t frame) override { return acknowledgeLtrFrame(frame); }
    void submitFecStatus(const uint8_t record[21]) override { submitFrameFecStatus(record); }
    void linkStatusChanged(int status) override { g_connection.callbacks.linkStatusChanged(status); }
    void frameSeen(uint32_t frame) override { recordVideoFrameSeen(frame); }
    void frameDelivered(uint32_t frame) override { recordVideoFrameDelivered(frame); }
    bool hdrActive() override { return hostHdrModeEnabled(); }
};

// Both limits are checked in the receive loop: no traffic counts from the thread's start, and no
// frame counts from the first packet.
constexpr int kNoTrafficTimeoutMs = 10000;
constexpr int kNoFrameTimeoutMs = 10000;
constexpr int kPingIntervalMs = 500;
// Sizes the socket receive buffer as (packetSize + 16) * 2048; packetSize 1392 gives 1408 * 2048 =
// 2,883,584 bytes.
constexpr int kReceiveBufferPackets = 2048;

// The video stream's state. Written by the starting/stopping thread (stages and their clean-up) while
// no stream thread runs, unless a field says otherwise; the stream threads only read those fields.
struct VideoStreamState
{
    VideoReceiver receiver; // the receive and decode threads while they run (its queue is thread-safe)
    StreamVideoControl control;
    VideoStreamParameters parameters = {};
    bool prepared = false;
    MediaSocketReceiver socketReceiver;   // the receive thread; its counters are atomic
    SOCKET socket = INVALID_SOCKET;       // the receive and ping threads use it between open and close
    SOCKET legacySocket = INVALID_SOCKET; // generation 3 hosts' TCP port 47996
    PlatformThread* receiveThread = nullptr;
    PlatformThread* decodeThread = nullptr;
    PlatformThread* pingThread = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<bool> packetReceived{false}; // set by the receive thread
};

// The single stream instance, used in the order prepare, open, close, destroy.
VideoStreamState s_video;

// Keeps a batch of pool packets as receive buffers. Each datagram's packet goes to
// processDatagram, which takes ownership, and its slot is refilled with a fresh packet. The loop
// ends on stopping, on a socket error, on either timeout, or when the pool cannot refill.
void receiveThreadMain(void*)
{
    VideoStreamState& v = s_video;
    VideoReceiver& receiver = v.receiver;
    // A nonzero result from setRecvTimeout selects the socket receiver's wait mode.
    bool useWait = setRecvTimeout(v.socket, 100) != 0;
    v.socketReceiver.initialize(v.socket, &g_connection.remoteAddress, "video", useWait);

    constexpr int batch = MediaSocketReceiver::kMaxBatch;
    void* owners[batch] = {};
    uint8_t* buffers[batch];
    int lengths[batch];
    bool failed = false;
    // The whole batch is allocated up front; the first failure ends the thread before any receive.
    for (int i = 0; i < batch && !failed; i++) {
        owners[i] = receiver.allocatePacket();
        failed = owners[i] == nullptr;
    }

    uint64_t startMs = monotonicMilliseconds();
    uint64_t firstPacketMs = 0;
    bool firstPacket = false;
    while (!failed && !v.stopping.load(std::memory_order_relaxed)) {
        // Buffers are rebuilt every pass because processed slots now hold different packets.
        for (int i = 0; i < batch; i++) {
            buffers[i] = static_cast<VideoPacket*>(owners[i])->storage;
        }
        int count = v.socketReceiver.receive(buffers, owners, receiver.datagramCapacity(), batch, lengths);
        if (count < 0) {
            // A failing receive after stopping is set ends the thread quietly, without reporting
            // termination.
            if (v.stopping) {
                break;
            }
            int error = lastSocketError();
            Log("Video Receive: recvUdpSocket() failed: %d\n", error);
            reportConnectionTerminated(error);
            break;
        }
        uint64_t nowMs = monotonicMilliseconds();
        if (count == 0) {
            // This check is made only while no packet has arrived yet, 10 s after the thread
            // started.
            if (!firstPacket && nowMs - startMs >= (uint64_t)kNoTrafficTimeoutMs) {
                Log("Terminating connection due to lack of video traffic\n");
                reportConnectionTerminated(TERMINATED_NO_VIDEO_TRAFFIC);
                break;
            }
        } else {
            if (!firstPacket) {
                firstPacket = true;
                firstPacketMs = nowMs;
                v.packetReceived = true;
                Log("Received first video packet after %d ms\n", (int)(nowMs - startMs));
            }
            uint64_t nowUs = monotonicMicroseconds();
            for (int i = 0; i < count; i++) {
                receiver.processDatagram(static_cast<VideoPacket*>(owners[i]), lengths[i], nowUs);
                // On failure the slot is left null and the rest of the batch is still processed;
                // the outer loop then ends.
                owners[i] = receiver.allocatePacket();
                if (owners[i] == nullptr) {
                    failed = true;
                }
            }
        }
        // Runs on every pass, including empty ones: 10 s after the first packet without a queued
        // IDR frame ends the stream.
        if (firstPacket && !receiver.depacketizer().idrFrameQueued() &&
            nowMs - firstPacketMs >= (uint64_t)kNoFrameTimeoutMs) {
            Log("Terminating connection due to lack of a successful video frame\n");
            reportConnectionTerminated(TERMINATED_NO_VIDEO_FRAME);
            break;
        }
    }
    if (failed) {
        Log("Video Receive: malloc() failed\n");
        reportConnectionTerminated(-1);
    }
    // Returns the unused buffers; null slots are ignored by releasePacket.
    for (void* owner : owners) {
        receiver.releasePacket(static_cast<VideoPacket*>(owner));
    }
}

// Created only when the renderer has neither direct submit nor pull capability. It hands each
// frame to the renderer and completes it with the result, and it ends when waitForFrame returns
// false after shutdownQueue.
void decodeThreadMain(void*)
{
    Depacketizer& depacketizer = s_video.receiver.depacketizer();
    PFRAME_UNIT frame = nullptr;
    while (depacketizer.waitForFrame(&frame)) {
        int result = g_connection.videoCallbacks.submitDecodeUnit(frame);
        depacketizer.completeFrame(frame, result);
    }
}

void pingThreadMain(void*)
{
    runMediaPing(s_video.socket, g_connection.videoPort, g_connection.videoPingPayload, kPingIntervalMs,
                 s_video.stopping, "Video Ping");
}

void joinVideoThreads()
{
    VideoStreamState& v = s_video;
    joinThread(v.pingThread);
    joinThread(v.receiveThread);
    joinThread(v.decodeThread);
    v.pingThread = v.receiveThread = v.decodeThread = nullptr;
}

// shutdownQueue comes first so that a decode thread blocked in waitForFrame wakes. The stopping
// flag ends the receive and ping loops. Sockets are closed only after the joins, so no thread uses
// a closed handle.
void stopVideoThreads()
{
    VideoStreamState& v = s_video;
    v.receiver.depacketizer().shutdownQueue();
    v.stopping = true;
    if (v.legacySocket != INVALID_SOCKET) {
        shutdownTcpSocket(v.legacySocket);
    }
    joinVideoThreads();
    closeSocket(v.legacySocket);
    v.legacySocket = INVALID_SOCKET;
    closeSocket(v.socket);
    v.socket = INVALID_SOCKET;
}

} // namespace

// Fills the parameters from the connection state and starts the receiver; the 64-bit product
// avoids overflow. For example, bitrate 20000, fps 60 and packetSize 1392 give 20000 * 1000 / 8 /
// 60 / 1392 = 29 packets per frame.
void prepareVideoStream()
{
    ConnectionState& c = g_connection;
    VideoStreamState& v = s_video;
    VideoStreamParameters& p = v.parameters;
    memset(&p, 0, sizeof(p));
    p.hostVersion = c.hostVersion;
    p.gfeHost = c.gfeHost;
    p.videoFormat = c.negotiatedVideoFormat;
    p.packetSize = c.settings.packetSize;
    p.encrypted = (c.encryptionEnabled & HOST_ENCRYPT_VIDEO) != 0;
    memcpy(p.key, c.settings.streamAesKey, sizeof(p.key));
    p.rfiActive = referenceFrameInvalidationActive();
    p.capabilities = c.videoCallbacks.capabilities;
    p.submitDecodeUnit = c.videoCallbacks.submitDecodeUnit;
    p.colorSpace = (uint8_t)(c.settings.colorSpace & 0xFF);
    p.frameQueueBound = 15;
    p.packetsPerFrame =
        c.settings.fps > 0 && c.settings.packetSize > 0
            ? (int)((int64_t)c.settings.bitrate * 1000 / 8 / c.settings.fps / c.settings.packetSize)
            : 0;
    v.stopping = false;
    v.packetReceived = false;
    // A failed start leaves prepared false, and openVideoStream then returns -1.
    v.prepared = v.receiver.start(p, &v.control);
    if (!v.prepared) {
        Log("Failed to create the video decryption context\n");
    }
}

// Sets up the renderer, binds and connects the socket, starts the renderer, then starts the
// threads. Any failure after setup undoes the earlier steps in reverse. Failures from thread
// creation return -1; a failed legacy connect returns its socket error.
int openVideoStream(void* context, int flags)
{
    ConnectionState& c = g_connection;
    VideoStreamState& v = s_video;
    if (!v.prepared) {
        return -1;
    }
    int result = c.videoCallbacks.setup(c.negotiatedVideoFormat, c.settings.width, c.settings.height,
                                        c.settings.fps, context, flags);
    if (result != 0) {
        return result;
    }
    v.socket = bindUdpSocket(c.remoteAddress.ss_family, &c.localAddress, c.localAddressLength,
                             (c.settings.packetSize + 16) * kReceiveBufferPackets);
    if (v.socket == INVALID_SOCKET) {
        int error = lastSocketError();
        c.videoCallbacks.cleanup();
        return error != 0 ? error : -1;
    }
    if (int error = connectMediaSocket(v.socket, c.videoPort); error != 0) {
        closeSocket(v.socket);
        v.socket = INVALID_SOCKET;
        c.videoCallbacks.cleanup();
        return error;
    }

    c.videoCallbacks.start();
    // Cleared before any thread starts, so that a previous close does not end the new threads at
    // once.
    v.stopping = false;
    bool ok = (v.receiveThread = createNamedThread(receiveThreadMain, nullptr, "VideoRecv")) != nullptr;
    if (ok && (c.videoCallbacks.capabilities & (CAPABILITY_DIRECT_SUBMIT | CAPABILITY_PULL_RENDERER)) == 0) {
        ok = (v.decodeThread = createNamedThread(decodeThreadMain, nullptr, "VideoDec")) != nullptr;
    }
    int error = -1;
    if (ok && c.hostVersion.major == 3) {
        // Generation 3 hosts start their video only after this connection.
        v.legacySocket = connectTcpSocket(&c.remoteAddress, c.remoteAddressLength, 47996, 10);
        if (v.legacySocket == INVALID_SOCKET) {
            ok = false;
            error = lastSocketError() != 0 ? lastSocketError() : -1;
        }
    }
    if (ok) {
        ok = (v.pingThread = createNamedThread(pingThreadMain, nullptr, "VideoPing")) != nullptr;
    }
    if (!ok) {
        c.videoCallbacks.stop();
        stopVideoThreads();
        c.videoCallbacks.cleanup();
        return error;
    }
    // After a successful start, the legacy connection is closed here.
    closeSocket(v.legacySocket);
    v.legacySocket = INVALID_SOCKET;
    return 0;
}

// Stops the renderer, then the threads and sockets, then cleans up the renderer, matching the
// failure path of openVideoStream.
void closeVideoStream()
{
    ConnectionState& c = g_connection;
    if (!s_video.packetReceived) {
        Log("No video traffic was ever received from the host!\n");
    }
    c.videoCallbacks.stop();
    stopVideoThreads();
    c.videoCallbacks.cleanup();
}

// Frees the receiver's packets, frames and cipher; this must follow closeVideoStream, since the
// threads use the receiver.
void destroyVideoStream()
{
    s_video.receiver.release();
    s_video.prepared = false;
}

// May run while the stream threads run: the accepted count is atomic, and slabCount takes the pool
// lock.
VideoReceiveStatistics videoReceiveStatistics()
{
    VideoReceiveStatistics statistics;
    statistics.datagramsAccepted = s_video.receiver.datagramsAccepted();
    statistics.datagramsRejected = s_video.socketReceiver.rejectedDatagrams();
    statistics.packetsRecovered = s_video.receiver.fecQueue().recoveredPackets();
    statistics.framesDelivered = s_video.receiver.depacketizer().deliveredFrames();
    statistics.poolSlabs = s_video.receiver.pool().slabCount();
    return statistics;
}

// Pull-renderer entry points: the renderer takes frames itself and must hand each one back through
// completeVideoFrame.
extern "C" bool waitForNextVideoFrame(PFRAME_UNIT* frame)
{
    return s_video.receiver.depacketizer().waitForFrame(frame);
}

extern "C" bool pollNextVideoFrame(PFRAME_UNIT* frame)
{
    return s_video.receiver.depacketizer().pollFrame(frame);
}

extern "C" void completeVideoFrame(PFRAME_UNIT frame, int result)
{
    s_video.receiver.depacketizer().completeFrame(frame, result);
}

extern "C" void wakeVideoFrameWaiter(void)
{
    s_video.receiver.depacketizer().wakeWaiter();
}
