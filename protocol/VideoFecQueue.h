// Orders the video packets of one FEC block at a time, rebuilds lost data packets from parity, decides
// when a frame is lost (and when to predict its loss), keeps the link statistics, and feeds complete
// frames to the depacketizer in order.
//
// Threads: the video receive thread only.
#pragma once

#include "Depacketizer.h"
#include "ReedSolomon.h"
#include "VideoPacketPool.h"
#include "VideoReceiverTypes.h"

#include <atomic>
#include <cstdint>

class VideoFecQueue
{
public:
    VideoFecQueue(VideoPacketPool* pool, Depacketizer* depacketizer)
        : m_pool(pool), m_depacketizer(depacketizer)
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

    uint32_t currentFrame() const { return m_currentFrame; }
    bool started() const { return m_started; }
    uint64_t recoveredPackets() const { return m_recoveredPackets.load(std::memory_order_relaxed); }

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

    VideoPacketPool* m_pool;
    Depacketizer* m_depacketizer;
    const VideoStreamParameters* m_parameters = nullptr;
    VideoControl* m_control = nullptr;

    bool m_started = false;
    uint32_t m_currentFrame = 0;
    int m_currentBlock = 0;
    int m_lastBlock = 0;
    bool m_blockActive = false; // the block state below belongs to (m_currentFrame, m_currentBlock)
    uint16_t m_baseSequence = 0;
    int m_dataShards = 0;
    int m_parityShards = 0;
    int m_fecPercentage = 0;
    uint16_t m_nextContiguousSequence = 0;
    uint16_t m_highestSequence = 0;
    int m_missingPackets = 0;
    int m_dataReceived = 0;
    int m_parityReceived = 0;
    int m_pendingCount = 0;
    uint64_t m_blockStartUs = 0;
    VideoPacket* m_shards[kMaxShards] = {};
    VideoPacket* m_completedHead = nullptr;
    VideoPacket* m_completedTail = nullptr;

    // Window guard: the candidate jump and packets dropped behind the window since the last progress.
    bool m_jumpCandidate = false;
    uint32_t m_jumpFrame = 0;
    uint16_t m_jumpSequence = 0;
    int m_jumpAgreeing = 0;
    uint64_t m_jumpStartUs = 0;
    uint64_t m_lastProgressUs = 0;
    int m_stalePackets = 0;

    // Speculative invalidation.
    bool m_speculationEnabled = true;
    uint64_t m_speculationDisabledUs = 0;
    bool m_speculativeRfiSent = false;
    uint32_t m_speculativeRfiFrame = 0;

    // Link statistics.
    bool m_statisticsStarted = false;
    uint64_t m_windowStartUs = 0;
    uint32_t m_windowFirstFrame = 0;
    uint32_t m_windowDeliveredBase = 0;
    bool m_previousWindowHigh = false;
    int m_linkStatus = LINK_STATUS_GOOD;

    std::atomic<uint64_t> m_recoveredPackets{0}; // written by the receive thread only
    // Codecs for the block shapes met lately, each built in a block of its own slot.
    static constexpr size_t kCodecStorageFloor = 16384;
    struct CachedCodec
    {
        ReedSolomonCodec* codec;
        uint64_t lastUse;
        void* storage;
        size_t capacity;
    } m_codecs[kCachedCodecs] = {};
    uint64_t m_codecUses = 0;
};
