// The audio stream's FEC queue: groups the RTP packets into blocks of four data packets and two parity
// packets, rebuilds lost data packets, puts them back in sequence order and decides when to give a
// block up. Packets leave through the sink in order, lost ones as empty entries.
//
// Threads: the audio receive thread only.
#pragma once

#include "ReedSolomonCodec.h"

#include <cstdint>

class ByteCursor;

class AudioPacketSink
{
public:
    virtual ~AudioPacketSink() = default;
    // One whole RTP packet in sequence order; (nullptr, 0) stands for the lost packet `sequence`.
    // The bytes are valid for the duration of the call.
    virtual void handOut(const uint8_t* rtp, int length, uint16_t sequence) = 0;
};

class AudioFecQueue
{
public:
    static constexpr int kMaxPacket = 1400;
    static constexpr uint8_t kDataType = 97;
    static constexpr uint8_t kFecType = 127;

    AudioFecQueue() = default;
    AudioFecQueue(const AudioFecQueue&) = delete;
    AudioFecQueue& operator=(const AudioFecQueue&) = delete;
    ~AudioFecQueue();

    // Resets every state. codec is the (4, 2) codec with the host's audio matrix; with fecEnabled
    // false (or no codec) every data packet is handed out as it arrives. False when memory runs out.
    bool start(int packetDurationMs, bool fecEnabled, ReedSolomonCodec* codec, AudioPacketSink* sink);
    // Frees every block.
    void release();

    // One received datagram. False only when memory runs out.
    bool addPacket(const uint8_t* data, int length, uint64_t nowUs);

    uint32_t packetsRecovered() const { return m_Recovered; }
    uint32_t packetsLost() const { return m_Lost; }
    bool fecEnabled() const { return !m_FecDisabled; }
    bool fastRecoveryMode() const { return m_FastMode; }

private:
    struct Block
    {
        Block* next;
        uint16_t base;
        int payloadLength;
        uint64_t firstPacketUs;
        bool dataPresent[4];
        bool parityPresent[2];
        int dataCount;
        int parityCount;
        uint8_t payloadType;
        uint32_t baseTimestamp;
        uint32_t ssrc;
        int nextIndex;
        bool recovered;
        bool givenUp;
        int dataLength[4];
        uint8_t data[4][kMaxPacket];
        uint8_t parity[2][kMaxPacket];
    };

    // What a packet says of the block it belongs to (addPacket's phases below).
    struct PacketPlace
    {
        uint16_t sequence = 0;
        uint16_t base = 0;
        uint32_t baseTimestamp = 0;
        uint32_t ssrc = 0;
        int payloadLength = 0;
        uint8_t blockPayloadType = 0;
        int parityIndex = -1; // -1 for a data packet
    };
    bool placePacket(ByteCursor& cursor, uint8_t payloadType, uint32_t timestamp, int length, uint64_t nowUs,
                     PacketPlace* place);
    bool admitBlock(const PacketPlace& place, uint64_t nowUs);
    // Keeps the shard, recovers what it can and hands out what is ready; addPacket's result.
    bool storePacket(const uint8_t* data, int length, const PacketPlace& place, uint64_t nowUs);

    Block* findOrCreateBlock(uint16_t base, int payloadLength, uint8_t payloadType, uint32_t baseTimestamp,
                             uint32_t ssrc, uint64_t nowUs, bool* failed);
    void releaseHead();
    void recover(Block* block);
    // Gives up or skips to the oldest block as the rules say, and hands out what is ready.
    void drain(uint64_t nowUs);
    // A data packet far ahead of the queue moves it only once kJumpConfirmPackets data packets in a
    // row agree with it within kJumpConfirmUs: one datagram with the host's address on it must not
    // move the queue to where the real stream arrives only minutes later.
    bool jumpConfirmed(uint16_t sequence, uint64_t nowUs);
    // Drops every block and goes on from this block base.
    void resynchronize(uint16_t base);
    // One line per kind of bad packet and second: spoofed garbage must not fill the log.
    enum BadPacket
    {
        BAD_DATA_TOO_SMALL,
        BAD_TOO_LARGE,
        BAD_FEC_TOO_SMALL,
        BAD_FEC_SHARD,
        BAD_PAYLOAD_TYPE,
        BAD_PACKET_KINDS
    };
    bool badPacketLogAllowed(BadPacket kind, uint64_t nowUs);

    static constexpr int kMaxSequenceJump = 256;
    static constexpr int kJumpConfirmPackets = 8;
    static constexpr uint64_t kJumpConfirmUs = 1000ull * 1000;
    // Packets that keep arriving behind the queue for this long (and at least this many) mean the
    // queue is wrong, whatever moved it: it follows the packets again.
    static constexpr uint64_t kStallResyncUs = 500ull * 1000;
    static constexpr int kStallResyncPackets = 16;

    int m_DurationMs = 5;
    ReedSolomonCodec* m_Codec = nullptr;
    AudioPacketSink* m_Sink = nullptr;
    Block* m_Blocks = nullptr; // ordered by base sequence number
    Block* m_Spare = nullptr;  // released blocks kept for reuse
    int m_SpareCount = 0;

    bool m_HaveExpected = false;
    bool m_Initial = true;
    uint16_t m_NextSequence = 0;
    uint16_t m_OldestBase = 0;
    bool m_FastMode = true;
    uint16_t m_LastOutOfOrder = 0;
    bool m_FecDisabled = false;
    uint32_t m_Recovered = 0;
    uint32_t m_Lost = 0;

    uint64_t m_LastBadPacketLogUs[BAD_PACKET_KINDS] = {};

    bool m_JumpCandidate = false;
    uint16_t m_JumpSequence = 0;
    int m_JumpAgreeing = 0;
    uint64_t m_JumpStartUs = 0;
    uint64_t m_LastProgressUs = 0;
    int m_StalePackets = 0;
};
