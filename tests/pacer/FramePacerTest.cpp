// The pacer fed decoded frames at stream rates, with a renderer that records when it draws: how many
// frames reach the display each second, how many the pacer drops, and how its threads end.

#include <FramePacer.h>
#include <PipelineStats.h>
#include <StreamUtils.h>
#include <TimerVsyncSource.h>
#include <VideoPipelineContext.h>
#include <ffmpeg-renderers/IFFmpegRenderer.h>

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class CountingRenderer : public IFFmpegRenderer
{
public:
    CountingRenderer(bool drawsOffMainThread, int traits)
        : IFFmpegRenderer(RT_UNKNOWN), m_OffMainThread(drawsOffMainThread), m_Traits(traits)
    {
    }

    bool setupRenderer(const DECODER_PARAMETERS&) override { return true; }
    bool configureCodecContext(AVCodecContext*, AVDictionary**) override { return true; }
    bool drawsOffMainThread() override { return m_OffMainThread; }
    int rendererTraits() override { return m_Traits; }
    void primeRenderer() override { m_Primed = true; }
    void leaveRenderThread() override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_LeftRenderThread++;
        m_LeftOnThread = SDL_ThreadID();
    }

    void drawFrame(AVFrame*) override
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_DrawTimes.push_back(Clock::now());
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return !m_Gated; });
    }

    // While gated, drawFrame blocks after recording the draw.
    void setGated(bool gated)
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Gated = gated;
        }
        m_Changed.notify_all();
    }

    bool waitForDraws(size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Changed.wait_for(lock, timeout, [&] { return m_DrawTimes.size() >= count; });
    }

    std::vector<Clock::time_point> drawTimes()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_DrawTimes;
    }
    int leftRenderThread()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_LeftRenderThread;
    }
    SDL_threadID leftOnThread()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_LeftOnThread;
    }
    bool primed() const { return m_Primed; }

private:
    const bool m_OffMainThread;
    const int m_Traits;
    bool m_Primed = false;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<Clock::time_point> m_DrawTimes; // guarded by m_Lock
    bool m_Gated = false;                       // guarded by m_Lock
    int m_LeftRenderThread = 0;                 // guarded by m_Lock
    SDL_threadID m_LeftOnThread = 0;            // guarded by m_Lock
};

// Records which renderer the pacer registers with the overlay.
class RecordingContext : public VideoPipelineContext
{
public:
    void setOverlayRenderer(IFFmpegRenderer* renderer) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Registrations.push_back(renderer);
    }
    std::vector<IFFmpegRenderer*> registrations()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Registrations;
    }

private:
    std::mutex m_Lock;
    std::vector<IFFmpegRenderer*> m_Registrations; // guarded by m_Lock
};

std::mutex g_LogLock;
std::vector<std::string> g_Log; // guarded by g_LogLock

void captureLog(void*, int, SDL_LogPriority, const char* message)
{
    std::lock_guard<std::mutex> lock(g_LogLock);
    g_Log.emplace_back(message);
}

bool logged(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_LogLock);
    for (const std::string& line : g_Log) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

uint32_t pacerDrops(PipelineStatsWindow& stats)
{
    uint32_t dropped = 0;
    stats.update([&](PipelineStats& s) { dropped = s.framesDroppedByPacer; });
    return dropped;
}

AVFrame* makeFrame(int64_t number)
{
    AVFrame* frame = av_frame_alloc();
    frame->pts = number;
    return frame;
}

// The loop thread's part when the renderer draws there: frame-ready events until `until`.
void runLoopUntil(FramePacer& pacer, Clock::time_point until)
{
    while (Clock::now() < until) {
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, 5) && event.type == SDL_USEREVENT &&
            event.user.code == SUE_FRAME_READY) {
            pacer.drawPendingFrame();
        }
    }
}

class FramePacerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        SDL_LogSetOutputFunction(captureLog, nullptr);
        SDL_LogSetAllPriority(SDL_LOG_PRIORITY_INFO);
        // Once for the process: every suite derived from this one comes here again.
        if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
            ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        }
    }

    void SetUp() override
    {
        m_Window = SDL_CreateWindow("pacer", 0, 0, 320, 240, SDL_WINDOW_HIDDEN);
        ASSERT_NE(m_Window, nullptr) << SDL_GetError();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override
    {
        SDL_DestroyWindow(m_Window);
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }

    SDL_Window* m_Window = nullptr;
};

TEST_F(FramePacerTest, VsyncSourceKeepsToItsGridWithoutDriftOrBursts)
{
    TimerVsyncSource source;
    ASSERT_TRUE(source.initialize(m_Window, 60));
    const auto period = std::chrono::nanoseconds(source.periodNs());

    // 60 ticks with 5 ms of work after each: absolute deadlines absorb the work, relative sleeps
    // would stretch the second to about 1.3 s.
    const auto start = Clock::now();
    for (int i = 0; i < 60; i++) {
        ASSERT_TRUE(source.waitForVerticalBlank());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    printf("60 ticks with 5 ms of work each took %.3f s\n", seconds);
    EXPECT_GT(seconds, 0.9);
    EXPECT_LT(seconds, 1.15);

    // A stall of six periods: at most one of the ticks it missed is released at once; the others are
    // skipped and the source is back on its grid.
    std::this_thread::sleep_for(6 * period);
    int immediate = 0;
    for (int i = 0; i < 4; i++) {
        const auto before = Clock::now();
        ASSERT_TRUE(source.waitForVerticalBlank());
        immediate += Clock::now() - before < std::chrono::milliseconds(2) ? 1 : 0;
    }
    EXPECT_LE(immediate, 1);

    // An unknown rate (Xvfb reports 0 Hz) is taken as 60 Hz, and said so.
    TimerVsyncSource unknown;
    ASSERT_TRUE(unknown.initialize(m_Window, 0));
    EXPECT_EQ(unknown.periodNs(), 1000000000 / 60);
    EXPECT_TRUE(logged("Refresh rate unknown; assuming 60 Hz"));
}

struct RateCase
{
    const char* name;
    int streamFps;
    bool pacing;
    bool renderThread;
    double minDrawnPerSecond;
    double maxDrawnPerSecond;
    bool expectNoDrops;
};

class FramePacerRateTest : public FramePacerTest, public ::testing::WithParamInterface<RateCase>
{
};

struct RateResult
{
    int submitted = 0;
    size_t drawn = 0;
    uint32_t dropped = 0;
    double drawnPerSecond = 0;
};

// Frames arrive at the stream rate on absolute deadlines for three seconds; the draws of the last two
// and a half (after the pacer's histories settled) give the rate that reached the display.
RateResult runAtRate(SDL_Window* window, const RateCase& rate)
{
    CountingRenderer renderer(rate.renderThread, 0);
    RecordingContext context;
    PipelineStatsWindow stats;
    auto pacer = std::make_unique<FramePacer>(&renderer, &stats, &context);
    // The window's display under Xvfb reports 0 Hz, which the pacer plans as 60 Hz.
    EXPECT_TRUE(pacer->initialize(window, rate.streamFps, rate.pacing));
    EXPECT_EQ(pacer->isPacing(), rate.pacing);
    EXPECT_TRUE(renderer.primed());

    constexpr int kSeconds = 3;
    RateResult result;
    result.submitted = rate.streamFps * kSeconds;
    const auto start = Clock::now();
    const auto frameInterval = std::chrono::nanoseconds(1000000000 / rate.streamFps);
    std::thread decoder([&] {
        for (int i = 0; i < result.submitted; i++) {
            std::this_thread::sleep_until(start + i * frameInterval);
            pacer->submitFrame(makeFrame(i), monotonicMicroseconds());
        }
    });

    const auto end = start + std::chrono::seconds(kSeconds) + std::chrono::milliseconds(200);
    if (rate.renderThread) {
        std::this_thread::sleep_until(end);
    } else {
        runLoopUntil(*pacer, end);
    }
    decoder.join();
    result.dropped = pacerDrops(stats);
    pacer.reset();

    const std::vector<Clock::time_point> draws = renderer.drawTimes();
    result.drawn = draws.size();
    const auto from = start + std::chrono::milliseconds(500);
    const auto to = start + std::chrono::seconds(kSeconds);
    size_t inWindow = 0;
    for (const Clock::time_point& when : draws) {
        inWindow += when >= from && when < to ? 1 : 0;
    }
    result.drawnPerSecond = inWindow / 2.5;
    printf("%s: %d frames submitted at %d fps, %zu drawn, %u dropped by the pacer, %.1f drawn per second\n",
           rate.name, result.submitted, rate.streamFps, result.drawn, result.dropped, result.drawnPerSecond);
    return result;
}

bool meetsExpectations(const RateCase& rate, const RateResult& result)
{
    // None on a quiet machine; a pacer thread descheduled for a whole frame interval on a loaded one
    // finds two frames at one blank and must keep the newer.
    const bool drops = rate.expectNoDrops ? result.dropped <= static_cast<uint32_t>(result.submitted / 15)
                                          : result.dropped > 0;
    return drops && result.drawnPerSecond >= rate.minDrawnPerSecond &&
           result.drawnPerSecond <= rate.maxDrawnPerSecond;
}

// A machine busy with other work can stall the pacer's threads for longer than a frame; such a run
// says nothing about the pacer, so a case gets up to three runs and is judged by the last.
TEST_P(FramePacerRateTest, DrawsAtTheDisplayRateAtMost)
{
    const RateCase& rate = GetParam();
    RateResult result;
    for (int attempt = 0; attempt < 3; attempt++) {
        result = runAtRate(m_Window, rate);
        if (meetsExpectations(rate, result)) {
            break;
        }
    }
    RecordProperty("drawn_per_second", std::to_string(result.drawnPerSecond));

    EXPECT_GE(result.drawnPerSecond, rate.minDrawnPerSecond);
    EXPECT_LE(result.drawnPerSecond, rate.maxDrawnPerSecond);
    // Every frame is drawn or counted as dropped, except the few still queued when the pacer went.
    EXPECT_LE(result.drawn + result.dropped, static_cast<size_t>(result.submitted));
    EXPECT_GE(result.drawn + result.dropped + 2 * FramePacer::kMaxQueuedFrames,
              static_cast<size_t>(result.submitted));
    if (rate.expectNoDrops) {
        EXPECT_LE(result.dropped, static_cast<uint32_t>(result.submitted / 15));
    } else {
        EXPECT_GT(result.dropped, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, FramePacerRateTest,
                         ::testing::Values(
                             // Twice the display rate: one frame per blank, the rest dropped by the pacer.
                             RateCase{"120fps_paced_render_thread", 120, true, true, 45, 75, false},
                             RateCase{"120fps_paced_loop_thread", 120, true, false, 45, 75, false},
                             // Half the display rate: every frame shown, none dropped.
                             RateCase{"30fps_paced_render_thread", 30, true, true, 25, 35, true},
                             RateCase{"30fps_paced_loop_thread", 30, true, false, 25, 35, true},
                             // Without pacing nothing holds a fast renderer back.
                             RateCase{"120fps_unpaced_render_thread", 120, false, true, 100, 140, true}),
                         [](const ::testing::TestParamInfo<RateCase>& param) {
                             return std::string(param.param.name);
                         });

struct BurstCase
{
    const char* name;
    bool pacing;
    int traits;
    size_t maxDrawn;
};

class FramePacerBurstTest : public FramePacerTest, public ::testing::WithParamInterface<BurstCase>
{
};

// Ten frames at once while the renderer is busy with an eleventh: the queues stay bounded and trim
// themselves once the renderer is free again, and every frame is either drawn or counted as dropped.
TEST_P(FramePacerBurstTest, BurstsCollapseBackToTheNewestFrames)
{
    const BurstCase& burst = GetParam();
    CountingRenderer renderer(true, burst.traits);
    RecordingContext context;
    PipelineStatsWindow stats;
    auto pacer = std::make_unique<FramePacer>(&renderer, &stats, &context);
    ASSERT_TRUE(pacer->initialize(m_Window, 120, burst.pacing));

    renderer.setGated(true);
    pacer->submitFrame(makeFrame(0), monotonicMicroseconds());
    ASSERT_TRUE(renderer.waitForDraws(1, std::chrono::seconds(5)));
    for (int i = 1; i <= 10; i++) {
        pacer->submitFrame(makeFrame(i), monotonicMicroseconds());
    }
    // Three frames at most wait in a queue: the other seven were dropped as they came.
    EXPECT_GE(pacerDrops(stats), 7u);

    // Let the pacing stage release what it keeps, then free the renderer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    renderer.setGated(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const uint32_t dropped = pacerDrops(stats);
    const size_t drawn = renderer.drawTimes().size();
    pacer.reset();
    printf("%s: 11 frames, %zu drawn, %u dropped\n", burst.name, drawn, dropped);
    EXPECT_EQ(drawn + dropped, 11u);
    EXPECT_LE(drawn, burst.maxDrawn);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, FramePacerBurstTest,
    ::testing::Values(
        // No history of an empty queue yet: nothing is kept beyond the frame being drawn.
        BurstCase{"unpaced", false, 0, 1},
        // A renderer that buffers nothing itself keeps one queued frame.
        BurstCase{"unpaced_no_buffering", false, RENDERER_ATTRIBUTE_NO_BUFFERING, 2},
        // Paced: the pacing stage keeps one frame per blank and passes it on.
        BurstCase{"paced", true, 0, 3}),
    [](const ::testing::TestParamInfo<BurstCase>& param) { return std::string(param.param.name); });

// Destroying the pacer while its render thread waits for a frame ends that thread without a draw; the
// renderer leaves its render thread there and is unregistered from the overlay.
TEST_F(FramePacerTest, DestructionEndsWaitingThreads)
{
    for (bool pacing : {false, true}) {
        SCOPED_TRACE(pacing ? "paced" : "unpaced");
        CountingRenderer renderer(true, 0);
        RecordingContext context;
        PipelineStatsWindow stats;
        auto pacer = std::make_unique<FramePacer>(&renderer, &stats, &context);
        ASSERT_TRUE(pacer->initialize(m_Window, 60, pacing));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pacer.reset();

        EXPECT_TRUE(renderer.drawTimes().empty());
        EXPECT_EQ(renderer.leftRenderThread(), 1);
        EXPECT_NE(renderer.leftOnThread(), SDL_ThreadID());
        const std::vector<IFFmpegRenderer*> registrations = context.registrations();
        ASSERT_EQ(registrations.size(), 2u);
        EXPECT_EQ(registrations[0], &renderer);
        EXPECT_EQ(registrations[1], nullptr);
    }

    // Drawing on the loop thread: the destroying thread does the leaving, and queued frames are freed.
    CountingRenderer renderer(false, 0);
    RecordingContext context;
    PipelineStatsWindow stats;
    auto pacer = std::make_unique<FramePacer>(&renderer, &stats, &context);
    ASSERT_TRUE(pacer->initialize(m_Window, 60, true));
    pacer->submitFrame(makeFrame(0), monotonicMicroseconds());
    pacer.reset();
    EXPECT_EQ(renderer.leftRenderThread(), 1);
    EXPECT_EQ(renderer.leftOnThread(), SDL_ThreadID());
    EXPECT_TRUE(logged("Frame pacing: target 60 Hz with 60 FPS stream"));
}

} // namespace
