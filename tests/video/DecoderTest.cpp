// The real decoder fed frame units the way the protocol core hands them out, with a renderer that
// records what reaches it.

#include "VideoFixtures.h"

#include <ElementaryStream.h>
#include <ReplayContext.h>
#include <ReplayRunner.h>
#include <streaming/video/FFmpegVideoDecoder.h>
#include <streaming/video/ffmpeg-renderers/IFFmpegRenderer.h>

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

struct DrawnFrame
{
    int number; // the frame unit the decoder matched the picture to
    int luma;   // top-left luma sample
    int width;
    int height;
};

class ScriptedContext;

class RecordingRenderer : public IFFmpegRenderer
{
public:
    explicit RecordingRenderer(ScriptedContext* context) : IFFmpegRenderer(RT_UNKNOWN), m_Context(context) {}
    bool setupRenderer(const DECODER_PARAMETERS&) override { return true; }
    bool configureCodecContext(AVCodecContext*, AVDictionary**) override { return true; }
    bool acceptsPixelFormat(int, AVPixelFormat format) override
    {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
        return desc != nullptr && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL);
    }
    void drawFrame(AVFrame* frame) override;

private:
    ScriptedContext* m_Context;
};

// Hands out a fixed list of frame units, one at a time: the next goes out once the previous one was
// presented, or after a short wait for frames the decoder holds back or refuses.
class ScriptedContext : public VideoPipelineContext
{
public:
    struct Item
    {
        ReplayFrame frame;
        int number;
    };

    explicit ScriptedContext(std::vector<Item> items) : m_Items(std::move(items)) {}

    bool waitForNextVideoFrame(PFRAME_UNIT* frame) override { return next(frame, true); }
    bool pollNextVideoFrame(PFRAME_UNIT* frame) override { return next(frame, false); }
    void completeVideoFrame(PFRAME_UNIT frame, int result) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Results.push_back(result);
        }
        ReplayContext::freeFrameUnit(frame);
        m_Changed.notify_all();
    }
    void wakeVideoFrameWaiter() override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Woken = true;
        m_Changed.notify_all();
    }
    void requestIdrFrame() override {}
    bool hostHdrModeEnabled() override { return false; }
    bool hostHdrMetadata(HDR_METADATA*) override { return false; }
    bool controlRoundTripTime(uint32_t*, uint32_t*) override { return false; }
    IFFmpegRenderer* createSoftwareRenderer() override { return new RecordingRenderer(this); }
    void frameDecoded(const FRAME_UNIT& frame, uint64_t) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_DecodedNumbers.push_back(frame.frameNumber);
    }

    // The next unit goes out once the pacer is done with the last picture: a unit handed out from
    // inside the draw could reach the pacer's queue while it still decides what to keep.
    void framePresented(uint64_t, uint64_t) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Presented++;
        m_Changed.notify_all();
    }

    void drawn(const DrawnFrame& frame)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Drawn.push_back(frame);
        m_Changed.notify_all();
    }

    // Waits until every item was handed out and completed, and nothing was drawn for a while.
    void waitUntilDone()
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Changed.wait(lock, [this] { return m_Results.size() >= m_Items.size(); });
        for (;;) {
            const size_t drawn = m_Drawn.size();
            const auto quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            m_Changed.wait_until(lock, quietUntil, [&] { return m_Drawn.size() != drawn; });
            if (m_Drawn.size() == drawn) {
                return;
            }
        }
    }

    std::vector<int> results()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Results;
    }
    std::vector<DrawnFrame> drawnFrames()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Drawn;
    }
    std::vector<int> decodedNumbers()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_DecodedNumbers;
    }

private:
    bool next(PFRAME_UNIT* frame, bool wait)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        for (;;) {
            if (m_Woken) {
                m_Woken = false;
                return false;
            }
            const auto now = std::chrono::steady_clock::now();
            if (m_Next < m_Items.size() && (m_Presented > m_PresentedAtDelivery ||
                                            now - m_LastDelivery > std::chrono::milliseconds(60))) {
                const Item& item = m_Items[m_Next++];
                *frame = ReplayContext::makeFrameUnit(item.frame, item.number);
                m_PresentedAtDelivery = m_Presented;
                m_LastDelivery = now;
                return true;
            }
            if (!wait) {
                return false;
            }
            m_Changed.wait_for(lock, std::chrono::milliseconds(10));
        }
    }

    std::vector<Item> m_Items;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    size_t m_Next = 0;
    bool m_Woken = false;
    size_t m_Presented = 0;
    size_t m_PresentedAtDelivery = 0;
    std::chrono::steady_clock::time_point m_LastDelivery{};
    std::vector<int> m_Results;
    std::vector<int> m_DecodedNumbers;
    std::vector<DrawnFrame> m_Drawn;
};

void RecordingRenderer::drawFrame(AVFrame* frame)
{
    m_Context->drawn({static_cast<int>(frame->pts / 1500), frame->data[0][0], frame->width, frame->height});
}

class DecoderTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0); }
    void TearDown() override { SDL_Quit(); }

    static std::vector<ReplayFrame> makeStream(const std::string& name, const std::string& ffmpegArguments)
    {
        const std::string path = VideoFixtures::tempPath(name);
        EXPECT_TRUE(VideoFixtures::ffmpeg(ffmpegArguments + " -f h264 " + path));
        const std::vector<uint8_t> bytes = VideoFixtures::readFile(path);
        ElementaryStream stream;
        EXPECT_TRUE(stream.parse(ElementaryStream::CODEC_H264, bytes.data(), bytes.size()));
        return stream.frames();
    }

    static DECODER_PARAMETERS params(VideoPipelineContext* context, int width, int height)
    {
        DECODER_PARAMETERS p;
        p.videoFormat = VFMT_H264;
        p.width = width;
        p.height = height;
        p.frameRate = 30;
        p.context = context;
        return p;
    }

    // Plays the items through a fresh decoder; returns its totals.
    static PipelineStats play(ScriptedContext& context, int width, int height)
    {
        FFmpegVideoDecoder decoder(false);
        EXPECT_TRUE(decoder.initializeDecoder(params(&context, width, height)));
        context.waitUntilDone();
        return decoder.globalStats();
    }
};

const char* kSmallStream =
    "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 120 -c:v libx264 -preset ultrafast "
    "-tune zerolatency -bf 0 -g 1000";

} // namespace

TEST_F(DecoderTest, RefusesPredictedFramesUntilAnIdrFrameArrives)
{
    const std::vector<ReplayFrame> frames = makeStream("small.h264", kSmallStream);
    ASSERT_EQ(frames[0].frameType, FRAME_KIND_IDR);
    ASSERT_EQ(frames[1].frameType, FRAME_KIND_P);

    ScriptedContext context({{frames[1], 1}, {frames[2], 2}, {frames[0], 3}, {frames[1], 4}, {frames[2], 5}});
    play(context, 320, 240);
    EXPECT_EQ(context.results(),
              (std::vector<int>{DECODE_NEED_IDR, DECODE_NEED_IDR, DECODE_OK, DECODE_OK, DECODE_OK}));
    EXPECT_EQ(context.drawnFrames().size(), 3u);
}

TEST_F(DecoderTest, CountsFramesLostOnTheNetworkAndSurvivesNumbersGoingBackwards)
{
    const std::vector<ReplayFrame> frames = makeStream("small.h264", kSmallStream);
    std::vector<ScriptedContext::Item> items;
    for (int i = 0; i < 100; i++) {
        items.push_back({frames[static_cast<size_t>(i)], i + 1});
    }
    items.push_back({frames[100], 104}); // 101, 102 and 103 never arrived
    items.push_back({frames[101], 50});  // the host's encoder restarted its numbering
    items.push_back({frames[102], 51});

    ScriptedContext context(items);
    const PipelineStats stats = play(context, 320, 240);
    EXPECT_EQ(stats.framesLostInNetwork, 3u);
    EXPECT_EQ(stats.framesIn, 103u);
    EXPECT_EQ(stats.framesExpected, 106u);
    EXPECT_EQ(stats.framesDecoded, 103u);
}

// With B-frames the decoder swallows packets and returns pictures out of order; each picture must
// still be matched to its own frame unit (its decode time, its timestamp), not to the oldest one.
TEST_F(DecoderTest, MatchesPicturesToTheirFrameUnitsWhenTheDecoderReorders)
{
    const std::string mp4 = VideoFixtures::tempPath("gray.mp4");
    const std::string annexB = VideoFixtures::tempPath("gray.h264");
    // Each picture's luma tells its display index; the container keeps each packet's display index.
    ASSERT_TRUE(VideoFixtures::ffmpeg("-f lavfi -i color=black:s=64x64:r=30,geq=lum='16+N*4':cb=128:cr=128 "
                                      "-frames:v 48 -c:v libx264 -preset medium -x264-params "
                                      "bframes=2:b-adapt=0:scenecut=0:keyint=48 -pix_fmt yuv420p "
                                      "-video_track_timescale 30 " +
                                      mp4));
    ASSERT_TRUE(VideoFixtures::ffmpeg("-i " + mp4 + " -c copy -bsf:v h264_mp4toannexb -f h264 " + annexB));
    std::istringstream ptsText(
        VideoFixtures::capture("ffprobe -v error -show_entries packet=pts -of csv=p=0 " + mp4));
    std::vector<int> displayIndexOfPacket;
    for (int pts; ptsText >> pts;) {
        displayIndexOfPacket.push_back(pts);
    }

    const std::vector<uint8_t> bytes = VideoFixtures::readFile(annexB);
    ElementaryStream stream;
    ASSERT_TRUE(stream.parse(ElementaryStream::CODEC_H264, bytes.data(), bytes.size()));
    ASSERT_EQ(stream.frames().size(), displayIndexOfPacket.size());

    std::vector<ScriptedContext::Item> items;
    for (size_t i = 0; i < stream.frames().size(); i++) {
        items.push_back({stream.frames()[i], static_cast<int>(i) + 1});
    }
    ScriptedContext context(items);
    play(context, 64, 64);

    const std::vector<DrawnFrame> drawn = context.drawnFrames();
    ASSERT_GT(drawn.size(), 40u);
    bool reordered = false;
    for (size_t i = 0; i < drawn.size(); i++) {
        const int packet = drawn[i].number - 1;
        ASSERT_GE(packet, 0);
        ASSERT_LT(packet, static_cast<int>(displayIndexOfPacket.size()));
        const int displayIndex = (drawn[i].luma - 16 + 2) / 4;
        EXPECT_EQ(displayIndexOfPacket[static_cast<size_t>(packet)], displayIndex) << "picture " << i;
        reordered = reordered || (i > 0 && drawn[i].number < drawn[i - 1].number);
    }
    EXPECT_TRUE(reordered);

    // Decode times went to the same frame units.
    std::vector<int> drawnNumbers;
    for (const DrawnFrame& frame : drawn) {
        drawnNumbers.push_back(frame.number);
    }
    EXPECT_EQ(context.decodedNumbers(), drawnNumbers);
}

// Parameter sets may come in any frame and several at once; the rewritten SPSs can be longer than
// the originals, so the packet must be sized for what is written, not for a fixed reserve.
TEST_F(DecoderTest, DecodesSeveralRewrittenSpsInAPredictedFrame)
{
    const std::vector<ReplayFrame> frames = makeStream("small.h264", kSmallStream);
    ReplayFrame withParameterSets = frames[1];
    const ReplayBuffer sps = frames[0].buffers[0];
    const ReplayBuffer pps = frames[0].buffers[1];
    ASSERT_EQ(sps.kind, NAL_SPS);
    ASSERT_EQ(pps.kind, NAL_PPS);
    withParameterSets.buffers.insert(withParameterSets.buffers.begin(), {sps, sps, sps, pps});

    ScriptedContext context({{frames[0], 1}, {withParameterSets, 2}, {frames[2], 3}});
    play(context, 320, 240);
    EXPECT_EQ(context.results(), (std::vector<int>{DECODE_OK, DECODE_OK, DECODE_OK}));
    EXPECT_EQ(context.drawnFrames().size(), 3u);
}

TEST_F(DecoderTest, CapabilitiesFollowTheDecoderAndTheOverride)
{
    const int slices = std::min(SDL_GetCPUCount(), 4);
    struct Case
    {
        const char* override;
        int expected;
    };
    const Case cases[] = {
        {nullptr, (slices << 24) | CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1 | CAPABILITY_PULL_RENDERER},
        {"0", CAPABILITY_PULL_RENDERER},
        {"0x2", CAPABILITY_RFI_H264 | CAPABILITY_PULL_RENDERER},
    };
    for (const Case& c : cases) {
        if (c.override != nullptr) {
            setenv("DECODER_CAPS", c.override, 1);
        } else {
            unsetenv("DECODER_CAPS");
        }
        ScriptedContext context({});
        FFmpegVideoDecoder decoder(true);
        DECODER_PARAMETERS p = params(&context, 1280, 720);
        p.testOnly = true;
        ASSERT_TRUE(decoder.initializeDecoder(p));
        EXPECT_FALSE(decoder.usesHardwareDecoding());
        EXPECT_EQ(decoder.capabilityBits(), c.expected) << (c.override ? c.override : "unset");
    }
    unsetenv("DECODER_CAPS");
}

// Encoders pad pictures to whole macroblocks: up to 63 extra rows or columns are cropped away, more
// means the picture really is larger and is left alone.
TEST_F(DecoderTest, CropsEncoderPaddingButNotLargerPictures)
{
    const std::string path = VideoFixtures::tempPath("crop.h264");
    ASSERT_TRUE(VideoFixtures::ffmpeg(std::string(kSmallStream) + " -frames:v 10 -f h264 " + path));
    struct Case
    {
        int declaredHeight;
        int shownHeight;
    };
    const Case cases[] = {{240, 240}, {232, 232}, {160, 240}};
    for (const Case& c : cases) {
        ReplayRunner::Options options;
        options.videoPath = path;
        options.width = 320;
        options.height = c.declaredHeight;
        options.videoFormat = VFMT_H264;
        options.replay.capture = true;
        options.replay.lockstep = true;
        ReplayRunner::Results results;
        ASSERT_EQ(ReplayRunner().run(options, results), 0);
        ASSERT_EQ(results.replay.captures.size(), 10u);
        const int size = 320 * c.shownHeight * 3 / 2;
        EXPECT_EQ(results.replay.captures[0].substr(0, results.replay.captures[0].find(',')),
                  std::to_string(size))
            << "declared height " << c.declaredHeight;
    }
    SDL_Init(SDL_INIT_EVENTS);
}

// Twenty failures in a row ask for one rebuild; the rebuilt decoder takes the next IDR frame.
TEST_F(DecoderTest, PersistentFailuresRebuildTheDecoderOnceAndTheStreamRecovers)
{
    const std::string path = VideoFixtures::tempPath("recover.h264");
    ASSERT_TRUE(VideoFixtures::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=60 -frames:v 240 -c:v libx264 "
                                      "-preset ultrafast -tune zerolatency -bf 0 -g 60 -f h264 " +
                                      path));

    static std::atomic<int> resetLogs{0};
    resetLogs = 0;
    SDL_LogOutputFunction previous;
    void* previousData;
    SDL_LogGetOutputFunction(&previous, &previousData);
    SDL_LogSetOutputFunction(
        [](void*, int, SDL_LogPriority, const char* message) {
            if (strcmp(message, "Resetting decoder due to consistent failure") == 0) {
                resetLogs++;
            }
        },
        nullptr);

    ReplayRunner::Options options;
    options.videoPath = path;
    options.width = 320;
    options.height = 240;
    options.videoFormat = VFMT_H264;
    options.replay.capture = true;
    options.replay.lockstep = true;
    options.replay.corruptStart = 70;
    options.replay.corruptCount = 25;
    ReplayRunner::Results results;
    const int status = ReplayRunner().run(options, results);
    SDL_LogSetOutputFunction(previous, previousData);
    SDL_Init(SDL_INIT_EVENTS);

    ASSERT_EQ(status, 0);
    EXPECT_EQ(results.decoderResets, 1);
    EXPECT_EQ(resetLogs.load(), 1);
    EXPECT_EQ(results.replay.corrupted, 25);
    // The rebuilt decoder shows the stream again from the IDR frame after the damage (frame 120 on).
    EXPECT_EQ(results.framesDecoded, 120u);
}

// A stream of one frame per second: the pacer's history of half a second must still hold a frame.
TEST_F(DecoderTest, AOneFramePerSecondStreamIsDrawnFrameByFrame)
{
    const std::string path = VideoFixtures::tempPath("slow.h264");
    ASSERT_TRUE(VideoFixtures::ffmpeg(std::string(kSmallStream) + " -frames:v 8 -f h264 " + path));
    ReplayRunner::Options options;
    options.videoPath = path;
    options.width = 320;
    options.height = 240;
    options.fps = 1;
    options.videoFormat = VFMT_H264;
    options.replay.capture = true;
    options.replay.lockstep = true;
    ReplayRunner::Results results;
    ASSERT_EQ(ReplayRunner().run(options, results), 0);
    EXPECT_EQ(results.framesDrawn, 8u);
    SDL_Init(SDL_INIT_EVENTS);
}

// A decoder named by H264_DECODER_HINT is tried first; a name FFmpeg does not know is reported and
// the usual selection goes on.
TEST_F(DecoderTest, DecoderHintsComeFirstAndFallBackWhenUnknown)
{
    static std::vector<std::string> lines;
    lines.clear();
    SDL_LogOutputFunction previous;
    void* previousData;
    SDL_LogGetOutputFunction(&previous, &previousData);
    SDL_LogSetOutputFunction(
        [](void*, int, SDL_LogPriority, const char* message) { lines.push_back(message); }, nullptr);

    struct Case
    {
        const char* hint;
        const char* expectedLine;
    };
    const Case cases[] = {
        {"h264", "Using custom H.264 decoder (H264_DECODER_HINT): h264"},
        {"no-such-decoder", "Custom H.264 decoder (H264_DECODER_HINT) failed to load: no-such-decoder"},
    };
    for (const Case& c : cases) {
        lines.clear();
        setenv("H264_DECODER_HINT", c.hint, 1);
        ScriptedContext context({});
        FFmpegVideoDecoder decoder(true);
        DECODER_PARAMETERS p = params(&context, 1280, 720);
        p.testOnly = true;
        EXPECT_TRUE(decoder.initializeDecoder(p)) << c.hint;
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.expectedLine), lines.end()) << c.hint;
    }
    unsetenv("H264_DECODER_HINT");
    SDL_LogSetOutputFunction(previous, previousData);
}

// The built-in test frame of every format gets through the test decode with the software decoders,
// including those that hold a picture back until more input or the end of the stream (HEVC's output
// order, dav1d's threads); a decoder kept after its test takes the stream's frames from the start.
TEST_F(DecoderTest, EveryFormatPassesItsTestDecode)
{
    const int formats[] = {VFMT_H264,     VFMT_H264_444,       VFMT_HEVC, VFMT_HEVC_10BIT,
                           VFMT_HEVC_444, VFMT_HEVC_444_10BIT, VFMT_AV1,  VFMT_AV1_10BIT,
                           VFMT_AV1_444,  VFMT_AV1_444_10BIT};
    for (const int format : formats) {
        for (const bool testOnly : {true, false}) {
            ScriptedContext context({});
            FFmpegVideoDecoder decoder(testOnly);
            DECODER_PARAMETERS p = params(&context, 1280, 720);
            p.videoFormat = format;
            p.testOnly = testOnly;
            EXPECT_TRUE(decoder.initializeDecoder(p))
                << std::hex << "format 0x" << format << " test only " << testOnly;
        }
    }

    // Kept after the test (which drained the HEVC decoder): the stream's own frames are drawn.
    const std::string path = VideoFixtures::tempPath("hevc-after-test.hevc");
    ASSERT_TRUE(
        VideoFixtures::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 5 -c:v libx265 -preset "
                              "ultrafast -x265-params bframes=0:log-level=error -f hevc " +
                              path));
    const std::vector<uint8_t> bytes = VideoFixtures::readFile(path);
    ElementaryStream stream;
    ASSERT_TRUE(stream.parse(ElementaryStream::CODEC_HEVC, bytes.data(), bytes.size()));
    std::vector<ScriptedContext::Item> items;
    for (size_t i = 0; i < stream.frames().size(); i++) {
        items.push_back({stream.frames()[i], static_cast<int>(i) + 1});
    }
    ScriptedContext context(items);
    FFmpegVideoDecoder decoder(false);
    DECODER_PARAMETERS p = params(&context, 320, 240);
    p.videoFormat = VFMT_HEVC;
    ASSERT_TRUE(decoder.initializeDecoder(p));
    context.waitUntilDone();
    EXPECT_EQ(context.drawnFrames().size(), 5u);
}

// In lockstep the next frame goes out once the previous one is done, and a frame the pacer dropped is
// done: before, the replay waited the long patience for its draw after every later frame too (a loaded
// machine made a 30-frame capture take minutes).
TEST_F(DecoderTest, LockstepReplayGoesOnAfterAFrameThePacerDropped)
{
    const ReplayFrame frame{FRAME_KIND_IDR, {{NAL_PICTURE_DATA, {0x00, 0x00, 0x00, 0x01, 0x65}}}};
    const std::vector<ReplayFrame> frames{frame, frame, frame};
    ReplayContext::Options options;
    options.lockstep = true;
    ReplayContext context(frames, ElementaryStream::CODEC_H264, options);
    context.start();

    PFRAME_UNIT unit = nullptr;
    ASSERT_TRUE(context.pollNextVideoFrame(&unit));
    context.frameDecoded(*unit, 1000);
    context.completeVideoFrame(unit, DECODE_OK);
    // Decoded, neither drawn nor dropped yet: the next frame waits.
    EXPECT_FALSE(context.pollNextVideoFrame(&unit));
    context.framesDropped(monotonicMicroseconds(), 1);
    ASSERT_TRUE(context.pollNextVideoFrame(&unit));
    EXPECT_EQ(unit->frameNumber, 2);
    context.completeVideoFrame(unit, DECODE_OK);
}
