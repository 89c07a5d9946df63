/*
 * Runs the audio FEC queue. addPacket parses each datagram, placePacket finds the block it belongs
 * to (keyed by a base sequence that is a multiple of four), admitBlock checks it against the
 * window held in m_OldestBase and m_NextSequence, and storePacket keeps it. storePacket then tries
 * a Reed-Solomon rebuild and drain hands packets to the sink in sequence order. Blocks sit in a
 * list sorted by wrap-aware sequence order, and released blocks are kept for reuse. A misaligned
 * parity base or a payload length mismatch turns FEC off for the rest of the stream, after which
 * data packets bypass the queue. start must run before addPacket.
 */
#include "AudioFecQueue.h"

#include "ByteCursor.h"
#include "ConnectionState.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Compares modulo 2^16: 65535 is before 2 because 65535-2 as int16 is -3. Values exactly 32768
// apart each count as before the other.
bool sequenceBefore(uint16_t a, uint16_t b)
{
    return (int16_t)(a - b) < 0;
}

// Upper bound on blocks kept for reuse; releaseHead frees any block beyond it.
constexpr int kSpareBlocks = 4;

} // namespace

AudioFecQueue::~AudioFecQueue()
{
    release();
}

void AudioFecQueue::release()
{
    // Also frees the partial spare list that a failed start leaves behind.
    for (Block* list : {m_Blocks, m_Spare}) {
        while (list != nullptr) {
            Block* next = list->next;
            free(list);
            list = next;
        }
    }
    m_Blocks = nullptr;
    m_Spare = nullptr;
    m_SpareCount = 0;
}

bool AudioFecQueue::start(int packetDurationMs, bool fecEnabled, ReedSolomonCodec* codec,
                          AudioPacketSink* sink)
{
    release();
    m_DurationMs = packetDurationMs;
    m_Codec = codec;
    m_Sink = sink;
    m_HaveExpected = false;
    m_Initial = true;
    m_NextSequence = 0;
    m_OldestBase = 0;
    m_FastMode = true;
    m_LastOutOfOrder = 0;
    // Without a codec nothing can be decoded, so the queue behaves as if FEC were off and passes
    // data packets straight through.
    m_FecDisabled = !fecEnabled || codec == nullptr;
    m_Recovered = 0;
    m_Lost = 0;
    m_JumpCandidate = false;
    m_JumpAgreeing = 0;
    m_LastProgressUs = 0;
    m_StalePackets = 0;
    for (uint64_t& last : m_LastBadPacketLogUs) {
        last = 0;
    }
    // The spare blocks exist up front, so a steady stream allocates nothing.
    for (int i = 0; i < kSpareBlocks; i++) {
        Block* block = (Block*)malloc(sizeof(Block));
        if (block == nullptr) {
            // Blocks already made stay on m_Spare, and release or the destructor frees them.
            return false;
        }
        block->next = m_Spare;
        m_Spare = block;
        m_SpareCount++;
    }
    return true;
}

AudioFecQueue::Block* AudioFecQueue::findOrCreateBlock(uint16_t base, int payloadLength, uint8_t payloadType,
                                                       uint32_t baseTimestamp, uint32_t ssrc, uint64_t nowUs,
                                                       bool* failed)
{
    // link points at the pointer to patch, so inserting at the head needs no special case and the
    // list stays sorted by base.
    Block** link = &m_Blocks;
    while (*link != nullptr && sequenceBefore((*link)->base, base)) {
        link = &(*link)->next;
    }
    if (*link != nullptr && (*link)->base == base) {
        return *link;
    }
    // Null is returned only when malloc fails, and *failed lets the caller tell that apart.
    Block* block = m_Spare;
    if (block != nullptr) {
        m_Spare = block->next;
        m_SpareCount--;
    } else {
        block = (Block*)malloc(sizeof(Block));
        if (block == nullptr) {
            *failed = true;
            return nullptr;
        }
    }
    // The payload arrays are not cleared; the presence flags alone decide which shards are valid.
    block->base = base;
    block->payloadLength = payloadLength;
    block->firstPacketUs = nowUs;
    memset(block->dataPresent, 0, sizeof(block->dataPresent));
    memset(block->parityPresent, 0, sizeof(block->parityPresent));
    block->dataCount = 0;
    block->parityCount = 0;
    block->payloadType = payloadType;
    block->baseTimestamp = baseTimestamp;
    block->ssrc = ssrc;
    block->nextIndex = 0;
    block->recovered = false;
    block->givenUp = false;
    memset(block->dataLength, 0, sizeof(block->dataLength));
    block->next = *link;
    *link = block;
    return block;
}

void AudioFecQueue::releaseHead()
{
    // Precondition: m_Blocks is not empty.
    Block* block = m_Blocks;
    m_Blocks = block->next;
    // Until the first block leaves, m_OldestBase is not yet meaningful for the out-of-order
    // tracking in placePacket.
    m_Initial = false;
    // The window moves to the base right after this block (100 becomes 104), even when the next
    // stored block starts later.
    m_OldestBase = (uint16_t)(block->base + 4);
    if (m_SpareCount < kSpareBlocks) {
        block->next = m_Spare;
        m_Spare = block;
        m_SpareCount++;
    } else {
        free(block);
    }
}

void AudioFecQueue::recover(Block* block)
{
    // A (4, 2) code needs any 4 of the 6 shards, and nothing is missing when all four data packets
    // are present.
    if (block->recovered || block->dataCount == 4 || block->dataCount + block->parityCount < 4) {
        return;
    }
    // The code covers the payloads only; the RTP headers of rebuilt packets are written afresh.
    uint8_t* shards[6];
    uint8_t marks[6];
    for (int i = 0; i < 4; i++) {
        shards[i] = block->data[i] + 12;
        // A mark of 1 tells decodeShards the shard is missing.
        marks[i] = block->dataPresent[i] ? 0 : 1;
    }
    for (int i = 0; i < 2; i++) {
        shards[4 + i] = block->parity[i];
        marks[4 + i] = block->parityPresent[i] ? 0 : 1;
    }
    // On a failed decode the block stays unrecovered, so a later shard triggers another attempt.
    if (block->payloadLength <= 0 || decodeShards(m_Codec, shards, marks, 6, block->payloadLength) != 0) {
        return;
    }
    for (int i = 0; i < 4; i++) {
        if (block->dataPresent[i]) {
            continue;
        }
        uint8_t* rtp = block->data[i];
        uint16_t sequence = (uint16_t)(block->base + i);
        // Example: base 100, i = 2, 5 ms packets, base time stamp 4800 gives sequence 102 and time
        // stamp 4810.
        uint32_t timestamp = block->baseTimestamp + (uint32_t)(i * m_DurationMs);
        // 0x80 is RTP version 2 with no padding, extension or CSRCs; the marker bit stays clear.
        rtp[0] = 0x80;
        rtp[1] = block->payloadType;
        rtp[2] = (uint8_t)(sequence >> 8);
        rtp[3] = (uint8_t)sequence;
        rtp[4] = (uint8_t)(timestamp >> 24);
        rtp[5] = (uint8_t)(timestamp >> 16);
        rtp[6] = (uint8_t)(timestamp >> 8);
        rtp[7] = (uint8_t)timestamp;
        rtp[8] = (uint8_t)(block->ssrc >> 24);
        rtp[9] = (uint8_t)(block->ssrc >> 16);
        rtp[10] = (uint8_t)(block->ssrc >> 8);
        rtp[11] = (uint8_t)block->ssrc;
        block->dataLength[i] = 12 + block->payloadLength;
        block->dataPresent[i] = true;
        block->dataCount++;
        m_Recovered++;
    }
    block->recovered = true;
}

void AudioFecQueue::drain(uint64_t nowUs)
{
    for (;;) {
        Block* block = m_Blocks;
        if (block == nullptr) {
            return;
        }
        int index = block->nextIndex;
        uint16_t sequence = (uint16_t)(block->base + index);
        // A stored packet is handed out here only if it is exactly the sequence expected next.
        bool nextPresent = block->dataPresent[index] && sequence == m_NextSequence;
        if (!block->givenUp && !nextPresent) {
            // Example: m_NextSequence 96 with head base 104 means block 96 was never seen, so
            // delivery resumes at 104.
            if (sequenceBefore(m_NextSequence, block->base)) {
                // Whole blocks before this one never arrived (not even their parity): without this jump the
                // queue would wait for them for ever.
                m_NextSequence = block->base;
                m_OldestBase = block->base;
                continue;
            }
            // Only a block with a later block behind it can be given up; the newest block waits
            // for more packets.
            if (block->next != nullptr) {
                // With 5 ms packets the wait is (20 + 10) * 1000 = 30000 us. In fast mode, when no
                // late packets have been seen, a gap is given up at once.
                uint64_t waitUs = (uint64_t)(4 * m_DurationMs + 10) * 1000;
                if (!m_FastMode && nowUs - block->firstPacketUs < waitUs) {
                    return;
                }
                m_Lost++;
                int received = block->dataCount + block->parityCount;
                Log("Unable to recover audio data block %u to %u (%u+%u=%u received < %u needed)\n",
                    (unsigned)block->base, (unsigned)(uint16_t)(block->base + 3), (unsigned)block->dataCount,
                    (unsigned)block->parityCount, (unsigned)received, 4u);
                block->givenUp = true;
            }
        }
        if (nextPresent) {
            m_Sink->handOut(block->data[index], block->dataLength[index], sequence);
        } else if (block->givenUp) {
            if (block->dataPresent[index]) {
                m_Sink->handOut(block->data[index], block->dataLength[index], sequence);
            } else {
                m_Sink->handOut(nullptr, 0, sequence);
            }
        } else {
            return;
        }
        m_NextSequence = (uint16_t)(sequence + 1);
        // After the fourth packet the head is released and the loop carries on with the next
        // block.
        if (++block->nextIndex == 4) {
            releaseHead();
        }
    }
}

bool AudioFecQueue::badPacketLogAllowed(BadPacket kind, uint64_t nowUs)
{
    uint64_t& last = m_LastBadPacketLogUs[kind];
    // Allows one line per kind per 1000000 us, one second.
    if (last != 0 && nowUs - last < 1000000) {
        return false;
    }
    // 0 means never logged, so a clock reading of 0 is stored as 1.
    last = nowUs == 0 ? 1 : nowUs;
    return true;
}

bool AudioFecQueue::jumpConfirmed(uint16_t sequence, uint64_t nowUs)
{
    uint16_t step = (uint16_t)(sequence - m_JumpSequence);
    // Example: 5000, 5001, 5003 within one second all agree (steps 1 and 2). A repeat (step 0), a
    // step back or a step over 16 starts a new run.
    bool agrees = m_JumpCandidate && nowUs - m_JumpStartUs <= kJumpConfirmUs && step >= 1 && step <= 16;
    if (!agrees) {
        m_JumpCandidate = true;
        m_JumpAgreeing = 0;
        // This packet becomes the first of a new run.
        m_JumpStartUs = nowUs;
    }
    m_JumpSequence = sequence;
    m_JumpAgreeing++;
    // The eighth agreeing data packet confirms the jump.
    return m_JumpAgreeing >= kJumpConfirmPackets;
}

void AudioFecQueue::resynchronize(uint16_t base)
{
    // Blocks still waiting are dropped without being handed out. releaseHead recycles them and
    // ends the initial state.
    while (m_Blocks != nullptr) {
        releaseHead();
    }
    m_OldestBase = base;
    m_NextSequence = base;
    m_JumpCandidate = false;
    m_JumpAgreeing = 0;
    m_StalePackets = 0;
}

bool AudioFecQueue::addPacket(const uint8_t* data, int length, uint64_t nowUs)
{
    // 12 bytes is the fixed RTP header. Drops return true because false is kept for running out of
    // memory.
    if (length < 12) {
        if (badPacketLogAllowed(BAD_DATA_TOO_SMALL, nowUs)) {
            Log("RTP audio data packet too small: %u\n", (unsigned)(length < 0 ? 0 : length));
        }
        return true;
    }
    ByteCursor cursor(data, (size_t)length);
    cursor.u8();
    // Byte 0 (version and flags) is skipped, and the marker bit is masked off the payload type.
    uint8_t payloadType = cursor.u8() & 0x7F;
    uint16_t sequence = (uint16_t)((cursor.u8() << 8) | cursor.u8());
    uint32_t timestamp = cursor.u32be();
    uint32_t ssrc = cursor.u32be();

    // Pass-through mode: parity is dropped, and data is neither reordered nor capped at
    // kMaxPacket.
    if (m_FecDisabled) {
        if (payloadType == kDataType) {
            m_Sink->handOut(data, length, sequence);
        }
        return true;
    }
    // Blocks store whole packets in kMaxPacket arrays, so larger ones cannot be queued.
    if (length > kMaxPacket) {
        if (badPacketLogAllowed(BAD_TOO_LARGE, nowUs)) {
            Log("RTP audio packet too large: %u\n", (unsigned)length);
        }
        return true;
    }

    PacketPlace p;
    p.sequence = sequence;
    p.ssrc = ssrc;
    // Order matters: placement fills p, which admission reads; either returning false drops the
    // packet.
    if (!placePacket(cursor, payloadType, timestamp, length, nowUs, &p) || !admitBlock(p, nowUs)) {
        return true;
    }
    return storePacket(data, length, p, nowUs);
}

// Where the packet goes: its block's base sequence, time stamp and payload, and which shard it is.
// False when it is dropped (bad, or FEC given up for the stream).
bool AudioFecQueue::placePacket(ByteCursor& cursor, uint8_t payloadType, uint32_t timestamp, int length,
                                uint64_t nowUs, PacketPlace* place)
{
    PacketPlace& p = *place;
    if (payloadType == kDataType) {
        // Example: sequence 103 gives base 100 and index 3. With a time stamp of 1015 and 5 ms
        // packets, the base time stamp is 1000.
        p.base = (uint16_t)(p.sequence & ~3u);
        p.baseTimestamp = timestamp - (uint32_t)((uint16_t)(p.sequence - p.base) * m_DurationMs);
        p.payloadLength = length - 12;
        p.blockPayloadType = payloadType;
        if (!m_Initial) {
            // A data packet behind the window arrived late, so packets are being reordered and
            // drain should wait before giving blocks up.
            if (sequenceBefore(p.sequence, m_OldestBase)) {
                m_LastOutOfOrder = p.sequence;
                if (m_FastMode) {
                    Log("Leaving fast audio recovery mode after OOS audio data (%u < %u)\n",
                        (unsigned)p.sequence, (unsigned)m_OldestBase);
                    m_FastMode = false;
                }
            } else if (!m_FastMode && (uint16_t)(m_OldestBase - m_LastOutOfOrder) > 32767) {
                Log("Entering fast audio recovery mode after sequenced audio data\n");
                m_FastMode = true;
            }
        }
    } else if (payloadType == kFecType) {
        // 24 bytes is the RTP header plus the 12-byte FEC header read below.
        if (length < 24) {
            if (badPacketLogAllowed(BAD_FEC_TOO_SMALL, nowUs)) {
                Log("RTP audio FEC packet too small: %u\n", (unsigned)length);
            }
            return false;
        }
        p.parityIndex = cursor.u8();
        if (p.parityIndex >= 2) {
            if (badPacketLogAllowed(BAD_FEC_SHARD, nowUs)) {
                Log("Too many audio FEC shards: %u\n", (unsigned)p.parityIndex);
            }
            return false;
        }
        p.blockPayloadType = cursor.u8();
        p.base = (uint16_t)((cursor.u8() << 8) | cursor.u8());
        p.baseTimestamp = cursor.u32be();
        // The FEC header's base, time stamp and SSRC describe the data packets and replace the RTP
        // values.
        p.ssrc = cursor.u32be();
        p.payloadLength = length - 24;
        // A misaligned base turns FEC off for the whole stream; later data packets then bypass the
        // queue.
        if ((p.base & 3) != 0) {
            Log("Invalid FEC block base sequence number (got %u, expected %u)\n", (unsigned)p.base,
                (unsigned)(p.base & ~3u));
            m_FecDisabled = true;
            return false;
        }
    } else {
        if (badPacketLogAllowed(BAD_PAYLOAD_TYPE, nowUs)) {
            Log("Invalid RTP audio payload type: %u\n", (unsigned)payloadType);
        }
        return false;
    }
    return true;
}

// The queue's window: starts it, follows a confirmed jump or a long stall, and drops what is behind.
bool AudioFecQueue::admitBlock(const PacketPlace& p, uint64_t nowUs)
{
    if (!m_HaveExpected) {
        // Audio starts at the next block boundary.
        m_HaveExpected = true;
        // The first packet only anchors the window and is dropped. First sequence 102 (base 100)
        // sets both positions to 104.
        m_OldestBase = (uint16_t)(p.base + 4);
        m_NextSequence = m_OldestBase;
        return false;
    }
    // Measured modulo 2^16. Values of 32768 and above are treated as behind and fall to the branch
    // below.
    uint16_t ahead = (uint16_t)(p.base - m_OldestBase);
    if (ahead > kMaxSequenceJump && ahead < 0x8000) {
        // Parity packets neither confirm nor cancel a jump: only data packets carry a sequence of their own.
        if (p.parityIndex >= 0 || !jumpConfirmed(p.sequence, nowUs)) {
            return false;
        }
        Log("Audio stream jumped to sequence %u from %u\n", (unsigned)p.sequence, (unsigned)m_NextSequence);
        resynchronize(p.base);
    } else if (sequenceBefore(p.base, m_OldestBase)) {
        // Resync needs both conditions: at least 16 stale packets and 500 ms without an admitted
        // packet.
        if (++m_StalePackets < kStallResyncPackets || nowUs - m_LastProgressUs < kStallResyncUs) {
            return false;
        }
        Log("Audio stream resynchronized at sequence %u after %d packets behind sequence %u\n",
            (unsigned)p.sequence, m_StalePackets, (unsigned)m_NextSequence);
        resynchronize(p.base);
    }
    // Every admitted packet counts as progress and clears the stale count.
    m_LastProgressUs = nowUs;
    m_StalePackets = 0;
    return true;
}

bool AudioFecQueue::storePacket(const uint8_t* data, int length, const PacketPlace& p, uint64_t nowUs)
{
    bool failed = false;
    Block* block = findOrCreateBlock(p.base, p.payloadLength, p.blockPayloadType, p.baseTimestamp, p.ssrc,
                                     nowUs, &failed);
    if (block == nullptr) {
        // block is null only when malloc failed, so this returns false.
        return !failed;
    }
    // Shards of different lengths cannot be decoded together, so this packet is dropped and FEC
    // turned off.
    if (block->payloadLength != p.payloadLength) {
        Log("Audio block size mismatch (got %u, expected %u)\n", (unsigned)p.payloadLength,
            (unsigned)block->payloadLength);
        m_FecDisabled = true;
        return true;
    }
    // A late shard for a block already handed out is ignored.
    if (block->givenUp) {
        return true;
    }

    if (p.parityIndex < 0) {
        // The index is 0 to 3, because base is the sequence rounded down to a multiple of four.
        int index = (uint16_t)(p.sequence - p.base);
        if (block->dataPresent[index]) {
            return true;
        }
        // The whole RTP packet is kept so drain or recover can use it later; addPacket already
        // capped length at kMaxPacket.
        memcpy(block->data[index], data, (size_t)length);
        block->dataLength[index] = length;
        block->dataPresent[index] = true;
        block->dataCount++;
        // Fast path: the packet expected next goes out at once instead of waiting for drain.
        if (p.sequence == m_NextSequence && block == m_Blocks && block->nextIndex == index) {
            m_NextSequence++;
            if (++block->nextIndex == 4) {
                // The block may now be recycled or freed. handOut below reads the caller's buffer,
                // not the block, and the null skips recover.
                releaseHead();
                block = nullptr;
            }
            m_Sink->handOut(data, length, p.sequence);
        }
    } else {
        if (block->parityPresent[p.parityIndex]) {
            return true;
        }
        // Parity stores the payload only, matching the shard layout recover builds.
        memcpy(block->parity[p.parityIndex], data + 24, (size_t)p.payloadLength);
        block->parityPresent[p.parityIndex] = true;
        block->parityCount++;
    }
    if (block != nullptr) {
        recover(block);
    }
    // Give-up timeouts are only checked here, so they advance only when packets arrive.
    drain(nowUs);
    return true;
}
