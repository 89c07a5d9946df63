// Turns the data packets of complete FEC blocks into frames: skips the frame header, splits H.264 and
// HEVC parameter sets off the first packet, trims AV1's last packet, tracks frame loss and decides when
// to wait for an IDR or an invalidated reference frame, and hands frames to the decoder (directly, or
// through the frame queue that the decode thread or a pull renderer takes them from).
//
// Threads: processPacket and the loss reports run on the video receive thread, which owns all state
// except the wait flags (guarded by m_FlagLock), the IDR-decoded flag (atomic) and the frame queue
// (its own lock); the decoder side (waitForFrame, pollFrame, completeFrame, wake) may run on any
// thread.
#pragma once

#include "Platform.h"
#include "VideoPacketPool.h"
#include "VideoReceiverTypes.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class Depacketizer
{
public:
    explicit Depacketizer(VideoPacketPool* pool) : m_Pool(pool) {}
    Depacketizer(const Depacketizer&) = delete;
    Depacketizer& operator=(const Depacketizer&) = delete;

    // Resets every state; waits for an IDR frame.
    void start(const VideoStreamParameters* parameters, VideoControl* control);

    // Receive thread. Takes ownership of the packet.
    void processPacket(VideoPacket* packet);
    // The FEC queue gave up on this frame.
    void reportFrameLost(uint32_t frame);
    // The FEC queue predicts this frame's loss.
    void sendSpeculativeRfi(uint32_t frame);
    // The FEC queue moved its window to this frame (a confirmed jump or a stalled window): frames go on
    // from there, starting with a new IDR frame.
    void resynchronize(uint32_t frame);
    uint32_t deliveredFrames() const { return m_DeliveredFrames.load(std::memory_order_relaxed); }
    // An IDR frame has been handed to the decoder (or its queue).
    bool idrFrameQueued() const { return m_IdrFrameQueued; }

    // Decoder side.
    bool waitForFrame(PFRAME_UNIT* frame);
    bool pollFrame(PFRAME_UNIT* frame);
    void completeFrame(PFRAME_UNIT frame, int result);
    void wakeWaiter();
    void shutdownQueue();

    // Clean-up: frees the partial frame and every queued frame.
    void discardAll();

private:
    bool isH264() const;
    bool isHevc() const;
    bool isAv1() const;
    int frameHeaderLength(const uint8_t* payload, int length) const;

    bool beginFrame(VideoPacket* packet, int* offset, int* length);
    bool splitFirstPacket(VideoPacket* packet, int offset, int length);
    void finishFrame();
    void corruptFrame(uint32_t frame);
    void dropPartialFrame();
    void submitFrame(VideoFrame* frame);
    void clearWaits();
    void flushQueue();
    void allocationFailed();

    VideoPacketPool* m_Pool;
    const VideoStreamParameters* m_Parameters = nullptr;
    VideoControl* m_Control = nullptr;
    BoundedQueue m_Queue;

    // Receive thread only.
    VideoFrame* m_Frame = nullptr; // the frame being assembled
    uint32_t m_NextFrameNumber = 1;
    uint32_t m_LastPacketIndex = 0;
    bool m_HavePacketIndex = false;
    int m_FrameHeaderLength = 0;
    uint32_t m_LastPayloadLength = 0;
    uint8_t m_FrameExtraFlags = 0;
    bool m_FramesWereDropped = false;
    int m_ConsecutiveDrops = 0;
    bool m_FirstFrameSeen = false;
    uint64_t m_FirstFrameReceiveTimeUs = 0;
    std::atomic<uint32_t> m_DeliveredFrames{0}; // written by the receive thread only
    bool m_IdrFrameQueued = false;

    std::mutex m_FlagLock;
    bool m_WaitingForIdr = true;    // guarded by m_FlagLock
    bool m_WaitingForRfi = false;   // guarded by m_FlagLock
    bool m_DecoderWantsIdr = false; // guarded by m_FlagLock
    std::atomic<bool> m_IdrDecoded{false};
};
