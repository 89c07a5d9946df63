/*
 * Puts arriving video packets in order one FEC block at a time, rebuilds missing data packets from
 * parity, decides when a frame is lost or when to predict its loss, and hands each finished frame
 * to the depacketizer. addPacket runs three phases in order. admitPacket checks the packet against
 * the window, enterBlock closes the block under way when the packet belongs elsewhere, and
 * storeShard files it in m_Shards at its offset from m_BaseSequence. Once a block has enough
 * shards, recoverBlock and completeBlock take over. Every packet belongs to the pool, to m_Shards,
 * or to the completed list, and start must come before the first addPacket.
 */
#include "VideoFecQueue.h"

#include "ConnectionState.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Compares 16-bit sequence numbers across wrap-around: sequenceBefore(65535, 2) gives
// (int16_t)65533 = -3, so 65535 counts as before 2.
bool sequenceBefore(uint16_t a, uint16_t b)
{
    return (int16_t)(a - b) < 0;
}

bool sequenceAfter(uint16_t a, uint16_t b)
{
    return (int16_t)(a - b) > 0;
}

// Speculation comes back only after this long (300 s) without out-of-order data since it was
// turned off.
constexpr uint64_t kSpeculationReenableUs = 300ull * 1000 * 1000;
// Link statistics are judged over windows of at least 3 s.
constexpr uint64_t kStatisticsWindowUs = 3000ull * 1000;

// Writes the low 16 bits of value, big-endian.
void putBe16(uint8_t* out, int value)
{
    out[0] = (uint8_t)(value >> 8);
    out[1] = (uint8_t)value;
}

} // namespace

// Gives every held packet back to the pool, then frees each slot's storage, which is where that
// slot's codec was built.
VideoFecQueue::~VideoFecQueue()
{
    discardAll();
    for (CachedCodec& cached : m_Codecs) {
        free(cached.storage);
        cached = {};
    }
}

// Resets the window, block, guard, speculation and statistics state; the codec cache is kept. The
// window itself is set by the first packet admitted after this.
void VideoFecQueue::start(const VideoStreamParameters* parameters, VideoControl* control)
{
    discardAll();
    m_Parameters = parameters;
    m_Control = control;
    m_Started = false;
    m_CurrentFrame = 0;
    m_CurrentBlock = 0;
    m_LastBlock = 0;
    m_BlockActive = false;
    m_SpeculationEnabled = true;
    m_SpeculationDisabledUs = 0;
    m_SpeculativeRfiSent = false;
    m_SpeculativeRfiFrame = 0;
    m_StatisticsStarted = false;
    m_PreviousWindowHigh = false;
    m_LinkStatus = LINK_STATUS_GOOD;
    m_RecoveredPackets = 0;
    m_JumpCandidate = false;
    m_JumpAgreeing = 0;
    m_LastProgressUs = 0;
    m_StalePackets = 0;
}

// Uses the current block's shard counts to bound the walk, so it must run before beginBlock
// changes them; shards of a pending block lie only within that range.
void VideoFecQueue::discardPending()
{
    if (m_PendingCount > 0) {
        int total = m_DataShards + m_ParityShards;
        for (int i = 0; i < total; i++) {
            if (m_Shards[i] != nullptr) {
                m_Pool->releasePacket(m_Shards[i]);
                m_Shards[i] = nullptr;
            }
        }
    }
    m_PendingCount = 0;
    m_DataReceived = 0;
    m_ParityReceived = 0;
    m_MissingPackets = 0;
}

void VideoFecQueue::discardCompleted()
{
    m_Pool->releasePackets(m_CompletedHead);
    m_CompletedHead = nullptr;
    m_CompletedTail = nullptr;
}

void VideoFecQueue::discardAll()
{
    discardPending();
    discardCompleted();
    m_BlockActive = false;
}

// Moves the window to block 0 of frame without touching pending shards or the sequence side of the
// window.
void VideoFecQueue::moveToFrame(uint32_t frame)
{
    m_CurrentFrame = frame;
    m_CurrentBlock = 0;
    m_BlockActive = false;
}

// Only the most recent speculative RFI is remembered, so this is true for one frame at most.
bool VideoFecQueue::speculativeRfiSentFor(uint32_t frame) const
{
    return m_SpeculativeRfiSent && m_SpeculativeRfiFrame == frame;
}

// Frame distance uses the low 16 bits and counts forward only (under 0x8000). With current frame
// 1000, frame 1200 gives 200 > 120 and is far ahead; with next sequence 100, sequence 3000 gives
// 2900 > 2048.
bool VideoFecQueue::farAhead(uint16_t sequence, uint32_t frame) const
{
    uint16_t frameDistance = (uint16_t)((uint16_t)frame - (uint16_t)m_CurrentFrame);
    int sequenceDistance = (int16_t)(sequence - m_NextContiguousSequence);
    return (frameDistance > kMaxFrameJump && frameDistance < 0x8000) || sequenceDistance > kMaxSequenceJump;
}

// Counts the packets that follow one another closely after a far-ahead packet; eight that agree
// within 1 s of the first confirm the jump. A packet that does not agree starts a new candidate
// with a count of 1. frameStep is unsigned, so a frame before the candidate's counts as a huge
// step and does not agree.
bool VideoFecQueue::jumpConfirmed(const VideoPacket* packet)
{
    // Agreeing means following the last candidate packet closely: a frame at or a few after it, a
    // sequence number a little after it.
    uint32_t frameStep = packet->frameIndex - m_JumpFrame;
    uint16_t sequenceStep = (uint16_t)(packet->sequence - m_JumpSequence);
    bool agrees = m_JumpCandidate && packet->receiveTimeUs - m_JumpStartUs <= kJumpConfirmUs && frameStep <= 4 &&
                  sequenceStep >= 1 && sequenceStep <= 1024;
    if (!agrees) {
        m_JumpCandidate = true;
        m_JumpAgreeing = 0;
        m_JumpStartUs = packet->receiveTimeUs;
    }
    m_JumpFrame = packet->frameIndex;
    m_JumpSequence = packet->sequence;
    m_JumpAgreeing++;
    return m_JumpAgreeing >= kJumpConfirmPackets;
}

// Drops all held packets and rebuilds the window around this packet's block. If the packet is not
// in block 0, enterBlock then reports its frame lost and moves to the next frame.
void VideoFecQueue::resynchronize(const VideoPacket* packet)
{
    discardAll();
    m_JumpCandidate = false;
    m_JumpAgreeing = 0;
    m_StalePackets = 0;
    moveToFrame(packet->frameIndex);
    // The block's first sequence: a packet at sequence 503 holding shard 3 gives 500.
    m_NextContiguousSequence = (uint16_t)(packet->sequence - packet->shardIndex());
    m_Depacketizer->resynchronize(packet->frameIndex);
}

// Sends a 21-byte big-endian record: the 32-bit frame, seven 16-bit fields, then one byte each for
// the FEC percentage, the block index and the block count. Each value is cut to the width of its
// field.
void VideoFecQueue::sendFecStatus()
{
    uint8_t record[21];
    uint32_t frame = m_CurrentFrame;
    record[0] = (uint8_t)(frame >> 24);
    record[1] = (uint8_t)(frame >> 16);
    record[2] = (uint8_t)(frame >> 8);
    record[3] = (uint8_t)frame;
    putBe16(record + 4, m_HighestSequence);
    putBe16(record + 6, m_NextContiguousSequence);
    putBe16(record + 8, m_MissingPackets);
    putBe16(record + 10, m_DataShards);
    putBe16(record + 12, m_ParityShards);
    putBe16(record + 14, m_DataReceived);
    putBe16(record + 16, m_ParityReceived);
    record[18] = (uint8_t)m_FecPercentage;
    record[19] = (uint8_t)m_CurrentBlock;
    record[20] = (uint8_t)(m_LastBlock + 1);
    m_Control->submitFecStatus(record);
}

// Runs at the first block of each new frame. The first call only sets a baseline. After that, once
// 3 s have passed, it compares the frames delivered with the frame index's advance and starts a
// new window.
void VideoFecQueue::updateStatistics(uint32_t frame, uint64_t nowUs)
{
    uint32_t delivered = m_Depacketizer->deliveredFrames();
    if (!m_StatisticsStarted) {
        m_StatisticsStarted = true;
        m_WindowStartUs = nowUs;
        m_WindowFirstFrame = frame;
        m_WindowDeliveredBase = delivered;
        return;
    }
    if (nowUs - m_WindowStartUs < kStatisticsWindowUs) {
        return;
    }
    uint32_t expected = frame - m_WindowFirstFrame;
    uint32_t got = delivered - m_WindowDeliveredBase;
    // No progress, or a frame index that went backwards, gives no verdict, but the window still
    // restarts below.
    if (expected > 0 && expected < 0x80000000u) {
        // Integer math: 180 frames expected and 144 delivered give 100 - 80 = 20. More delivered
        // than expected would go negative and is clamped to 0.
        int64_t loss = 100 - (int64_t)got * 100 / expected;
        if (loss < 0) {
            loss = 0;
        }
        bool high = loss >= 15;
        int status = m_LinkStatus;
        // 30% or more turns the link poor at once; 15–29% does so only if the window before was
        // also at least 15%. 5% or less restores good, and anything else keeps the current status.
        if (loss >= 30 || (high && m_PreviousWindowHigh)) {
            status = LINK_STATUS_POOR;
        } else if (loss <= 5) {
            status = LINK_STATUS_GOOD;
        }
        m_PreviousWindowHigh = high;
        if (status != m_LinkStatus) {
            m_LinkStatus = status;
            m_Control->linkStatusChanged(status);
        }
    }
    m_WindowStartUs = nowUs;
    m_WindowFirstFrame = frame;
    m_WindowDeliveredBase = delivered;
}

// Takes the block's shape from its first arriving packet; storeShard rejects later packets that
// disagree with it.
void VideoFecQueue::beginBlock(const VideoPacket* packet)
{
    m_BlockActive = true;
    m_CurrentFrame = packet->frameIndex;
    m_CurrentBlock = packet->blockIndex();
    m_LastBlock = packet->lastBlockIndex();
    m_DataShards = packet->dataShards();
    m_FecPercentage = packet->fecPercentage();
    // Parity count rounds up: 10 data shards at 20% give (200 + 99) / 100 = 2.
    m_ParityShards = (m_DataShards * m_FecPercentage + 99) / 100;
    m_BaseSequence = (uint16_t)(packet->sequence - packet->shardIndex());
    m_NextContiguousSequence = m_BaseSequence;
    m_HighestSequence = m_BaseSequence;
    m_MissingPackets = 0;
    m_DataReceived = 0;
    m_ParityReceived = 0;
    m_PendingCount = 0;
    m_BlockStartUs = packet->receiveTimeUs;
}

// Least-recently-used cache of codecs keyed by shape. m_CodecUses rises on every call, so a used
// slot's lastUse is above 0, and the first slot with the lowest value becomes the victim.
ReedSolomonCodec* VideoFecQueue::codecFor(int dataShards, int parityShards)
{
    // Block shapes repeat, so a few codecs serve the whole stream; an empty slot has the lowest use.
    m_CodecUses++;
    CachedCodec* victim = &m_Codecs[0];
    for (CachedCodec& cached : m_Codecs) {
        if (cached.codec != nullptr && codecDataShards(cached.codec) == dataShards &&
            codecParityShards(cached.codec) == parityShards) {
            cached.lastUse = m_CodecUses;
            return cached.codec;
        }
        if (cached.lastUse < victim->lastUse) {
            victim = &cached;
        }
    }
    // The slot's block is reused: it grows only for a shape larger than any it held, so once the
    // stream's shapes have come by, a new shape allocates nothing.
    const size_t needed = codecStorageBytes(dataShards, parityShards);
    if (needed == 0) {
        return nullptr;
    }
    // The old codec's storage is about to be reused, so the slot holds no codec until the new one
    // is built; if allocation fails, the slot stays empty.
    victim->codec = nullptr;
    if (victim->capacity < needed) {
        const size_t capacity = std::max(needed, kCodecStorageFloor);
        // aligned_alloc wants a size that is a multiple of the alignment, so capacity is rounded
        // up to one.
        void* storage = aligned_alloc(kCodecStorageAlignment,
                                      (capacity + kCodecStorageAlignment - 1) / kCodecStorageAlignment *
                                          kCodecStorageAlignment);
        if (storage == nullptr) {
            return nullptr;
        }
        // The old block is freed only after the new one has been allocated.
        free(victim->storage);
        victim->storage = storage;
        victim->capacity = capacity;
    }
    victim->codec = createCodecInStorage(victim->storage, victim->capacity, dataShards, parityShards);
    victim->lastUse = m_CodecUses;
    return victim->codec;
}

// Lays out all data and parity shards for decodeShards. Present shards are marked 0. Missing data
// shards get fresh pool packets whose buffers receive the rebuilt bytes, and missing parity shards
// are null. All missing shards are marked 1.
bool VideoFecQueue::recoverBlock()
{
    const int ds = m_DataShards;
    const int ps = m_ParityShards;
    const int total = ds + ps;
    const int shardSize = m_Parameters->packetSize + 16;
    ReedSolomonCodec* codec = codecFor(ds, ps);
    if (codec == nullptr) {
        Log("Video Receive: malloc() failed\n");
        reportConnectionTerminated(-1);
        return false;
    }

    uint8_t* shards[kMaxShards];
    uint8_t marks[kMaxShards];
    VideoPacket* rebuilt[kMaxShards];
    const VideoPacket* reference = nullptr;
    for (int i = 0; i < total; i++) {
        VideoPacket* packet = m_Shards[i];
        rebuilt[i] = nullptr;
        if (packet != nullptr) {
            if (reference == nullptr) {
                reference = packet;
            }
            // Shards are whole packets from the RTP header on, zero-padded to the largest packet.
            if (packet->length < shardSize) {
                memset(packet->rtp + packet->length, 0, (size_t)(shardSize - packet->length));
            }
            shards[i] = packet->rtp;
            marks[i] = 0;
        } else if (i < ds) {
            VideoPacket* fresh = m_Pool->allocatePacket();
            if (fresh == nullptr) {
                // Frees only the packets this call allocated; received shards stay in m_Shards.
                for (int j = 0; j < i; j++) {
                    m_Pool->releasePacket(rebuilt[j]);
                }
                Log("Video Receive: malloc() failed\n");
                reportConnectionTerminated(-1);
                return false;
            }
            rebuilt[i] = fresh;
            shards[i] = fresh->rtp;
            marks[i] = 1;
        } else {
            shards[i] = nullptr;
            marks[i] = 1;
        }
    }

    // The FEC status goes out whether or not decoding succeeds.
    int result = decodeShards(codec, shards, marks, total, shardSize);
    sendFecStatus();
    // A reference packet supplies the header fields that parity cannot restore; without any
    // received packet, nothing is rebuilt.
    bool ok = result == 0 && reference != nullptr;
    for (int i = 0; ok && i < ds; i++) {
        VideoPacket* packet = rebuilt[i];
        if (packet == nullptr) {
            continue;
        }
        // The host overwrote the RTP header, the frame index and the FEC fields in its parity packets,
        // so those bytes of a rebuilt packet are not the original's; they are known, so restore them.
        const uint8_t* r = packet->rtp;
        packet->rtpFlags = reference->rtpFlags;
        packet->rtpHeaderLength = reference->rtpHeaderLength;
        // A shard's sequence follows from its position: base 500 and index 2 give 502.
        packet->sequence = (uint16_t)(m_BaseSequence + i);
        packet->timestamp = reference->timestamp;
        packet->ssrc = reference->ssrc;
        packet->length = m_Parameters->packetSize + packet->rtpHeaderLength;
        const uint8_t* video = r + packet->rtpHeaderLength;
        // The stream packet index is read little-endian from the first 4 bytes after the RTP
        // header; flags and extra flags are at bytes 8 and 9.
        packet->streamPacketIndex = (uint32_t)video[0] | ((uint32_t)video[1] << 8) |
                                    ((uint32_t)video[2] << 16) | ((uint32_t)video[3] << 24);
        packet->frameIndex = m_CurrentFrame;
        packet->flags = video[8];
        packet->extraFlags = video[9];
        packet->multiFecFlags = reference->multiFecFlags;
        // Packs last and current block: last 2, current 1 gives ((2 << 2) | 1) << 4 = 0x90.
        packet->multiFecBlocks = (uint8_t)(((m_LastBlock << 2) | m_CurrentBlock) << 4);
        packet->fecInfo = reference->fecInfo;
        packet->parity = false;
        packet->recovered = true;
        packet->receiveTimeUs = m_BlockStartUs;
        // Timestamp ticks at 90 per millisecond turned into microseconds: 9000 gives 100000.
        packet->presentationTimeUs = (uint64_t)packet->timestamp * 1000 / 90;

        uint8_t flags = packet->flags;
        // A rebuilt packet is accepted only with flags below 8. The first data shard must carry
        // START, the last END, and each one between PICTURE_DATA; with a single data shard, both
        // START and END are required.
        bool valid = flags < 8;
        if (i == 0 && (flags & VIDEO_FLAG_START) == 0) {
            valid = false;
        }
        if (i == ds - 1 && (flags & VIDEO_FLAG_END) == 0) {
            valid = false;
        }
        if (i != 0 && i != ds - 1 && (flags & VIDEO_FLAG_PICTURE_DATA) == 0) {
            valid = false;
        }
        if (!valid) {
            Log("FEC recovery returned corrupt packet %d (frame %d)", (int)packet->sequence,
                (int)m_CurrentFrame);
            ok = false;
        }
    }
    // Any failure drops all rebuilt packets and leaves the block pending, so each later shard of
    // the block tries recovery again.
    if (!ok) {
        if (result != 0) {
            Log("FEC recovery failed for frame %u block %d: %d+%d shards for %d data shards\n",
                m_CurrentFrame, m_CurrentBlock, m_DataReceived, m_ParityReceived, ds);
        }
        for (int i = 0; i < ds; i++) {
            m_Pool->releasePacket(rebuilt[i]);
        }
        return false;
    }
    // Only after every check passes do rebuilt packets join the block, which brings m_DataReceived
    // up to the data shard count.
    for (int i = 0; i < ds; i++) {
        if (rebuilt[i] != nullptr) {
            m_Shards[i] = rebuilt[i];
            m_DataReceived++;
            m_PendingCount++;
            m_RecoveredPackets.store(m_RecoveredPackets.load(std::memory_order_relaxed) + 1,
                                     std::memory_order_relaxed);
        }
    }
    return true;
}

// Releases the parity shards and appends the data shards to the completed list in shard order,
// each stamped with the block's start time.
void VideoFecQueue::completeBlock()
{
    const int total = m_DataShards + m_ParityShards;
    for (int i = 0; i < total; i++) {
        VideoPacket* packet = m_Shards[i];
        if (packet == nullptr) {
            continue;
        }
        m_Shards[i] = nullptr;
        if (i >= m_DataShards) {
            m_Pool->releasePacket(packet);
            continue;
        }
        packet->receiveTimeUs = m_BlockStartUs;
        packet->next = nullptr;
        if (m_CompletedTail == nullptr) {
            m_CompletedHead = packet;
        } else {
            m_CompletedTail->next = packet;
        }
        m_CompletedTail = packet;
    }
    m_PendingCount = 0;
    m_DataReceived = 0;
    m_ParityReceived = 0;
    m_MissingPackets = 0;
    // Late parity (and duplicates) of this block fall before this and are dropped on arrival.
    m_NextContiguousSequence = (uint16_t)(m_BaseSequence + total);
    m_BlockActive = false;

    // The next block of the same frame is expected; enterBlock begins it when its first packet
    // arrives.
    if (m_CurrentBlock < m_LastBlock) {
        m_CurrentBlock++;
        return;
    }
    // The whole frame is here: the depacketizer gets its packets in order.
    VideoPacket* packet = m_CompletedHead;
    m_CompletedHead = nullptr;
    m_CompletedTail = nullptr;
    uint32_t frame = m_CurrentFrame;
    moveToFrame(frame + 1);
    while (packet != nullptr) {
        VideoPacket* next = packet->next;
        m_Depacketizer->processPacket(packet);
        packet = next;
    }
}

// Once a packet is stored, decides whether the block can be finished.
void VideoFecQueue::addPacket(VideoPacket* packet)
{
    if (!admitPacket(packet) || !enterBlock(packet) || !storeShard(packet)) {
        return;
    }
    const uint32_t frame = packet->frameIndex;

    int received = m_DataReceived + m_ParityReceived;
    if (received < m_DataShards) {
        // Predicts the loss when more packets are missing than parity can cover: 3 missing with 2
        // parity shards sends a speculative RFI, and only once per frame.
        if (m_Parameters->rfiActive && !speculativeRfiSentFor(frame) && m_SpeculationEnabled &&
            m_MissingPackets > m_ParityShards) {
            m_Depacketizer->sendSpeculativeRfi(frame);
            m_SpeculativeRfiSent = true;
            m_SpeculativeRfiFrame = frame;
        }
        return;
    }
    // The block became complete after a loss was predicted, so the prediction was wrong and
    // speculation is turned off.
    if (speculativeRfiSentFor(frame) && m_SpeculationEnabled) {
        Log("Leaving speculative RFI mode due to incorrect loss prediction of frame %u\n", frame);
        m_SpeculationEnabled = false;
        m_SpeculationDisabledUs = packet->receiveTimeUs;
    }
    if (m_DataReceived < m_DataShards) {
        // Without recovery the block stays pending until a packet of another block reports it
        // unrecoverable.
        if (m_Parameters->hostVersion.major <= 4) {
            Log("FEC recovery not supported on Gen %d servers\n", m_Parameters->hostVersion.major);
            return;
        }
        if (!recoverBlock()) {
            return;
        }
    }
    completeBlock();
}

// The window: starts it, follows a confirmed jump or a long stall, and drops what is behind it.
bool VideoFecQueue::admitPacket(VideoPacket* packet)
{
    // A packet far ahead is dropped until the jump is confirmed, and a packet behind is dropped
    // until enough of them have arrived over a long enough time. Any admitted packet counts as
    // progress.
    const uint16_t sequence = packet->sequence;
    const uint32_t frame = packet->frameIndex;
    const int block = packet->blockIndex();

    if (!m_Started) {
        m_Started = true;
        moveToFrame(frame);
        // The window's sequence side starts here too, even when this packet's block is given up.
        m_NextContiguousSequence = (uint16_t)(sequence - packet->shardIndex());
    } else if (farAhead(sequence, frame)) {
        if (!jumpConfirmed(packet)) {
            m_Pool->releasePacket(packet);
            return false;
        }
        Log("Video stream jumped to frame %u (sequence %u) from frame %u (sequence %u)\n", frame,
            (unsigned)sequence, m_CurrentFrame, (unsigned)m_NextContiguousSequence);
        resynchronize(packet);
    } else if (sequenceBefore(sequence, m_NextContiguousSequence) ||
               sequenceBefore((uint16_t)frame, (uint16_t)m_CurrentFrame) ||
               (frame == m_CurrentFrame && block < m_CurrentBlock)) {
        m_StalePackets++;
        // Both limits must be passed to resync: at least 16 stale packets, and at least 0.5 s
        // since the last admitted packet.
        if (m_StalePackets < kStallResyncPackets || packet->receiveTimeUs - m_LastProgressUs < kStallResyncUs) {
            m_Pool->releasePacket(packet);
            return false;
        }
        Log("Video stream resynchronized at frame %u (sequence %u) after %d packets behind frame %u (sequence "
            "%u)\n",
            frame, (unsigned)sequence, m_StalePackets, m_CurrentFrame, (unsigned)m_NextContiguousSequence);
        resynchronize(packet);
    }
    m_LastProgressUs = packet->receiveTimeUs;
    m_StalePackets = 0;
    return true;
}

// A packet of another block than the one under way: reports what can no longer complete and starts
// the new block, or drops the packet with its frame.
bool VideoFecQueue::enterBlock(VideoPacket* packet)
{
    // A packet of the block under way passes straight through.
    const uint32_t frame = packet->frameIndex;
    const int block = packet->blockIndex();

    if (!m_BlockActive || frame != m_CurrentFrame || block != m_CurrentBlock) {
        // The block under way had shards but never completed.
        if (m_PendingCount > 0) {
            // The block under way cannot complete any more.
            sendFecStatus();
            int received = m_DataReceived + m_ParityReceived;
            if (m_LastBlock > 0) {
                Log("Unrecoverable frame %d (block %d of %d): %d+%d=%d received < %d needed\n",
                    (int)m_CurrentFrame, m_CurrentBlock + 1, m_LastBlock + 1, m_DataReceived,
                    m_ParityReceived, received, m_DataShards);
            } else {
                Log("Unrecoverable frame %d: %d+%d=%d received < %d needed\n", (int)m_CurrentFrame,
                    m_DataReceived, m_ParityReceived, received, m_DataShards);
            }
            // A later block of the same frame arrived, so the frame is lost: the window moves to
            // the next frame and this packet is dropped. Loss is not reported again if it was
            // predicted.
            if (frame == m_CurrentFrame) {
                discardPending();
                discardCompleted();
                uint32_t lost = m_CurrentFrame;
                moveToFrame(lost + 1);
                if (!speculativeRfiSentFor(lost)) {
                    m_Depacketizer->reportFrameLost(lost);
                }
                m_Pool->releasePacket(packet);
                return false;
            }
        }
        // A new frame must start at block 0. Within the current frame, the next block is expected:
        // at frame 40 block 1, a packet of block 3 means blocks 1 and 2 never came.
        int expectedBlock = frame == m_CurrentFrame ? m_CurrentBlock : 0;
        if (block != expectedBlock) {
            sendFecStatus();
            Log("Unrecoverable frame %d: lost FEC blocks %d to %d\n", (int)frame, expectedBlock + 1, block);
            discardPending();
            discardCompleted();
            moveToFrame(frame + 1);
            if (!speculativeRfiSentFor(frame)) {
                m_Depacketizer->reportFrameLost(frame);
            }
            m_Pool->releasePacket(packet);
            return false;
        }
        discardPending();
        // Reached only when the window's frame did not finish, since completeBlock already moves
        // to the next frame.
        if (frame != m_CurrentFrame) {
            discardCompleted();
            uint32_t previous = m_CurrentFrame;
            // Moving exactly one frame on after a speculative RFI for that frame needs no second
            // report.
            bool predicted = frame == previous + 1 && speculativeRfiSentFor(previous);
            if (!predicted) {
                m_Depacketizer->reportFrameLost(frame - 1);
            }
        }
        if (block == 0) {
            updateStatistics(frame, packet->receiveTimeUs);
        }
        beginBlock(packet);
    }
    return true;
}

// Keeps the shard in its place of the block and follows the loss and ordering counts.
bool VideoFecQueue::storeShard(VideoPacket* packet)
{
    // Places the shard by its offset from the block's base and keeps the loss and ordering counts.
    const uint16_t sequence = packet->sequence;
    const uint32_t frame = packet->frameIndex;

    const int total = m_DataShards + m_ParityShards;
    // Offsets wrap as 16 bits, so a sequence before the base becomes a large index and is
    // rejected.
    const int index = (uint16_t)(sequence - m_BaseSequence);
    if (index >= total || packet->shardIndex() != index || packet->dataShards() != m_DataShards ||
        packet->fecPercentage() != m_FecPercentage || m_Shards[index] != nullptr) {
        // Beyond the block, inconsistent with it, or a duplicate.
        m_Pool->releasePacket(packet);
        return false;
    }
    packet->parity = index >= m_DataShards;
    packet->recovered = false;
    packet->presentationTimeUs = (uint64_t)packet->timestamp * 1000 / 90;

    // Out-of-order data turns speculation off and pushes back the time when it may return.
    if (m_PendingCount > 0 && sequenceBefore(sequence, m_HighestSequence)) {
        if (m_SpeculationEnabled) {
            Log("Leaving speculative RFI mode after OOS video data at frame %u\n", frame);
            m_SpeculationEnabled = false;
        }
        m_SpeculationDisabledUs = packet->receiveTimeUs;
    } else if (!m_SpeculationEnabled &&
               packet->receiveTimeUs - m_SpeculationDisabledUs > kSpeculationReenableUs) {
        Log("Entering speculative RFI mode after sequenced video data at frame %u\n", frame);
        m_SpeculationEnabled = true;
    }

    // The first shard stored counts every shard before it as missing: a first arrival at index 3
    // adds 3.
    if (m_PendingCount == 0) {
        m_MissingPackets += index;
        m_HighestSequence = sequence;
    } else if (sequenceAfter(sequence, m_HighestSequence)) {
        // A forward gap is counted as missing: highest 505 and new 508 add 2.
        m_MissingPackets += (uint16_t)(sequence - m_HighestSequence - 1);
        m_HighestSequence = sequence;
    } else if (m_MissingPackets > 0) {
        m_MissingPackets--;
    }
    if (packet->parity) {
        m_ParityReceived++;
    } else {
        m_DataReceived++;
    }
    m_Shards[index] = packet;
    m_PendingCount++;
    // Advances over consecutive stored shards: with base 500 and shards 0, 1 and 3 stored, it
    // stops at 502.
    while ((uint16_t)(m_NextContiguousSequence - m_BaseSequence) < total &&
           m_Shards[(uint16_t)(m_NextContiguousSequence - m_BaseSequence)] != nullptr) {
        m_NextContiguousSequence++;
    }
    return true;
}
