// The audio stream end to end against the simulated host's media sender: every layout arrives in
// order after the resync, single losses per FEC block are rebuilt, encryption works across the IV's
// 32-bit wrap.

#include "MediaStreamHarness.h"

using media::MediaStream;

namespace {

struct AudioCase
{
    const char* name;
    std::vector<std::string> driver;
    std::string keyId;
    // Index (among the packets sent) of the first packet played: the resync drops 500 ms of data
    // packets, and the first packet after it (the block's parity) only says where the next block
    // starts. A pause of 100 ms in the host's sending ends the resync early, so this is an upper bound.
    long firstPlayed;
};

class AudioTest : public testing::TestWithParam<AudioCase>
{
};

TEST_P(AudioTest, ArrivesInOrderWithSingleLossesRebuilt)
{
    const AudioCase& c = GetParam();
    // After the resync, one packet of each of these blocks is lost (data or parity).
    MediaStream stream(
        {"--video", "none", "--audio-impair", "drop=a40.d1+a41.d0+a42.d3+a43.p1+a60.d2+a61.d1"}, c.driver,
        4000);
    stream.keyId = c.keyId;
    ASSERT_TRUE(stream.run()) << stream.host().errors();
    media::AudioComparison audio = media::compareAudio(stream.sentAudio(), stream.gotAudio());
    EXPECT_GT(audio.received, 200u) << stream.log();
    EXPECT_GT(audio.firstSentIndex, 0) << stream.log();
    EXPECT_LE(audio.firstSentIndex, c.firstPlayed) << stream.log();
    EXPECT_EQ(audio.lost, 0u) << audio;
    EXPECT_EQ(audio.mismatches, 0u) << audio;
    // A renderer thread starved by a busy machine lets the decode queue fill; the client then flushes
    // it, as it should, and says so. Those flushed packets are the only gaps allowed.
    if (!stream.logHas("Audio packet queue overflow")) {
        EXPECT_EQ(audio.gaps, 0u) << audio;
        EXPECT_FALSE(stream.logHas("Network dropped audio data"));
    }
    EXPECT_TRUE(stream.logHas("Initial audio resync period: 500 milliseconds")) << stream.log();
    EXPECT_EQ(stream.host().events("media-drop").size(), 6u) << "the losses did not happen";
}

INSTANTIATE_TEST_SUITE_P(
    Media, AudioTest,
    testing::Values(
        AudioCase{"stereo", {"--audio", "stereo"}, "0x1234", 100},
        AudioCase{"surround_5_1", {"--audio", "5.1"}, "0x1234", 100},
        AudioCase{"surround_7_1_encrypted_iv_wraps", {"--audio", "7.1", "--encrypt", "1"}, "0xFFFFFF00", 100},
        AudioCase{
            "stereo_10ms_packets_direct_submit", {"--audio", "stereo", "--audio-caps", "0x9"}, "7", 52}),
    [](const testing::TestParamInfo<AudioCase>& p) { return std::string(p.param.name); });

// Two losses in one block (with one parity packet left) cannot be rebuilt: the renderer gets two empty
// entries in their places and the stream goes on in order.
TEST(MediaAudioTest, BlockBeyondParityLeavesHoles)
{
    MediaStream stream({"--video", "none", "--audio-impair", "drop=a50.d0+a50.d1+a50.p0"}, {}, 4000);
    ASSERT_TRUE(stream.run()) << stream.host().errors();
    media::AudioComparison audio = media::compareAudio(stream.sentAudio(), stream.gotAudio());
    EXPECT_TRUE(stream.logHas("Unable to recover audio data block")) << stream.log();
    if (stream.logHas("Audio packet queue overflow")) {
        // A flush of the decode queue (a starved renderer thread) may have taken the holes with it.
        EXPECT_LE(audio.lost, 2u) << audio;
        EXPECT_EQ(audio.mismatches, audio.lost) << audio;
    } else {
        EXPECT_EQ(audio.lost, 2u) << audio;
        EXPECT_EQ(audio.mismatches, 2u) << audio;
    }
}

} // namespace
