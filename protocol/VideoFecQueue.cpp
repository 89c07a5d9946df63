#include "VideoFecQueue.h"

#include "ConnectionState.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

bool sequenceBefore(uint16_t a, uint16_t b)
{
    return (int16_t)(a - b) < 0;
}

bool sequenceAfter(uint16_t a, uint16_t b)
{
    return (int16_t)(a - b) > 0;
}

constexpr uint64_t kSpeculationReenableUs = 300ull * 1000 * 1000;
constexpr uint64_t kStatisticsWindowUs = 3000ull * 1000;

void putBe16(uint8_t* out, int value)
{
    out[0] = (uint8_t)(value >> 8);
    out[1] = (uint8_t)value;
}

} // namespace

VideoFecQueue::~VideoFecQueue()
{
    discardAll();
    for (CachedCodec& cached : m_codecs) {
        free(cached.storage);
        cached = {};
    }
}

void VideoFecQueue::start(const VideoStreamParameters* parameters, VideoControl* control)
{
    discardAll();
    m_parameters = parameters;
    m_control = control;
    m_started = false;
    m_currentFrame = 0;
    m_currentBlock = 0;
    m_lastBlock = 0;
    m_blockActive = false;
    m_speculationEnabled = true;
    m_speculationDisabledUs = 0;
    m_speculativeRfiSent = false;
    m_speculativeRfiFrame = 0;
    m_statisticsStarted = false;
    m_previousWindowHigh = false;
    m_linkStatus = LINK_STATUS_GOOD;
    m_recoveredPackets = 0;
    m_jumpCandidate = false;
    m_jumpAgreeing = 0;
    m_lastProgressUs = 0;
    m_stalePackets = 0;
}

void VideoFecQueue::discardPending()
{
    if (m_pendingCount > 0) {
        int total = m_dataShards + m_parityShards;
        for (int i = 0; i < total; i++) {
            if (m_shards[i] != nullptr) {
                m_pool->releasePacket(m_shards[i]);
                m_shards[i] = nullptr;
            }
        }
    }
    m_pendingCount = 0;
    m_dataReceived = 0;
    m_parityReceived = 0;
    m_missingPackets = 0;
}

void VideoFecQueue::discardCompleted()
{
    m_pool->releasePackets(m_completedHead);
    m_completedHead = nullptr;
    m_completedTail = nullptr;
}

void VideoFecQueue::discardAll()
{
    discardPending();
    discardCompleted();
    m_blockActive = false;
}

void VideoFecQueue::moveToFrame(uint32_t frame)
{
    m_currentFrame = frame;
    m_currentBlock = 0;
    m_blockActive = false;
}

bool VideoFecQueue::speculativeRfiSentFor(uint32_t frame) const
{
    return m_speculativeRfiSent && m_speculativeRfiFrame == frame;
}

bool VideoFecQueue::farAhead(uint16_t sequence, uint32_t frame) const
{
    uint16_t frameDistance = (uint16_t)((uint16_t)frame - (uint16_t)m_currentFrame);
    int sequenceDistance = (int16_t)(sequence - m_nextContiguousSequence);
    return (frameDistance > kMaxFrameJump && frameDistance < 0x8000) || sequenceDistance > kMaxSequenceJump;
}

bool VideoFecQueue::jumpConfirmed(const VideoPacket* packet)
{
    // Agreeing means following the last candidate packet closely: a frame at or a few after it, a
    // sequence number a little after it.
    uint32_t frameStep = packet->frameIndex - m_jumpFrame;
    uint16_t sequenceStep = (uint16_t)(packet->sequence - m_jumpSequence);
    bool agrees = m_jumpCandidate && packet->receiveTimeUs - m_jumpStartUs <= kJumpConfirmUs && frameStep <= 4 &&
                  sequenceStep >= 1 && sequenceStep <= 1024;
    if (!agrees) {
        m_jumpCandidate = true;
        m_jumpAgreeing = 0;
        m_jumpStartUs = packet->receiveTimeUs;
    }
    m_jumpFrame = packet->frameIndex;
    m_jumpSequence = packet->sequence;
    m_jumpAgreeing++;
    return m_jumpAgreeing >= kJumpConfirmPackets;
}

void VideoFecQueue::resynchronize(const VideoPacket* packet)
{
    discardAll();
    m_jumpCandidate = false;
    m_jumpAgreeing = 0;
    m_stalePackets = 0;
    moveToFrame(packet->frameIndex);
    m_nextContiguousSequence = (uint16_t)(packet->sequence - packet->shardIndex());
    m_depacketizer->resynchronize(packet->frameIndex);
}

void VideoFecQueue::sendFecStatus()
{
    uint8_t record[21];
    uint32_t frame = m_currentFrame;
    record[0] = (uint8_t)(frame >> 24);
    record[1] = (uint8_t)(frame >> 16);
    record[2] = (uint8_t)(frame >> 8);
    record[3] = (uint8_t)frame;
    putBe16(record + 4, m_highestSequence);
    putBe16(record + 6, m_nextContiguousSequence);
    putBe16(record + 8, m_missingPackets);
    putBe16(record + 10, m_dataShards);
    putBe16(record + 12, m_parityShards);
    putBe16(record + 14, m_dataReceived);
    putBe16(record + 16, m_parityReceived);
    record[18] = (uint8_t)m_fecPercentage;
    record[19] = (uint8_t)m_currentBlock;
    record[20] = (uint8_t)(m_lastBlock + 1);
    m_control->submitFecStatus(record);
}

void VideoFecQueue::updateStatistics(uint32_t frame, uint64_t nowUs)
{
    uint32_t delivered = m_depacketizer->deliveredFrames();
    if (!m_statisticsStarted) {
        m_statisticsStarted = true;
        m_windowStartUs = nowUs;
        m_windowFirstFrame = frame;
        m_windowDeliveredBase = delivered;
        return;
    }
    if (nowUs - m_windowStartUs < kStatisticsWindowUs) {
        return;
    }
    uint32_t expected = frame - m_windowFirstFrame;
    uint32_t got = delivered - m_windowDeliveredBase;
    if (expected > 0 && expected < 0x80000000u) {
        int64_t loss = 100 - (int64_t)got * 100 / expected;
        if (loss < 0) {
            loss = 0;
        }
        bool high = loss >= 15;
        int status = m_linkStatus;
        if (loss >= 30 || (high && m_previousWindowHigh)) {
            status = LINK_STATUS_POOR;
        } else if (loss <= 5) {
            status = LINK_STATUS_GOOD;
        }
        m_previousWindowHigh = high;
        if (status != m_linkStatus) {
            m_linkStatus = status;
            m_control->linkStatusChanged(status);
        }
    }
    m_windowStartUs = nowUs;
    m_windowFirstFrame = frame;
    m_windowDeliveredBase = delivered;
}

void VideoFecQueue::beginBlock(const VideoPacket* packet)
{
    m_blockActive = true;
    m_currentFrame = packet->frameIndex;
    m_currentBlock = packet->blockIndex();
    m_lastBlock = packet->lastBlockIndex();
    m_dataShards = packet->dataShards();
    m_fecPercentage = packet->fecPercentage();
    m_parityShards = (m_dataShards * m_fecPercentage + 99) / 100;
    m_baseSequence = (uint16_t)(packet->sequence - packet->shardIndex());
    m_nextContiguousSequence = m_baseSequence;
    m_highestSequence = m_baseSequence;
    m_missingPackets = 0;
    m_dataReceived = 0;
    m_parityReceived = 0;
    m_pendingCount = 0;
    m_blockStartUs = packet->receiveTimeUs;
}

ReedSolomonCodec* VideoFecQueue::codecFor(int dataShards, int parityShards)
{
    // Block shapes repeat, so a few codecs serve the whole stream; an empty slot has the lowest use.
    m_codecUses++;
    CachedCodec* victim = &m_codecs[0];
    for (CachedCodec& cached : m_codecs) {
        if (cached.codec != nullptr && codecDataShards(cached.codec) == dataShards &&
            codecParityShards(cached.codec) == parityShards) {
            cached.lastUse = m_codecUses;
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
    victim->codec = nullptr;
    if (victim->capacity < needed) {
        const size_t capacity = std::max(needed, kCodecStorageFloor);
        void* storage = aligned_alloc(kCodecStorageAlignment,
                                      (capacity + kCodecStorageAlignment - 1) / kCodecStorageAlignment *
                                          kCodecStorageAlignment);
        if (storage == nullptr) {
            return nullptr;
        }
        free(victim->storage);
        victim->storage = storage;
        victim->capacity = capacity;
    }
    victim->codec = createCodecInStorage(victim->storage, victim->capacity, dataShards, parityShards);
    victim->lastUse = m_codecUses;
    return victim->codec;
}

bool VideoFecQueue::recoverBlock()
{
    const int ds = m_dataShards;
    const int ps = m_parityShards;
    const int total = ds + ps;
    const int shardSize = m_parameters->packetSize + 16;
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
        VideoPacket* packet = m_shards[i];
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
            VideoPacket* fresh = m_pool->allocatePacket();
            if (fresh == nullptr) {
                for (int j = 0; j < i; j++) {
                    m_pool->releasePacket(rebuilt[j]);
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

    int result = decodeShards(codec, shards, marks, total, shardSize);
    sendFecStatus();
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
        packet->sequence = (uint16_t)(m_baseSequence + i);
        packet->timestamp = reference->timestamp;
        packet->ssrc = reference->ssrc;
        packet->length = m_parameters->packetSize + packet->rtpHeaderLength;
        const uint8_t* video = r + packet->rtpHeaderLength;
        packet->streamPacketIndex = (uint32_t)video[0] | ((uint32_t)video[1] << 8) |
                                    ((uint32_t)video[2] << 16) | ((uint32_t)video[3] << 24);
        packet->frameIndex = m_currentFrame;
        packet->flags = video[8];
        packet->extraFlags = video[9];
        packet->multiFecFlags = reference->multiFecFlags;
        packet->multiFecBlocks = (uint8_t)(((m_lastBlock << 2) | m_currentBlock) << 4);
        packet->fecInfo = reference->fecInfo;
        packet->parity = false;
        packet->recovered = true;
        packet->receiveTimeUs = m_blockStartUs;
        packet->presentationTimeUs = (uint64_t)packet->timestamp * 1000 / 90;

        uint8_t flags = packet->flags;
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
                (int)m_currentFrame);
            ok = false;
        }
    }
    if (!ok) {
        if (result != 0) {
            Log("FEC recovery failed for frame %u block %d: %d+%d shards for %d data shards\n",
                m_currentFrame, m_currentBlock, m_dataReceived, m_parityReceived, ds);
        }
        for (int i = 0; i < ds; i++) {
            m_pool->releasePacket(rebuilt[i]);
        }
        return false;
    }
    for (int i = 0; i < ds; i++) {
        if (rebuilt[i] != nullptr) {
            m_shards[i] = rebuilt[i];
            m_dataReceived++;
            m_pendingCount++;
            m_recoveredPackets.store(m_recoveredPackets.load(std::memory_order_relaxed) + 1,
                                     std::memory_order_relaxed);
        }
    }
    return true;
}

void VideoFecQueue::completeBlock()
{
    const int total = m_dataShards + m_parityShards;
    for (int i = 0; i < total; i++) {
        VideoPacket* packet = m_shards[i];
        if (packet == nullptr) {
            continue;
        }
        m_shards[i] = nullptr;
        if (i >= m_dataShards) {
            m_pool->releasePacket(packet);
            continue;
        }
        packet->receiveTimeUs = m_blockStartUs;
        packet->next = nullptr;
        if (m_completedTail == nullptr) {
            m_completedHead = packet;
        } else {
            m_completedTail->next = packet;
        }
        m_completedTail = packet;
    }
    m_pendingCount = 0;
    m_dataReceived = 0;
    m_parityReceived = 0;
    m_missingPackets = 0;
    // Late parity (and duplicates) of this block fall before this and are dropped on arrival.
    m_nextContiguousSequence = (uint16_t)(m_baseSequence + total);
    m_blockActive = false;

    if (m_currentBlock < m_lastBlock) {
        m_currentBlock++;
        return;
    }
    // The whole frame is here: the depacketizer gets its packets in order.
    VideoPacket* packet = m_completedHead;
    m_completedHead = nullptr;
    m_completedTail = nullptr;
    uint32_t frame = m_currentFrame;
    moveToFrame(frame + 1);
    while (packet != nullptr) {
        VideoPacket* next = packet->next;
        m_depacketizer->processPacket(packet);
        packet = next;
    }
}

void VideoFecQueue::addPacket(VideoPacket* packet)
{
    if (!admitPacket(packet) || !enterBlock(packet) || !storeShard(packet)) {
        return;
    }
    const uint32_t frame = packet->frameIndex;

    int received = m_dataReceived + m_parityReceived;
    if (received < m_dataShards) {
        if (m_parameters->rfiActive && !speculativeRfiSentFor(frame) && m_speculationEnabled &&
            m_missingPackets > m_parityShards) {
            m_depacketizer->sendSpeculativeRfi(frame);
            m_speculativeRfiSent = true;
            m_speculativeRfiFrame = frame;
        }
        return;
    }
    if (speculativeRfiSentFor(frame) && m_speculationEnabled) {
        Log("Leaving speculative RFI mode due to incorrect loss prediction of frame %u\n", frame);
        m_speculationEnabled = false;
        m_speculationDisabledUs = packet->receiveTimeUs;
    }
    if (m_dataReceived < m_dataShards) {
        if (m_parameters->hostVersion.major <= 4) {
            Log("FEC recovery not supported on Gen %d servers\n", m_parameters->hostVersion.major);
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
    const uint16_t sequence = packet->sequence;
    const uint32_t frame = packet->frameIndex;
    const int block = packet->blockIndex();

    if (!m_started) {
        m_started = true;
        moveToFrame(frame);
        // The window's sequence side starts here too, even when this packet's block is given up.
        m_nextContiguousSequence = (uint16_t)(sequence - packet->shardIndex());
    } else if (farAhead(sequence, frame)) {
        if (!jumpConfirmed(packet)) {
            m_pool->releasePacket(packet);
            return false;
        }
        Log("Video stream jumped to frame %u (sequence %u) from frame %u (sequence %u)\n", frame,
            (unsigned)sequence, m_currentFrame, (unsigned)m_nextContiguousSequence);
        resynchronize(packet);
    } else if (sequenceBefore(sequence, m_nextContiguousSequence) ||
               sequenceBefore((uint16_t)frame, (uint16_t)m_currentFrame) ||
               (frame == m_currentFrame && block < m_currentBlock)) {
        m_stalePackets++;
        if (m_stalePackets < kStallResyncPackets || packet->receiveTimeUs - m_lastProgressUs < kStallResyncUs) {
            m_pool->releasePacket(packet);
            return false;
        }
        Log("Video stream resynchronized at frame %u (sequence %u) after %d packets behind frame %u (sequence "
            "%u)\n",
            frame, (unsigned)sequence, m_stalePackets, m_currentFrame, (unsigned)m_nextContiguousSequence);
        resynchronize(packet);
    }
    m_lastProgressUs = packet->receiveTimeUs;
    m_stalePackets = 0;
    return true;
}

// A packet of another block than the one under way: reports what can no longer complete and starts
// the new block, or drops the packet with its frame.
bool VideoFecQueue::enterBlock(VideoPacket* packet)
{
    const uint32_t frame = packet->frameIndex;
    const int block = packet->blockIndex();

    if (!m_blockActive || frame != m_currentFrame || block != m_currentBlock) {
        if (m_pendingCount > 0) {
            // The block under way cannot complete any more.
            sendFecStatus();
            int received = m_dataReceived + m_parityReceived;
            if (m_lastBlock > 0) {
                Log("Unrecoverable frame %d (block %d of %d): %d+%d=%d received < %d needed\n",
                    (int)m_currentFrame, m_currentBlock + 1, m_lastBlock + 1, m_dataReceived,
                    m_parityReceived, received, m_dataShards);
            } else {
                Log("Unrecoverable frame %d: %d+%d=%d received < %d needed\n", (int)m_currentFrame,
                    m_dataReceived, m_parityReceived, received, m_dataShards);
            }
            if (frame == m_currentFrame) {
                discardPending();
                discardCompleted();
                uint32_t lost = m_currentFrame;
                moveToFrame(lost + 1);
                if (!speculativeRfiSentFor(lost)) {
                    m_depacketizer->reportFrameLost(lost);
                }
                m_pool->releasePacket(packet);
                return false;
            }
        }
        int expectedBlock = frame == m_currentFrame ? m_currentBlock : 0;
        if (block != expectedBlock) {
            sendFecStatus();
            Log("Unrecoverable frame %d: lost FEC blocks %d to %d\n", (int)frame, expectedBlock + 1, block);
            discardPending();
            discardCompleted();
            moveToFrame(frame + 1);
            if (!speculativeRfiSentFor(frame)) {
                m_depacketizer->reportFrameLost(frame);
            }
            m_pool->releasePacket(packet);
            return false;
        }
        discardPending();
        if (frame != m_currentFrame) {
            discardCompleted();
            uint32_t previous = m_currentFrame;
            bool predicted = frame == previous + 1 && speculativeRfiSentFor(previous);
            if (!predicted) {
                m_depacketizer->reportFrameLost(frame - 1);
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
    const uint16_t sequence = packet->sequence;
    const uint32_t frame = packet->frameIndex;

    const int total = m_dataShards + m_parityShards;
    const int index = (uint16_t)(sequence - m_baseSequence);
    if (index >= total || packet->shardIndex() != index || packet->dataShards() != m_dataShards ||
        packet->fecPercentage() != m_fecPercentage || m_shards[index] != nullptr) {
        // Beyond the block, inconsistent with it, or a duplicate.
        m_pool->releasePacket(packet);
        return false;
    }
    packet->parity = index >= m_dataShards;
    packet->recovered = false;
    packet->presentationTimeUs = (uint64_t)packet->timestamp * 1000 / 90;

    if (m_pendingCount > 0 && sequenceBefore(sequence, m_highestSequence)) {
        if (m_speculationEnabled) {
            Log("Leaving speculative RFI mode after OOS video data at frame %u\n", frame);
            m_speculationEnabled = false;
        }
        m_speculationDisabledUs = packet->receiveTimeUs;
    } else if (!m_speculationEnabled &&
               packet->receiveTimeUs - m_speculationDisabledUs > kSpeculationReenableUs) {
        Log("Entering speculative RFI mode after sequenced video data at frame %u\n", frame);
        m_speculationEnabled = true;
    }

    if (m_pendingCount == 0) {
        m_missingPackets += index;
        m_highestSequence = sequence;
    } else if (sequenceAfter(sequence, m_highestSequence)) {
        m_missingPackets += (uint16_t)(sequence - m_highestSequence - 1);
        m_highestSequence = sequence;
    } else if (m_missingPackets > 0) {
        m_missingPackets--;
    }
    if (packet->parity) {
        m_parityReceived++;
    } else {
        m_dataReceived++;
    }
    m_shards[index] = packet;
    m_pendingCount++;
    while ((uint16_t)(m_nextContiguousSequence - m_baseSequence) < total &&
           m_shards[(uint16_t)(m_nextContiguousSequence - m_baseSequence)] != nullptr) {
        m_nextContiguousSequence++;
    }
    return true;
}
