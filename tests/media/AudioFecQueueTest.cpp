// The audio FEC queue in process: RTP audio packets and parity (ISA-L with the host's audio matrix)
// go in, the packets handed to the renderer come out.

#include "TestMediaPackets.h"
#include <protocol/AudioFecQueue.h>

#include <gtest/gtest.h>

#include <optional>

using media::Bytes;

namespace {

constexpr int kDuration = 5;
const std::vector<uint8_t> kAudioMatrix = {0x77, 0x40, 0x38, 0x0e, 0xc7, 0xa7, 0x0d, 0x6c};

struct Recorder : AudioPacketSink
{
    // (sequence, whole RTP packet or nothing for a lost one)
    std::vector<std::pair<uint16_t, std::optional<Bytes>>> out;

    void handOut(const uint8_t* rtp, int length, uint16_t sequence) override
    {
        if (rtp == nullptr) {
            out.emplace_back(sequence, std::nullopt);
        } else {
            out.emplace_back(sequence, Bytes(rtp, rtp + length));
        }
    }

    std::vector<int> sequences() const
    {
        std::vector<int> s;
        for (const auto& [sequence, packet] : out) {
            s.push_back(packet ? (int)sequence : -(int)sequence - 1);
        }
        return s;
    }
};

class AudioFecQueueTest : public testing::Test
{
protected:
    void SetUp() override
    {
        codec = createCodec(4, 2);
        ASSERT_NE(codec, nullptr);
        memcpy(codecParityMatrix(codec), kAudioMatrix.data(), kAudioMatrix.size());
        ASSERT_TRUE(queue.start(kDuration, true, codec, &recorder));
    }

    void TearDown() override
    {
        queue.release();
        destroyCodec(codec);
    }

    static Bytes payload(uint16_t sequence, size_t length = 32)
    {
        Bytes p(length);
        for (size_t i = 0; i < length; i++) {
            p[i] = (uint8_t)(sequence * 7 + i * 13 + 1);
        }
        return p;
    }

    static Bytes data(uint16_t sequence, size_t length = 32)
    {
        Bytes packet(12);
        packet[0] = 0x80;
        packet[1] = 97;
        media::putBe16(packet.data() + 2, sequence);
        media::putBe32(packet.data() + 4, 1000u + (uint32_t)sequence * kDuration);
        media::putBe32(packet.data() + 8, 0xA0D10001);
        Bytes p = payload(sequence, length);
        packet.insert(packet.end(), p.begin(), p.end());
        return packet;
    }

    // The two parity packets of the block starting at base.
    static std::vector<Bytes> parity(uint16_t base, size_t length = 32)
    {
        std::vector<Bytes> payloads;
        for (int i = 0; i < 4; i++) {
            payloads.push_back(payload((uint16_t)(base + i), length));
        }
        std::vector<Bytes> shards = media::parityOf(payloads, kAudioMatrix, 2);
        std::vector<Bytes> out;
        for (int i = 0; i < 2; i++) {
            Bytes packet(24);
            packet[0] = 0x80;
            packet[1] = 127;
            media::putBe16(packet.data() + 2, (uint16_t)(900 + i));
            packet[12] = (uint8_t)i;
            packet[13] = 97;
            media::putBe16(packet.data() + 14, base);
            media::putBe32(packet.data() + 16, 1000u + (uint32_t)base * kDuration);
            media::putBe32(packet.data() + 20, 0xA0D10001);
            packet.insert(packet.end(), shards[(size_t)i].begin(), shards[(size_t)i].end());
            out.push_back(packet);
        }
        return out;
    }

    void add(const Bytes& packet)
    {
        ASSERT_TRUE(queue.addPacket(packet.data(), (int)packet.size(), now));
        now += kDuration * 1000;
    }

    // The first packet only fixes where audio starts (the next block boundary).
    void begin(uint16_t firstSequence) { add(data(firstSequence)); }

    media::LogCapture log;
    ReedSolomonCodec* codec = nullptr;
    AudioFecQueue queue;
    Recorder recorder;
    uint64_t now = 10000000;
};

TEST_F(AudioFecQueueTest, StartsAtTheNextBlockAndKeepsOrderAcrossTheWrap)
{
    begin(65530);
    for (uint16_t s = 65532; s != 8; s++) {
        add(data(s));
    }
    EXPECT_EQ(recorder.sequences(), (std::vector<int>{65532, 65533, 65534, 65535, 0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(recorder.out[4].second, data(0));
}

// Data packet 8 lost: 9, 10 and 11 wait for parity, then 8 is rebuilt with its RTP header and all four
// leave in order.
TEST_F(AudioFecQueueTest, RebuildsALostPacketFromParity)
{
    begin(6);
    for (uint16_t s : {9, 10, 11}) {
        add(data(s));
    }
    EXPECT_TRUE(recorder.out.empty());
    add(parity(8)[1]);
    ASSERT_EQ(recorder.sequences(), (std::vector<int>{8, 9, 10, 11}));
    Bytes rebuilt = *recorder.out[0].second;
    Bytes original = data(8);
    EXPECT_EQ(Bytes(rebuilt.begin() + 12, rebuilt.end()), Bytes(original.begin() + 12, original.end()));
    EXPECT_EQ(rebuilt[1], 97);
    EXPECT_EQ(Bytes(rebuilt.begin() + 2, rebuilt.begin() + 12),
              Bytes(original.begin() + 2, original.begin() + 12));
    EXPECT_EQ(queue.packetsRecovered(), 1u);
    // Late copies of the block change nothing.
    add(data(8));
    add(parity(8)[0]);
    EXPECT_EQ(recorder.out.size(), 4u);
}

// 8 and 9 lost with one parity packet: in fast mode the block is given up when block 12 starts, and the
// two holes leave as empty entries.
TEST_F(AudioFecQueueTest, GivesUpABlockThatCannotBeRebuilt)
{
    begin(6);
    add(data(10));
    add(data(11));
    add(parity(8)[0]);
    EXPECT_TRUE(recorder.out.empty());
    add(data(12));
    EXPECT_EQ(recorder.sequences(), (std::vector<int>{-9, -10, 10, 11, 12}));
    EXPECT_TRUE(log.contains("Unable to recover audio data block 8 to 11 (2+1=3 received < 4 needed)"))
        << log.all();
    EXPECT_EQ(queue.packetsLost(), 1u);
}

// Whole blocks missing: the queue skips to the block that arrives.
TEST_F(AudioFecQueueTest, SkipsBlocksThatNeverArrived)
{
    begin(2);
    for (uint16_t s = 12; s < 16; s++) {
        add(data(s));
    }
    EXPECT_EQ(recorder.sequences(), (std::vector<int>{12, 13, 14, 15}));
}

// One data packet 30000 ahead changes nothing; a host that really jumps ahead is followed once eight
// of its packets agree; a queue left behind the stream catches up after half a second of nothing but
// packets behind it.
TEST_F(AudioFecQueueTest, QueueFollowsTheStreamNotOneDatagram)
{
    begin(2);
    add(data(4));
    add(data(30004));
    for (uint16_t s = 5; s < 12; s++) {
        add(data(s));
    }
    EXPECT_EQ(recorder.sequences(), (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11})) << log.all();

    for (uint16_t s = 5000; s < 5012; s++) {
        add(data(s));
    }
    EXPECT_TRUE(log.contains("Audio stream jumped to sequence 5007")) << log.all();
    std::vector<int> got = recorder.sequences();
    // The block's first three went by while the jump was being confirmed: handed out as lost.
    EXPECT_EQ(std::vector<int>(got.begin() + 8, got.end()),
              (std::vector<int>{-5005, -5006, -5007, 5007, 5008, 5009, 5010, 5011}));

    for (uint16_t s = 100; s < 116; s++) {
        add(data(s));
    }
    now += 600000;
    for (uint16_t s = 116; s < 124; s++) {
        add(data(s));
    }
    EXPECT_TRUE(log.contains("Audio stream resynchronized at sequence 116")) << log.all();
    got = recorder.sequences();
    EXPECT_EQ(std::vector<int>(got.begin() + 16, got.end()),
              (std::vector<int>{116, 117, 118, 119, 120, 121, 122, 123}));
}

// Out-of-order data leaves fast mode: a broken block then gets 4 packet durations plus 10 ms before it
// is given up; 32768 sequence numbers in order bring fast mode back.
TEST_F(AudioFecQueueTest, SlowModeWaitsBeforeGivingUp)
{
    begin(2);
    for (uint16_t s = 4; s < 12; s++) {
        add(data(s));
    }
    add(data(6)); // late duplicate of an old block
    EXPECT_TRUE(log.contains("Leaving fast audio recovery mode after OOS audio data (6 < 12)")) << log.all();
    EXPECT_FALSE(queue.fastRecoveryMode());
    size_t before = recorder.out.size();
    add(data(13));
    add(data(16)); // a newer block exists, but block 12 is only 10 ms old
    EXPECT_EQ(recorder.out.size(), before);
    now += 25000;
    add(data(17));
    std::vector<int> played = recorder.sequences();
    EXPECT_EQ(std::vector<int>(played.begin() + (long)before, played.end()),
              (std::vector<int>{-13, 13, -15, -16, 16, 17}));

    uint16_t s = 18;
    for (int i = 0; i < 32768 + 8; i++, s++) {
        add(data(s));
    }
    EXPECT_TRUE(log.contains("Entering fast audio recovery mode after sequenced audio data"));
    EXPECT_TRUE(queue.fastRecoveryMode());
}

// A FEC packet whose block base is not a multiple of 4 turns FEC off; data is then handed out as it
// arrives.
TEST_F(AudioFecQueueTest, BadBlockBaseDisablesFec)
{
    begin(6);
    Bytes bad = parity(12)[0];
    media::putBe16(bad.data() + 14, 13);
    add(bad);
    EXPECT_TRUE(log.contains("Invalid FEC block base sequence number (got 13, expected 12)"));
    EXPECT_FALSE(queue.fecEnabled());
    add(data(9));
    add(data(8));
    EXPECT_EQ(recorder.sequences(), (std::vector<int>{9, 8}));
}

TEST_F(AudioFecQueueTest, RejectsMalformedPackets)
{
    begin(6);
    Bytes shortFec = parity(8)[0];
    shortFec.resize(20);
    Bytes thirdShard = parity(8)[0];
    thirdShard[12] = 2;
    Bytes otherType = data(8);
    otherType[1] = 50;
    struct Case
    {
        const char* name;
        Bytes packet;
        const char* logText;
    };
    const Case cases[] = {
        {"data too small", Bytes(8, 0x80), "RTP audio data packet too small: 8"},
        {"fec too small", shortFec, "RTP audio FEC packet too small: 20"},
        {"third parity shard", thirdShard, "Too many audio FEC shards: 2"},
        {"unknown payload type", otherType, "Invalid RTP audio payload type: 50"},
        {"too large", Bytes(1401, 0x80), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        add(c.packet);
        if (c.logText != nullptr) {
            EXPECT_TRUE(log.contains(c.logText)) << log.all();
        }
    }
    EXPECT_TRUE(recorder.out.empty());
    EXPECT_TRUE(queue.fecEnabled());
    // A flood of them logs one line per kind and second.
    for (int i = 0; i < 1000; i++) {
        add(Bytes(9, 0x80));
    }
    auto count = [this](const std::string& text) {
        std::string all = log.all();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            n++;
        }
        return n;
    };
    // 1000 packets of 5 ms: five seconds, five lines.
    EXPECT_EQ(count("RTP audio data packet too small: 9"), 5u);
    // Packets of one block must have one size.
    add(data(8));
    add(data(9, 40));
    EXPECT_TRUE(log.contains("Audio block size mismatch (got 40, expected 32)"));
    EXPECT_FALSE(queue.fecEnabled());
}

} // namespace
