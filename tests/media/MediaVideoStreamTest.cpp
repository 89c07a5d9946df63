// The video stream end to end: the stream driver against the simulated host's media sender
// (streamhost.py --media) over loopback, comparing every delivered frame with what the host sent.

#include "MediaStreamHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using media::MediaStream;

namespace {

const std::vector<std::string> kH264 = {"--formats", "0x0001"};
const std::vector<std::string> kHevc = {"--formats", "0x0100"};
const std::vector<std::string> kAv1 = {"--formats", "0x1000", "--codec-support", "0x2F0301"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The parameter sets the first frame of each codec starts with (AV1 has none; its header says key frame).
std::vector<int> parameterSetKinds(const std::string& codec)
{
    if (codec == "h264") {
        return {NAL_SPS, NAL_PPS};
    }
    if (codec == "hevc") {
        return {NAL_VPS, NAL_SPS, NAL_PPS};
    }
    return {};
}

// On a loaded machine the decoder's thread may stall long enough for its queue of 15 frames to overflow;
// the client then drops the queue and asks for an IDR, by design. Frames lost that way are excused.
bool decoderStalled(const MediaStream& stream)
{
    return stream.logHas("Video decode unit queue overflow");
}

void expectNoRecoveryRequested(const MediaStream& stream)
{
    if (decoderStalled(stream)) {
        return;
    }
    EXPECT_FALSE(stream.logHas("IDR frame request sent")) << stream.log();
    EXPECT_FALSE(stream.logHas("Invalidate reference frame request sent")) << stream.log();
    EXPECT_FALSE(stream.logHas("RFI request"));
}

struct CodecCase
{
    const char* name;
    const char* codec;
    std::vector<std::string> driver;
    std::vector<std::string> host;
};

class CodecTest : public testing::TestWithParam<CodecCase>
{
};

// 600 frames arrive as sent, the first an IDR with its parameter sets, with encryption on and off and
// with the host's packet layouts varied (FEC blocks per frame, RTP extension, frame header form) and
// the renderer's ways of taking frames (decode thread, direct submit, pull).
TEST_P(CodecTest, FramesArriveAsSent)
{
    const CodecCase& c = GetParam();
    MediaStream stream(plus({"--video-frames", "600"}, c.host), c.driver, 120000);
    ASSERT_TRUE(stream.runUntilVideoSent()) << stream.host().errors();
    EXPECT_EQ(stream.exitCode(), 0) << stream.log();

    auto sent = stream.sentVideo();
    auto got = stream.gotVideo();
    ASSERT_EQ(sent.size(), 600u) << stream.host().errors();
    EXPECT_EQ(media::expectDeliveredFramesMatch(sent, got), got.size());
    if (!decoderStalled(stream)) {
        EXPECT_EQ(got.size(), 600u) << stream.log();
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().number, 600);
    EXPECT_EQ(got[0].number, 1);
    EXPECT_EQ(got[0].type, FRAME_KIND_IDR);
    std::vector<int> sets = parameterSetKinds(c.codec);
    ASSERT_GE(got[0].kinds.size(), sets.size());
    EXPECT_EQ(std::vector<int>(got[0].kinds.begin(), got[0].kinds.begin() + (long)sets.size()), sets);
    expectNoRecoveryRequested(stream);

    // Audio came along in order. (On a loaded machine the audio socket's default buffer may overflow
    // before the receive thread runs; the client then says so and skips ahead.)
    media::AudioComparison audio = media::compareAudio(stream.sentAudio(), stream.gotAudio());
    EXPECT_GT(audio.received, 500u) << audio;
    EXPECT_EQ(audio.mismatches, 0u) << audio << "\n" << stream.log();
    if (audio.gaps > 0) {
        EXPECT_TRUE(stream.logHas("Network dropped audio data")) << audio;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Media, CodecTest,
    testing::Values(
        CodecCase{"h264", "h264", kH264, {}},
        CodecCase{"h264_encrypted_three_blocks",
                  "h264",
                  plus(kH264, {"--encrypt", "3", "--video-caps", "0x1"}),
                  {"--fec-blocks", "3"}},
        CodecCase{"hevc_pull_renderer", "hevc", plus(kHevc, {"--pull", "1"}), {"--no-rtp-extension"}},
        CodecCase{"hevc_encrypted_direct_submit",
                  "hevc",
                  plus(kHevc, {"--encrypt", "3", "--video-caps", "0x1"}),
                  {"--fec-blocks", "2"}},
        CodecCase{"av1", "av1", plus(kAv1, {"--video-caps", "0x1"}), {"--long-frame-header"}},
        CodecCase{"av1_encrypted", "av1", plus(kAv1, {"--encrypt", "3", "--video-caps", "0x1"}), {}},
        CodecCase{"h264_gfe_host",
                  "h264",
                  plus(kH264, {"--video-caps", "0x1"}),
                  {"--profile", "gfe", "--long-frame-header"}},
        CodecCase{"h264_older_host", "h264", plus(kH264, {"--video-caps", "0x1"}), {"--profile", "old"}}),
    [](const testing::TestParamInfo<CodecCase>& p) { return std::string(p.param.name); });

// Random losses, never more per FEC block than its parity packets, plus duplicates: the FEC rebuilds
// everything, so the output is what was sent and nobody asks the host for anything.
TEST(MediaVideoTest, LossesWithinParityAreRebuilt)
{
    MediaStream stream({"--video-frames", "600", "--fec-blocks", "2", "--video-impair",
                        "loss=0.05,cap=parity,duprate=0.02,seed=7"},
                       plus(kHevc, {"--video-caps", "0x7"}), 120000);
    ASSERT_TRUE(stream.runUntilVideoSent()) << stream.host().errors();
    auto sent = stream.sentVideo();
    auto got = stream.gotVideo();
    ASSERT_EQ(got.size(), 600u) << stream.log();
    EXPECT_EQ(media::expectDeliveredFramesMatch(sent, got), 600u);
    expectNoRecoveryRequested(stream);
    std::vector<QJsonObject> done = stream.host().events("video-sender-done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_GT(done[0]["dropped"].toInt(), 20) << "the faults did not happen";
}

// Reordered and duplicated packets (no losses) change nothing either.
TEST(MediaVideoTest, ReorderedPacketsAreSorted)
{
    MediaStream stream({"--video-frames", "300", "--video-impair", "reorderrate=0.05,duprate=0.05,seed=3"},
                       plus(kH264, {"--video-caps", "0x1"}), 120000);
    ASSERT_TRUE(stream.runUntilVideoSent()) << stream.host().errors();
    auto got = stream.gotVideo();
    ASSERT_EQ(got.size(), 300u) << stream.log();
    EXPECT_EQ(media::expectDeliveredFramesMatch(stream.sentVideo(), got), 300u);
    expectNoRecoveryRequested(stream);
}

struct RecoveryCase
{
    const char* name;
    std::vector<std::string> driver;
    const char* clientLog;   // what the client logs when it asks
    const char* hostRequest; // the request the host saw
};

class RecoveryTest : public testing::TestWithParam<RecoveryCase>
{
};

// A frame lost outright and a block that cannot be rebuilt: the client asks for recovery (RFI when it
// can, an IDR otherwise), the host answers with a keyframe, and frames flow again, each as sent.
TEST_P(RecoveryTest, LossBeyondParityIsRecovered)
{
    const RecoveryCase& c = GetParam();
    MediaStream stream({"--video-frames", "600", "--video-impair", "drop=f100+f400.d*+f400.p0"}, c.driver,
                       120000);
    ASSERT_TRUE(stream.runUntilVideoSent()) << stream.host().errors();
    auto sent = stream.sentVideo();
    auto got = stream.gotVideo();
    media::expectDeliveredFramesMatch(sent, got);
    EXPECT_TRUE(stream.logHas(c.clientLog)) << stream.log();
    EXPECT_TRUE(stream.logHas("Unrecoverable frame 400")) << stream.log();
    std::vector<QJsonObject> recoveries = stream.host().events("video-recovery");
    ASSERT_GE(recoveries.size(), 2u) << stream.host().errors();
    EXPECT_EQ(recoveries[0]["request"].toString().toStdString(), c.hostRequest);
    // Frames after each recovery frame were delivered, up to the last one sent.
    for (const QJsonObject& recovery : recoveries) {
        int frame = recovery["frame"].toInt();
        bool after = std::any_of(got.begin(), got.end(),
                                 [&](const media::GotFrame& g) { return g.number == frame + 5; });
        EXPECT_TRUE(after) << "nothing delivered after the recovery frame " << frame;
    }
    EXPECT_EQ(got.back().number, 600);
    EXPECT_GE(got.size(), 500u);
}

INSTANTIATE_TEST_SUITE_P(Media, RecoveryTest,
                         testing::Values(RecoveryCase{"with_rfi", plus(kH264, {"--video-caps", "0x7"}),
                                                      "Invalidate reference frame request sent", "rfi"},
                                         RecoveryCase{"without_rfi", plus(kH264, {"--video-caps", "0x1"}),
                                                      "IDR frame request sent", "idr"}),
                         [](const testing::TestParamInfo<RecoveryCase>& p) {
                             return std::string(p.param.name);
                         });

// The decoder answers one frame with DECODE_NEED_IDR: the client asks for an IDR and passes nothing but
// an IDR until it comes. (On a starved machine the decode-unit queue may overflow first and drop frame
// 50: the driver then answers the first frame after it.)
TEST(MediaVideoTest, DecoderAsksForIdr)
{
    MediaStream stream({"--video-frames", "300"}, plus(kH264, {"--need-idr-at", "50"}), 120000);
    ASSERT_TRUE(stream.runUntilVideoSent()) << stream.host().errors();
    const std::optional<std::string> refused = stream.driverLine("decoder-needs-idr ");
    ASSERT_TRUE(refused.has_value()) << stream.log();
    const int refusedFrame = std::stoi(*refused);
    EXPECT_TRUE(stream.logHas("Requesting IDR frame on behalf of DR")) << stream.log();
    EXPECT_TRUE(stream.logHas("IDR frame request sent"));
    std::vector<QJsonObject> recoveries = stream.host().events("video-recovery");
    ASSERT_FALSE(recoveries.empty());
    EXPECT_EQ(recoveries[0]["request"].toString().toStdString(), "idr");
    auto got = stream.gotVideo();
    auto it = std::find_if(got.begin(), got.end(),
                           [refusedFrame](const media::GotFrame& g) { return g.number > refusedFrame; });
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->type, FRAME_KIND_IDR);
    media::expectDeliveredFramesMatch(stream.sentVideo(), got);
}

// Datagrams from another address to the client's media ports never reach the stream: the media sockets
// are connected to the host.
TEST(MediaVideoTest, DatagramsFromElsewhereAreIgnored)
{
    MediaStream stream({"--video-frames", "360"}, plus(kH264, {"--video-caps", "0x1"}), 120000);
    ASSERT_TRUE(stream.start()) << stream.host().errors();
    ASSERT_TRUE(stream.driver().waitForLine("connection-started", 30000));
    QJsonObject videoPing = stream.host().waitForEvent(
        [](const QJsonObject& e) { return e["event"] == "media-ping" && e["stream"] == "video"; }, 10000);
    QJsonObject audioPing = stream.host().waitForEvent(
        [](const QJsonObject& e) { return e["event"] == "media-ping" && e["stream"] == "audio"; }, 10000);
    ASSERT_FALSE(videoPing.isEmpty());
    ASSERT_FALSE(audioPing.isEmpty());

    int spoofer = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(bind(spoofer, (struct sockaddr*)&from, sizeof(from)), 0);
    std::vector<uint8_t> junk(1200);
    for (size_t i = 0; i < junk.size(); i++) {
        junk[i] = (uint8_t)(i * 31 + 7);
    }
    junk[0] = 0x90;
    for (const QJsonObject& ping : {videoPing, audioPing}) {
        std::string source = ping["source"].toString().toStdString();
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        to.sin_port = htons((uint16_t)std::stoi(source.substr(source.rfind(':') + 1)));
        for (int i = 0; i < 300; i++) {
            junk[1] = (uint8_t)(i % 2 == 0 ? 97 : 127);
            sendto(spoofer, junk.data(), i % 3 == 0 ? 200 : junk.size(), 0, (struct sockaddr*)&to,
                   sizeof(to));
        }
    }
    close(spoofer);
    stream.host().waitForEvent([](const QJsonObject& e) { return e["event"] == "video-sender-done"; }, 60000);
    stream.waitForVideoToSettle();
    stream.driver().write("stop");
    stream.finish();
    auto got = stream.gotVideo();
    EXPECT_EQ(got.size(), 360u);
    EXPECT_EQ(media::expectDeliveredFramesMatch(stream.sentVideo(), got), got.size());
    media::AudioComparison audio = media::compareAudio(stream.sentAudio(), stream.gotAudio());
    EXPECT_EQ(audio.mismatches, 0u) << audio;
    if (audio.gaps > 0) {
        EXPECT_TRUE(stream.logHas("Network dropped audio data")) << audio;
    }
}

// One unencrypted datagram carrying frame 20000 and sequence 30000, as anyone who can put the host's
// address on a datagram can send: 12 bytes RTP, the 16-byte video header (a whole one-packet frame),
// 4 bytes of payload.
const char* kForgedVideo = "80007530000000000000000000000000204e0000070010004001400000000001";

struct ForgedCase
{
    const char* name;
    bool fromHostSocket; // sent by the host's own media socket, else from another port of its address
};

class ForgedDatagramTest : public testing::TestWithParam<ForgedCase>
{
};

// A forged datagram far ahead of the stream, once in the middle of it, costs no frames: the client
// neither jumps to it nor waits for the stream to catch up with it.
TEST_P(ForgedDatagramTest, FarJumpDoesNotFreezeVideo)
{
    const ForgedCase& c = GetParam();
    const int forgedAfter = 120; // frames are numbered from 1 at 120 a second
    std::vector<std::string> host = {"--profile", "gfe", "--video-frames", "480"};
    if (c.fromHostSocket) {
        host = plus(host, {"--video-impair", std::string("forge=f") + std::to_string(forgedAfter) + ".d0@" +
                                                 kForgedVideo});
    }
    MediaStream stream(host, kH264, 120000);
    ASSERT_TRUE(stream.start()) << stream.host().errors();
    if (!c.fromHostSocket) {
        QJsonObject ping = stream.host().waitForEvent(
            [](const QJsonObject& e) { return e["event"] == "media-ping" && e["stream"] == "video"; }, 30000);
        ASSERT_FALSE(ping.isEmpty());
        ASSERT_FALSE(stream.host()
                         .waitForEvent([](const QJsonObject& e) { return e["event"] == "media-start"; }, 30000)
                         .isEmpty());
        // Well inside the stream's 4 s; when exactly does not matter.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        int spoofer = socket(AF_INET, SOCK_DGRAM, 0);
        std::string source = ping["source"].toString().toStdString();
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        to.sin_port = htons((uint16_t)std::stoi(source.substr(source.rfind(':') + 1)));
        QByteArray forged = QByteArray::fromHex(kForgedVideo);
        sendto(spoofer, forged.constData(), (size_t)forged.size(), 0, (struct sockaddr*)&to, sizeof(to));
        close(spoofer);
    }
    stream.host().waitForEvent([](const QJsonObject& e) { return e["event"] == "video-sender-done"; }, 60000);
    stream.waitForVideoToSettle();
    stream.driver().write("stop");
    stream.finish();

    auto got = stream.gotVideo();
    ASSERT_FALSE(got.empty()) << stream.log();
    size_t after = (size_t)std::count_if(got.begin(), got.end(),
                                         [&](const media::GotFrame& g) { return g.number > forgedAfter + 240; });
    std::cout << c.name << ": " << got.size() << " frames delivered, " << after << " of the last 120\n";
    EXPECT_EQ(got.back().number, 480) << stream.log();
    if (!decoderStalled(stream)) {
        EXPECT_EQ(after, 120u) << stream.log();
    }
    media::expectDeliveredFramesMatch(stream.sentVideo(), got);
}

INSTANTIATE_TEST_SUITE_P(Media, ForgedDatagramTest,
                         testing::Values(ForgedCase{"from_host_socket", true}, ForgedCase{"from_other_port", false}),
                         [](const testing::TestParamInfo<ForgedCase>& param) { return param.param.name; });

} // namespace
