// Orders the video packets of one FEC block at a time, rebuilds lost data packets from parity, decides
// when a frame is lost (and when to predict its loss), keeps the link statistics, and feeds complete
// frames to the depacketizer in order.
//
// Threads: the video receive thread only.
#pragma once

#include "Depacketizer.h"
#include "ReedSolomonCodec.h"
#include "VideoPacketPool.h"
#include "VideoReceiverTypes.h"

#include <atomic>
#include <cstdint>

class VideoFecQueue
{
public:
    VideoFecQueue(VideoPacketPool* pool, Depacketizer* depacketizer)
        : m_Pool(pool), m_Depacketizer(depacketizer)
    {
    }
    VideoFecQueue(const VideoFecQueue&) = delete;
    VideoFecQueue& operator=(const VideoFecQueue&) = delete;
    ~VideoFecQueue();

    void start(const VideoStreamParameters* parameters, VideoControl* control);
    // Takes ownership of the packet, whose headers are parsed and whose FEC fields are within bounds.
    void addPacket(VideoPacket* packet);
    // Releases every packet held.
    void discardAll();

    uint32_t currentFrame() const { return m_CurrentFrame; }
    bool started() const { return m_Started; }
    uint64_t recoveredPackets() const { return m_RecoveredPackets.load(std::memory_order_relaxed); }

private:
    static constexpr int kMaxShards = 255;
    static constexpr int kCachedCodecs = 8;
    // A packet this far ahead of the window moves it only once kJumpConfirmPackets packets agree with it
    // within kJumpConfirmUs: one datagram with the host's address on it must not move the window to
    // where the real stream arrives only minutes later.
    static constexpr uint32_t kMaxFrameJump = 120;
    static constexpr int kMaxSequenceJump = 2048;
    static constexpr int kJumpConfirmPackets = 8;
    static constexpr uint64_t kJumpConfirmUs = 1000ull * 1000;
    // Packets that keep arriving behind the window for this long (and at least this many) mean the
    // window is wrong, whatever moved it: it follows the packets again.
    static constexpr uint64_t kStallResyncUs = 500ull * 1000;
    static constexpr int kStallResyncPackets = 16;

    // addPacket's phases; each false means the packet was given back to the pool.
    bool admitPacket(VideoPacket* packet);
    bool enterBlock(VideoPacket* packet);
    bool storeShard(VideoPacket* packet);
    void beginBlock(const VideoPacket* packet);
    void discardPending();
    void discardCompleted();
    void moveToFrame(uint32_t frame);
    bool speculativeRfiSentFor(uint32_t frame) const;
    bool farAhead(uint16_t sequence, uint32_t frame) const;
    bool jumpConfirmed(const VideoPacket* packet);
    void resynchronize(const VideoPacket* packet);
    void sendFecStatus();
    void updateStatistics(uint32_t frame, uint64_t nowUs);
    bool recoverBlock();
    void completeBlock();
    ReedSolomonCodec* codecFor(int dataShards, int parityShards);

    VideoPacketPool* m_Pool;
    Depacketizer* m_Depacketizer;
    const VideoStreamParameters* m_Parameters = nullptr;
    VideoControl* m_Control = nullptr;

    bool m_Started = false;
    uint32_t m_CurrentFrame = 0;
    int m_CurrentBlock = 0;
    int m_LastBlock = 0;
    bool m_BlockActive = false; // the block state below belongs to (m_CurrentFrame, m_CurrentBlock)
    uint16_t m_BaseSequence = 0;
    int m_DataShards = 0;
    int m_ParityShards = 0;
    int m_FecPercentage = 0;
    uint16_t m_NextContiguousSequence = 0;
    uint16_t m_HighestSequence = 0;
    int m_MissingPackets = 0;
    int m_DataReceived = 0;
    int m_ParityReceived = 0;
    int m_PendingCount = 0;
    uint64_t m_BlockStartUs = 0;
    VideoPacket* m_Shards[kMaxShards] = {};
    VideoPacket* m_CompletedHead = nullptr;
    VideoPacket* m_CompletedTail = nullptr;

    // Window guard: the candidate jump and packets dropped behind the window since the last progress.
    bool m_JumpCandidate = false;
    uint32_t m_JumpFrame = 0;
    uint16_t m_JumpSequence = 0;
    int m_JumpAgreeing = 0;
    uint64_t m_JumpStartUs = 0;
    uint64_t m_LastProgressUs = 0;
    int m_StalePackets = 0;

    // Speculative invalidation.
    bool m_SpeculationEnabled = true;
    uint64_t m_SpeculationDisabledUs = 0;
    bool m_SpeculativeRfiSent = false;
    uint32_t m_SpeculativeRfiFrame = 0;

    // Link statistics.
    bool m_StatisticsStarted = false;
    uint64_t m_WindowStartUs = 0;
    uint32_t m_WindowFirstFrame = 0;
    uint32_t m_WindowDeliveredBase = 0;
    bool m_PreviousWindowHigh = false;
    int m_LinkStatus = LINK_STATUS_GOOD;

    std::atomic<uint64_t> m_RecoveredPackets{0}; // written by the receive thread only
    // Codecs for the block shapes met lately, each built in a block of its own slot.
    static constexpr size_t kCodecStorageFloor = 16384;
    struct CachedCodec
    {
        ReedSolomonCodec* codec;
        uint64_t lastUse;
        void* storage;
        size_t capacity;
    } m_Codecs[kCachedCodecs] = {};
    uint64_t m_CodecUses = 0;
};
