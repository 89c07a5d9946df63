// The video receive path in process: datagrams built like a host's (parity from ISA-L) go through
// VideoReceiver (parse, FEC queue, depacketizer) and the test records the frames and the requests.

#include "TestMediaPackets.h"
#include <protocol/VideoReceiver.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

using media::Bytes;
using media::TestVideoHost;
using media::VideoDatagram;

namespace {

struct DeliveredFrame
{
    int number;
    int type;
    Bytes bytes;
    std::vector<int> kinds;
};

std::mutex g_framesLock;
std::vector<DeliveredFrame> g_frames; // guarded by g_framesLock
std::atomic<int> g_submitResult{DECODE_OK};

DeliveredFrame copyFrame(PFRAME_UNIT unit)
{
    DeliveredFrame frame{unit->frameNumber, unit->frameType, {}, {}};
    int total = 0;
    for (PFRAME_BUFFER_ENTRY e = unit->bufferList; e != nullptr; e = e->next) {
        frame.bytes.insert(frame.bytes.end(), e->data, e->data + e->length);
        frame.kinds.push_back(e->bufferKind);
        total += e->length;
    }
    EXPECT_EQ(total, unit->fullLength);
    return frame;
}

int recordFrame(PFRAME_UNIT unit)
{
    std::lock_guard<std::mutex> guard(g_framesLock);
    g_frames.push_back(copyFrame(unit));
    return g_submitResult;
}

Bytes stripZeros(Bytes bytes)
{
    while (!bytes.empty() && bytes.back() == 0) {
        bytes.pop_back();
    }
    return bytes;
}

Bytes filler(size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes out(length);
    for (uint8_t& b : out) {
        b = (uint8_t)(1 + random() % 255);
    }
    return out;
}

Bytes nal(std::initializer_list<uint8_t> header, size_t length, uint32_t seed)
{
    Bytes out(4 + header.size());
    out[3] = 1;
    std::copy(header.begin(), header.end(), out.begin() + 4);
    Bytes rest = filler(length, seed);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

class VideoReceiverTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> guard(g_framesLock);
        g_frames.clear();
        g_submitResult = DECODE_OK;
    }

    void TearDown() override { receiver.release(); }

    void start(int format = VFMT_H264, bool rfi = true, int capabilities = CAPABILITY_DIRECT_SUBMIT,
               HOST_VERSION version = {7, 1, 431, -1}, int packetSize = 1392)
    {
        memset(&parameters, 0, sizeof(parameters));
        parameters.hostVersion = version;
        parameters.gfeHost = version.fourth >= 0;
        parameters.videoFormat = format;
        parameters.packetSize = packetSize;
        parameters.rfiActive = rfi;
        parameters.capabilities = capabilities;
        parameters.submitDecodeUnit = (capabilities & CAPABILITY_DIRECT_SUBMIT) != 0 ? recordFrame : nullptr;
        parameters.frameQueueBound = 15;
        ASSERT_TRUE(receiver.start(parameters, &control));
    }

    void send(const Bytes& datagram)
    {
        VideoPacket* packet = receiver.allocatePacket();
        ASSERT_NE(packet, nullptr);
        size_t length = std::min(datagram.size(), (size_t)receiver.datagramCapacity());
        memcpy(packet->storage, datagram.data(), length);
        receiver.processDatagram(packet, (int)datagram.size(), now);
        now += 200;
    }

    // Sends the frame's datagrams except those the predicate picks.
    template <typename Skip>
    void sendFrame(const std::vector<VideoDatagram>& datagrams, Skip skip)
    {
        for (const VideoDatagram& d : datagrams) {
            if (!skip(d)) {
                send(d.data);
            }
        }
    }

    void sendFrame(const std::vector<VideoDatagram>& datagrams)
    {
        sendFrame(datagrams, [](const VideoDatagram&) { return false; });
    }

    // An H.264 IDR frame (SPS, PPS, SEI, IDR slice) or P frame of exactly `packets` packets.
    Bytes h264Picture(int packets, bool idr, uint32_t seed)
    {
        size_t total = (size_t)packets * host.payloadPerPacket() - 8 - 3;
        if (idr) {
            Bytes head = concat(
                {nal({0x67, 0x42}, 10, seed), nal({0x68}, 4, seed + 1), nal({0x06, 0x05}, 12, seed + 2)});
            return concat({head, nal({0x65}, total - head.size() - 5, seed + 3)});
        }
        return nal({0x41}, total - 5, seed);
    }

    std::vector<VideoDatagram> frame(uint32_t index, int packets, bool idr, int percentage = 20,
                                     uint8_t frameType = 1)
    {
        pictures[index] = h264Picture(packets, idr, index * 7);
        return host.frame(index, TestVideoHost::shortHeader(idr ? 2 : frameType), pictures[index],
                          percentage);
    }

    // The picture as the client must deliver it: SEI units dropped.
    Bytes expectedIdr(uint32_t index)
    {
        Bytes p = pictures[index];
        // SPS (4+2+10) and PPS (4+1+4), then SEI (4+2+12) which the client drops.
        Bytes out(p.size() - 18);
        std::copy(p.begin(), p.begin() + 25, out.begin());
        std::copy(p.begin() + 25 + 18, p.end(), out.begin() + 25);
        return out;
    }

    std::vector<DeliveredFrame> delivered()
    {
        std::lock_guard<std::mutex> guard(g_framesLock);
        return g_frames;
    }

    media::LogCapture log;
    media::RecordingControl control;
    VideoReceiver receiver;
    VideoStreamParameters parameters;
    TestVideoHost host{1392};
    std::map<uint32_t, Bytes> pictures;
    uint64_t now = 5000000;
};

// An IDR frame keeps its parameter sets apart (SEI dropped); a 10+2 frame with two data packets lost
// is rebuilt; with three lost, the packets after the gap predict the loss (speculative RFI), the next
// frame's first packet confirms it, and the host's post-invalidation frame gets through.
TEST_F(VideoReceiverTest, RecoversWithinParityAndInvalidatesBeyond)
{
    start();
    sendFrame(frame(1, 3, true));
    sendFrame(frame(2, 10, false),
              [](const VideoDatagram& d) { return !d.parity && (d.index == 3 || d.index == 7); });
    std::vector<DeliveredFrame> frames = delivered();
    ASSERT_EQ(frames.size(), 2u) << log.all();
    EXPECT_EQ(frames[0].type, FRAME_KIND_IDR);
    EXPECT_EQ(frames[0].kinds,
              (std::vector<int>{NAL_SPS, NAL_PPS, NAL_PICTURE_DATA, NAL_PICTURE_DATA, NAL_PICTURE_DATA}));
    EXPECT_EQ(stripZeros(frames[0].bytes), stripZeros(expectedIdr(1)));
    EXPECT_EQ(frames[1].number, 2);
    EXPECT_EQ(frames[1].type, FRAME_KIND_P);
    EXPECT_EQ(stripZeros(frames[1].bytes), stripZeros(pictures[2]));
    EXPECT_EQ(receiver.fecQueue().recoveredPackets(), 2u);
    EXPECT_EQ(control.idrRequests, 0);
    EXPECT_TRUE(control.invalidations.empty());
    EXPECT_FALSE(control.fecStatus.empty());

    sendFrame(frame(3, 10, false),
              [](const VideoDatagram& d) { return !d.parity && d.index >= 4 && d.index <= 6; });
    EXPECT_TRUE(log.contains("Sending speculative RFI request for predicted loss of frame 3")) << log.all();
    ASSERT_EQ(control.invalidations, std::vector<uint32_t>{3});
    sendFrame(frame(4, 2, false));
    EXPECT_TRUE(log.contains("Unrecoverable frame 3: 7+2=9 received < 10 needed")) << log.all();
    // Already asked for; the frame after it waits for the host's answer.
    EXPECT_FALSE(log.contains("Sending RFI request for unrecoverable frame 3"));
    EXPECT_TRUE(log.contains("Waiting for RFI frame"));
    EXPECT_EQ(delivered().size(), 2u);
    // The host answers with a frame made after the invalidation (type 5): delivered again.
    sendFrame(frame(5, 2, false, 20, 5));
    ASSERT_EQ(delivered().size(), 3u);
    EXPECT_EQ(delivered()[2].number, 5);
    EXPECT_EQ(control.idrRequests, 0);
}

// Without RFI, or before an IDR has been decoded, a lost frame means waiting for an IDR.
TEST_F(VideoReceiverTest, LossWithoutRfiWaitsForIdr)
{
    start(VFMT_H264, false);
    sendFrame(frame(1, 2, true));
    sendFrame(frame(2, 4, false), [](const VideoDatagram& d) { return d.index <= 2 && !d.parity; });
    sendFrame(frame(3, 2, false));
    sendFrame(frame(4, 2, false));
    EXPECT_TRUE(log.contains("Waiting for IDR frame"));
    EXPECT_GE(control.idrRequests, 1);
    EXPECT_TRUE(control.invalidations.empty());
    ASSERT_EQ(delivered().size(), 1u);
    sendFrame(frame(5, 3, true));
    ASSERT_EQ(delivered().size(), 2u);
    EXPECT_EQ(delivered()[1].number, 5);
    EXPECT_EQ(delivered()[1].type, FRAME_KIND_IDR);
}

// A packet of frame n + 2 while frame n is incomplete: invalidation up to n + 1.
TEST_F(VideoReceiverTest, FrameAfterNextInvalidatesTheOneBefore)
{
    start();
    sendFrame(frame(1, 2, true));
    sendFrame(frame(2, 2, false));
    // Only its first packet: nothing after it tells how much is missing.
    sendFrame(frame(3, 5, false), [](const VideoDatagram& d) { return d.parity || d.index >= 1; });
    frame(4, 2, false); // never sent
    sendFrame(frame(5, 2, false));
    ASSERT_FALSE(control.invalidations.empty()) << log.all();
    EXPECT_EQ(control.invalidations[0], 4u);
}

// 5 of 10 data packets, then three missing: more missing than the 2 parity packets predicts the loss.
// The missing packets then arrive out of order, which turns speculation off until 300 s of ordered
// packets have passed.
TEST_F(VideoReceiverTest, SpeculativeInvalidation)
{
    start();
    sendFrame(frame(1, 2, true));
    auto datagrams = frame(2, 10, false);
    for (int i = 0; i < 5; i++) {
        send(datagrams[(size_t)i].data);
    }
    send(datagrams[8].data);
    EXPECT_TRUE(log.contains("Sending speculative RFI request for predicted loss of frame 2")) << log.all();
    ASSERT_EQ(control.invalidations.size(), 1u);
    EXPECT_EQ(control.invalidations[0], 2u);
    // The "lost" packets arrive after all, out of order.
    send(datagrams[6].data);
    EXPECT_TRUE(log.contains("Leaving speculative RFI mode after OOS video data at frame 2"));
    send(datagrams[5].data);
    send(datagrams[7].data);

    // With speculation off, the same pattern predicts nothing.
    auto next = frame(3, 10, false, 20, 5);
    for (int i = 0; i < 5; i++) {
        send(next[(size_t)i].data);
    }
    send(next[8].data);
    EXPECT_EQ(log.count("Sending speculative RFI request"), 1);
    for (int i : {5, 6, 7, 9}) {
        send(next[(size_t)i].data);
    }
    // 300 s of ordered packets turn it back on.
    now += 301ull * 1000 * 1000;
    sendFrame(frame(4, 2, false));
    EXPECT_TRUE(log.contains("Entering speculative RFI mode after sequenced video data at frame 4"));
}

struct BufferCase
{
    const char* name;
    int format;
    Bytes picture;
    int type;
    std::vector<int> kinds;
    Bytes expected;
};

// How the first packet is cut into buffers, per codec.
TEST_F(VideoReceiverTest, FirstPacketSplitsParameterSets)
{
    Bytes sps = nal({0x67, 0x42}, 6, 1), pps = nal({0x68}, 3, 2), sei = nal({0x06}, 5, 3),
          aud = nal({0x09, 0xF0}, 0, 4);
    Bytes idr = nal({0x65}, 40, 5), slice = nal({0x41}, 40, 6);
    Bytes vps = nal({0x40, 0x01}, 6, 7), hsps = nal({0x42, 0x01}, 6, 8), hpps = nal({0x44, 0x01}, 3, 9);
    Bytes hsei = nal({0x4E, 0x01}, 5, 10), hidr = nal({0x26, 0x01}, 40, 11), hcra = nal({0x2A, 0x01}, 40, 12);
    Bytes haud = nal({0x46, 0x01}, 1, 13);
    const BufferCase cases[] = {
        {"h264_idr",
         VFMT_H264,
         concat({sps, pps, sei, idr}),
         FRAME_KIND_IDR,
         {1, 2, 0},
         concat({sps, pps, idr})},
        {"h264_aud_sei_then_slice", VFMT_H264, concat({aud, sei, slice}), FRAME_KIND_P, {0}, slice},
        {"h264_lone_pps_dropped", VFMT_H264, concat({pps, slice}), FRAME_KIND_P, {0}, slice},
        {"h264_idr_without_sps", VFMT_H264, concat({idr}), FRAME_KIND_IDR, {0}, idr},
        {"h264_garbage_before_start_code",
         VFMT_H264,
         concat({Bytes{7, 7, 7}, slice}),
         FRAME_KIND_P,
         {0},
         slice},
        {"hevc_idr",
         VFMT_HEVC,
         concat({haud, vps, hsps, hpps, hsei, hidr}),
         FRAME_KIND_IDR,
         {3, 1, 2, 0},
         concat({vps, hsps, hpps, hidr})},
        {"hevc_cra_is_idr",
         VFMT_HEVC,
         concat({vps, hsps, hpps, hcra}),
         FRAME_KIND_IDR,
         {3, 1, 2, 0},
         concat({vps, hsps, hpps, hcra})},
    };
    for (const BufferCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        receiver.release();
        start(c.format);
        sendFrame(host.frame(1, TestVideoHost::shortHeader(2), c.picture, 20));
        std::vector<DeliveredFrame> frames = delivered();
        if (c.type == FRAME_KIND_P) {
            // A P frame first is dropped while the stream waits for its IDR; what it would have been is
            // what the buffers say, so look at the log-free path: resend after an IDR.
            ASSERT_TRUE(frames.empty());
            sendFrame(host.frame(2, TestVideoHost::shortHeader(2), concat({sps, pps, idr}), 20));
            sendFrame(host.frame(3, TestVideoHost::shortHeader(1), c.picture, 20));
            frames = delivered();
            ASSERT_EQ(frames.size(), 2u) << log.all();
            frames.erase(frames.begin());
        }
        ASSERT_EQ(frames.size(), 1u) << log.all();
        EXPECT_EQ(frames[0].type, c.type);
        EXPECT_EQ(frames[0].kinds, c.kinds);
        EXPECT_EQ(stripZeros(frames[0].bytes), stripZeros(c.expected));
    }
}

// AV1 frames end where the frame header's last-payload length says; bad lengths drop the frame.
TEST_F(VideoReceiverTest, Av1LastPayloadLength)
{
    start(VFMT_AV1);
    Bytes single = filler(100, 1);
    // Single packet: the length counts the 8 header bytes.
    sendFrame(host.frame(1, TestVideoHost::shortHeader(2, 108), single, 20));
    Bytes twoPackets = filler((size_t)host.payloadPerPacket() + 50, 2);
    sendFrame(host.frame(2, TestVideoHost::shortHeader(1, 58), twoPackets, 20));
    std::vector<DeliveredFrame> frames = delivered();
    ASSERT_EQ(frames.size(), 2u) << log.all();
    EXPECT_EQ(frames[0].type, FRAME_KIND_IDR);
    EXPECT_EQ(frames[0].bytes, single);
    EXPECT_EQ(frames[1].bytes, twoPackets);

    sendFrame(host.frame(3, TestVideoHost::shortHeader(1, 8), filler(20, 3), 20));
    EXPECT_TRUE(log.contains("Invalid last payload length for header on frame 3: 8 <= 8"));
    sendFrame(host.frame(4, TestVideoHost::shortHeader(1, 2000), filler(20, 4), 20));
    EXPECT_TRUE(log.contains("Invalid last payload length for packet size on frame 4: 1992 > 1368"));
    EXPECT_EQ(delivered().size(), 2u);
}

// Frames of three FEC blocks: a loss in the middle block is rebuilt; a middle block lost outright
// cannot be.
TEST_F(VideoReceiverTest, MultipleFecBlocks)
{
    start();
    pictures[1] = h264Picture(9, true, 3);
    sendFrame(host.frame(1, TestVideoHost::shortHeader(2), pictures[1], 34, 3),
              [](const VideoDatagram& d) { return d.block == 1 && d.index == 1 && !d.parity; });
    ASSERT_EQ(delivered().size(), 1u) << log.all();
    EXPECT_EQ(stripZeros(delivered()[0].bytes), stripZeros(expectedIdr(1)));

    pictures[2] = h264Picture(9, false, 4);
    sendFrame(host.frame(2, TestVideoHost::shortHeader(1), pictures[2], 34, 3),
              [](const VideoDatagram& d) { return d.block == 1; });
    EXPECT_TRUE(log.contains("Unrecoverable frame 2: lost FEC blocks 2 to 2")) << log.all();
    ASSERT_FALSE(control.invalidations.empty());
    EXPECT_EQ(control.invalidations[0], 2u);
    EXPECT_EQ(delivered().size(), 1u);
}

// The 120th frame dropped in a row (waiting for an IDR that never comes) asks for an IDR.
TEST_F(VideoReceiverTest, ConsecutiveDropLimitRequestsIdr)
{
    start();
    for (uint32_t f = 1; f <= 119; f++) {
        sendFrame(frame(f, 1, false));
    }
    EXPECT_EQ(control.idrRequests, 0);
    sendFrame(frame(120, 1, false));
    EXPECT_EQ(control.idrRequests, 1);
    EXPECT_TRUE(log.contains("Reached consecutive drop limit"));
    EXPECT_TRUE(delivered().empty());
}

// The window follows the stream, not single datagrams: one packet far ahead (frame 20000, sequence
// 30000) changes nothing; a host that really jumps ahead is followed once its packets agree; a window
// left behind the stream (the host went back) catches up once nothing has progressed for a while.
TEST_F(VideoReceiverTest, WindowFollowsTheStreamNotOneDatagram)
{
    start();
    sendFrame(frame(1, 2, true));
    host.setSequence(30000);
    send(frame(20000, 1, false)[0].data);
    host.setSequence(200);
    for (uint32_t f = 2; f <= 4; f++) {
        sendFrame(frame(f, 3, false));
    }
    ASSERT_EQ(delivered().size(), 4u) << log.all();
    EXPECT_EQ(delivered()[3].number, 4);
    EXPECT_EQ(control.idrRequests, 0);

    // The host's counters jump: its next IDR frame (ten packets) comes through after the first eight.
    host.setSequence(9000);
    for (uint32_t f = 1000; f <= 1002; f++) {
        sendFrame(frame(f, 10, f != 1001));
    }
    EXPECT_TRUE(log.contains("Video stream jumped to frame 1000 ")) << log.all();
    EXPECT_GE(control.idrRequests, 1);
    ASSERT_EQ(delivered().size(), 5u) << log.all();
    EXPECT_EQ(delivered()[4].number, 1002);
    EXPECT_EQ(delivered()[4].type, FRAME_KIND_IDR);

    // Back to frame 10 and sequence 500: behind the window, until half a second without progress.
    host.setSequence(500);
    sendFrame(frame(10, 10, false));
    now += 600000;
    for (uint32_t f = 11; f <= 13; f++) {
        sendFrame(frame(f, 10, f == 12));
    }
    EXPECT_TRUE(log.contains("Video stream resynchronized at frame 11")) << log.all();
    ASSERT_EQ(delivered().size(), 7u) << log.all();
    EXPECT_EQ(delivered()[5].number, 12);
    EXPECT_EQ(delivered()[5].type, FRAME_KIND_IDR);
    EXPECT_EQ(delivered()[6].number, 13);
}

// Fields from the network are checked before use; bad datagrams are dropped with a log line and the
// stream goes on.
TEST_F(VideoReceiverTest, RejectsMalformedPackets)
{
    start();
    auto fecInfo = [](uint32_t ds, uint32_t shard, uint32_t percentage) {
        return (ds << 22) | (shard << 12) | (percentage << 4);
    };
    auto packet = [](uint32_t frameIndex, uint32_t fec, uint8_t blocks, size_t length) {
        Bytes p(std::max<size_t>(length, 28), 0x11);
        p[0] = 0x80;
        p[1] = 0;
        media::putBe16(p.data() + 2, 7);
        media::putLe32(p.data() + 12, 0);
        media::putLe32(p.data() + 16, frameIndex);
        p[20] = 0x07;
        p[23] = blocks;
        media::putLe32(p.data() + 24, fec);
        p.resize(length);
        return p;
    };
    struct Bad
    {
        const char* name;
        Bytes datagram;
        const char* logText;
    };
    const Bad bad[] = {
        {"no data shards", packet(1, fecInfo(0, 0, 20), 0, 200), "invalid FEC fields: 0 data"},
        {"over 255 shards", packet(1, fecInfo(250, 0, 20), 0, 200),
         "invalid FEC fields: 250 data and 50 parity"},
        {"shard beyond the block", packet(1, fecInfo(4, 6, 50), 0, 200), "shard 6"},
        {"block beyond the last", packet(1, fecInfo(4, 0, 50), (0 << 6) | (2 << 4), 200), "block 2 of 0"},
        {"shorter than the headers", packet(1, fecInfo(1, 0, 0), 0, 27), nullptr},
        {"datagram too large", packet(1, fecInfo(1, 0, 0), 0, 1392 + 17), nullptr},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        send(b.datagram);
        if (b.logText != nullptr) {
            EXPECT_TRUE(log.contains(b.logText)) << log.all();
        }
        now += 2000000; // past the one-line-a-second limit
    }
    EXPECT_TRUE(delivered().empty());
    // Payload shorter than the (long) frame header, and a first packet without a start code.
    send(packet(1, fecInfo(1, 0, 0), 0, 12 + 16 + 3));
    EXPECT_TRUE(
        log.contains("Dropping frame 1: its first packet has 3 payload bytes, less than the 24-byte frame "
                     "header"))
        << log.all();
    sendFrame(host.frame(2, TestVideoHost::shortHeader(2), filler(50, 9), 20));
    EXPECT_TRUE(log.contains("Dropping frame 2: its first packet holds no start code"));
    sendFrame(frame(3, 2, true));
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0].number, 3);
}

// Through the frame queue (no direct submit): the sixteenth frame nobody takes overflows the queue,
// which is emptied, and an IDR is asked for.
TEST_F(VideoReceiverTest, FrameQueueOverflow)
{
    start(VFMT_H264, true, 0);
    sendFrame(frame(1, 1, true));
    for (uint32_t f = 2; f <= 16; f++) {
        sendFrame(frame(f, 1, false));
    }
    EXPECT_TRUE(log.contains("Video decode unit queue overflow"));
    EXPECT_EQ(control.idrRequests, 1);
    PFRAME_UNIT unit = nullptr;
    EXPECT_FALSE(receiver.depacketizer().pollFrame(&unit));
    sendFrame(frame(17, 1, false));
    EXPECT_FALSE(receiver.depacketizer().pollFrame(&unit));
    sendFrame(frame(18, 1, true));
    ASSERT_TRUE(receiver.depacketizer().pollFrame(&unit));
    EXPECT_EQ(unit->frameNumber, 18);
    receiver.depacketizer().completeFrame(unit, DECODE_OK);
}

// The decoder's NEED_IDR arrives on its own thread while frames keep coming: the wait flags are shared
// under a lock, and once a NEED_IDR has been handled only an IDR frame gets through (a frame already on
// its way into the queue at that moment may slip in first).
TEST_F(VideoReceiverTest, DecoderIdrRequestsFromAnotherThread)
{
    start(VFMT_H264, true, 0);
    std::atomic<bool> done{false};
    std::atomic<int> needIdrAnswers{0};
    std::atomic<int> violations{0};
    std::thread decoder([&]() {
        int sinceNeedIdr = -1; // frames seen since the last NEED_IDR, -1 when none is pending
        int frames = 0;
        while (!done) {
            PFRAME_UNIT unit = nullptr;
            if (!receiver.depacketizer().pollFrame(&unit)) {
                std::this_thread::yield();
                continue;
            }
            frames++;
            bool idr = unit->frameType == FRAME_KIND_IDR;
            if (sinceNeedIdr >= 0) {
                if (idr) {
                    sinceNeedIdr = -1;
                } else if (++sinceNeedIdr > 1) {
                    violations++;
                }
            }
            int result = DECODE_OK;
            if (frames % 7 == 0) {
                result = DECODE_NEED_IDR;
                needIdrAnswers++;
                sinceNeedIdr = 0;
            }
            receiver.depacketizer().completeFrame(unit, result);
        }
    });
    // Keep sending until the decoder has asked several times: on a busy machine its thread may see
    // only a few frames of a fixed burst.
    for (uint32_t f = 1; f <= 5000 && (f <= 400 || needIdrAnswers.load() <= 3); f++) {
        sendFrame(frame(f, 1, f % 10 == 1));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
    decoder.join();
    PFRAME_UNIT unit = nullptr;
    while (receiver.depacketizer().pollFrame(&unit)) {
        receiver.depacketizer().completeFrame(unit, DECODE_OK);
    }
    EXPECT_GT(needIdrAnswers.load(), 3);
    EXPECT_GE(control.idrRequests, needIdrAnswers.load());
    EXPECT_EQ(violations.load(), 0);
    EXPECT_TRUE(log.contains("Requesting IDR frame on behalf of DR"));
}

// Link status: half the frames missing for a 3-second window makes it poor; a clean window good again.
TEST_F(VideoReceiverTest, LinkStatusFollowsFrameLoss)
{
    start(VFMT_H264, false);
    uint32_t f = 1;
    sendFrame(frame(f++, 1, true));
    for (int i = 0; i < 100; i++) {
        now += 40000;
        if (i % 2 == 0) {
            frame(f++, 1, false);
        }
        sendFrame(frame(f++, 1, i % 10 == 0));
    }
    ASSERT_FALSE(control.linkStatus.empty()) << log.all();
    EXPECT_EQ(control.linkStatus[0], LINK_STATUS_POOR);
    for (int i = 0; i < 400; i++) {
        now += 20000;
        sendFrame(frame(f++, 1, i == 0));
    }
    EXPECT_EQ(control.linkStatus.back(), LINK_STATUS_GOOD);
}

// A compatible host that asks for an LTR acknowledgement gets it once the frame is delivered; a full list
// falls back to an IDR request.
TEST_F(VideoReceiverTest, LtrAcknowledgement)
{
    start();
    sendFrame(frame(1, 1, true));
    pictures[2] = h264Picture(1, false, 2);
    sendFrame(host.frame(2, TestVideoHost::shortHeader(1), pictures[2], 20, 1, 0x1));
    ASSERT_EQ(control.ltrAcknowledgements, std::vector<uint32_t>{2});
    control.ltrListHasRoom = false;
    pictures[3] = h264Picture(1, false, 3);
    sendFrame(host.frame(3, TestVideoHost::shortHeader(1), pictures[3], 20, 1, 0x1));
    EXPECT_TRUE(log.contains("Couldn't queue LTR ACK because the list has reached maximum size limit"));
    EXPECT_EQ(control.idrRequests, 1);
}

} // namespace
