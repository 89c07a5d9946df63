// The video stream's start-up time-outs, end to end: no video at all ends the stream with
// TERMINATED_NO_VIDEO_TRAFFIC 10 s after it started; video that never brings an IDR frame ends it with
// TERMINATED_NO_VIDEO_FRAME 10 s after the first packet.

#include "MediaStreamHarness.h"

#include <chrono>

using media::MediaStream;

namespace {

struct TimeoutCase
{
    const char* name;
    std::vector<std::string> host;
    int code;
    const char* logText;
};

class TimeoutTest : public testing::TestWithParam<TimeoutCase>
{
};

TEST_P(TimeoutTest, TerminatesAfterTenSeconds)
{
    const TimeoutCase& c = GetParam();
    MediaStream stream(c.host, {"--formats", "0x0001"}, 30000);
    ASSERT_TRUE(stream.start()) << stream.host().errors();
    ASSERT_TRUE(stream.driver().waitForLine("connection-started", 30000));
    auto started = std::chrono::steady_clock::now();
    std::string line;
    ASSERT_TRUE(stream.driver().waitForLine("terminated", 20000, &line));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(line, "terminated " + std::to_string(c.code));
    // Counted from the start of the video stream (or its first packet, which comes right after).
    EXPECT_GE(seconds, 9.0);
    EXPECT_LE(seconds, 12.0);
    EXPECT_EQ(stream.finish(), 3);
    EXPECT_TRUE(stream.logHas(c.logText)) << stream.log();
}

INSTANTIATE_TEST_SUITE_P(
    Media, TimeoutTest,
    testing::Values(TimeoutCase{"no_video",
                                {"--video", "none"},
                                TERMINATED_NO_VIDEO_TRAFFIC,
                                "Terminating connection due to lack of video traffic"},
                    TimeoutCase{"no_idr_frame",
                                {"--video-impair", "drop=idr", "--ignore-recovery"},
                                TERMINATED_NO_VIDEO_FRAME,
                                "Terminating connection due to lack of a successful video frame"}),
    [](const testing::TestParamInfo<TimeoutCase>& p) { return std::string(p.param.name); });

} // namespace
