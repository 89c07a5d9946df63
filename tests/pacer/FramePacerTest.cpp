// The pacer fed decoded frames at stream rates, with blanks released by the test and a renderer that
// records its draws: how many frames reach the display per blank, how many the pacer drops, and how
// its threads end. The real-time rates are measured by bench_frame_pacer.

#include <streaming/video/FramePacer.h>
#include <streaming/video/PipelineStats.h>
#include <streaming/video/StreamUtils.h>
#include <streaming/video/TimerVsyncSource.h>
#include <streaming/video/VideoPipelineContext.h>
#include <streaming/video/ffmpeg-renderers/IFFmpegRenderer.h>

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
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
    // The render thread comes here before each wait for a frame, after trimming its queue.
    void prepareNextFrame() override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Prepared++;
        m_Changed.notify_all();
    }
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

    // The render thread has drawn `count` frames, finished with them (its queue trimmed after the
    // last) and waits for the next.
    bool waitForRenderThreadIdle(size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Changed.wait_for(lock, timeout, [&] {
            return m_DrawTimes.size() >= count && m_Prepared == m_DrawTimes.size() + 1;
        });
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
    size_t m_Prepared = 0;                      // guarded by m_Lock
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
    void framePresented(uint64_t, uint64_t endToEndUs) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_EndToEnd.push_back(endToEndUs);
    }
    std::vector<uint64_t> endToEnd()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_EndToEnd;
    }

private:
    std::mutex m_Lock;
    std::vector<IFFmpegRenderer*> m_Registrations; // guarded by m_Lock
    std::vector<uint64_t> m_EndToEnd;              // guarded by m_Lock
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

// The clock-driven source on a clock the test moves: each wait ends on the source's grid of periods.
class SteppedClockVsyncSource : public TimerVsyncSource
{
public:
    int64_t now = 1000000000;
    std::vector<int64_t> wakes; // when each wait returned

protected:
    int64_t nowNs() override { return now; }
    bool sleepUntilNs(int64_t deadlineNs) override
    {
        now = std::max(now, deadlineNs);
        wakes.push_back(now);
        return true;
    }
};

TEST(PipelineStats, EndToEndPercentilesComeFromTheMergedHistogram)
{
    PipelineStats window;
    for (int i = 0; i < 98; i++) {
        window.addEndToEndLatency(1000);
    }
    window.addEndToEndLatency(30000);
    PipelineStats other;
    other.addEndToEndLatency(10000000); // beyond the last bucket
    PipelineStats total;
    total.add(window, 0, 0, 0);
    total.add(other, 0, 0, 0);
    EXPECT_EQ(total.endToEndSamples, 100u);
    EXPECT_EQ(total.endToEndPercentile(50), 1500u); // upper edge of the 1.0-1.5 ms bucket
    EXPECT_EQ(total.endToEndPercentile(99), 30500u);
    EXPECT_EQ(total.endToEndPercentile(100),
              PipelineStats::kLatencyBuckets * PipelineStats::kLatencyBucketUs);
    EXPECT_EQ(PipelineStats().endToEndPercentile(99), 0u);
    // Past the last bucket the overlay says only how long it was at least.
    PipelineStats slow;
    slow.addEndToEndLatency(5000);
    slow.addEndToEndLatency(10000000);
    EXPECT_NE(slow.format({}, 1023).find("p50/p99: 5.5/>99.5 ms"), std::string::npos)
        << slow.format({}, 1023);
    EXPECT_NE(
        total.format({}, 1023).find("End-to-end latency (first packet to present) p50/p99: 1.5/30.5 ms"),
        std::string::npos);
}

TEST_F(FramePacerTest, EndToEndLatencyRunsFromTheFirstPacketToThePresent)
{
    CountingRenderer renderer(true, 0);
    RecordingContext context;
    PipelineStatsWindow stats;
    {
        FramePacer pacer(&renderer, &stats, &context);
        ASSERT_TRUE(pacer.initialize(m_Window, 60, false));
        // Arrived 5 ms and 20 ms ago, and a frame whose arrival is unknown. The clock starts at its first
        // use: it must have run longer than the oldest arrival.
        while (monotonicMicroseconds() < 30000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const uint64_t arrivals[] = {5000, 0, 20000};
        for (size_t i = 0; i < 3; i++) {
            const uint64_t now = monotonicMicroseconds();
            pacer.submitFrame(makeFrame(static_cast<int64_t>(i)), now,
                              arrivals[i] != 0 ? now - arrivals[i] : 0);
            // Each frame waits until the last one is done with, trimming included: a frame queued
            // while the previous draw finishes may be dropped instead of drawn.
            ASSERT_TRUE(renderer.waitForRenderThreadIdle(i + 1, std::chrono::seconds(30)));
        }
    }
    const std::vector<uint64_t> seen = context.endToEnd();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_GE(seen[0], 5000u);
    EXPECT_EQ(seen[1], 0u);
    EXPECT_GE(seen[2], 20000u);
    stats.update([&](PipelineStats& s) {
        EXPECT_EQ(s.endToEndSamples, 2u);
        EXPECT_GE(s.endToEndPercentile(50), 5500u);
        EXPECT_GE(s.endToEndPercentile(99), 20500u);
    });
}

TEST_F(FramePacerTest, VsyncSourceKeepsToItsGridWithoutDriftOrBursts)
{
    SteppedClockVsyncSource source;
    ASSERT_TRUE(source.initialize(m_Window, 60));
    const int64_t period = source.periodNs();
    ASSERT_EQ(period, 1000000000 / 60);
    const int64_t origin = source.now;

    // 5 ms of work after each tick: absolute deadlines absorb it, so tick k still comes at k periods
    // (relative sleeps would drift by 5 ms a tick).
    for (int i = 1; i <= 60; i++) {
        ASSERT_TRUE(source.waitForVerticalBlank());
        EXPECT_EQ(source.wakes.back(), origin + i * period) << "tick " << i;
        source.now += 5000000;
    }

    // A stall of six and a half periods: the first wait after it returns at once (one late tick), the
    // ticks it missed are skipped, and the next ones are back on the grid.
    source.now += 6 * period + period / 2;
    const int64_t stallEnd = source.now;
    ASSERT_TRUE(source.waitForVerticalBlank());
    EXPECT_EQ(source.wakes.back(), stallEnd);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(source.waitForVerticalBlank());
        const int64_t wake = source.wakes.back();
        EXPECT_EQ((wake - origin) % period, 0) << "tick off the grid after the stall";
        EXPECT_GT(wake, stallEnd);
        EXPECT_LE(wake - stallEnd, (i + 1) * period);
    }

    // An unknown rate (Xvfb reports 0 Hz) is taken as 60 Hz, and said so.
    TimerVsyncSource unknown;
    ASSERT_TRUE(unknown.initialize(m_Window, 0));
    EXPECT_EQ(unknown.periodNs(), 1000000000 / 60);
    EXPECT_TRUE(logged("Refresh rate unknown; assuming 60 Hz"));
}

// Blanks released one at a time by the test. The gate outlives the pacer, which owns the source: it
// is opened for good before the pacer goes, so the pacer's vsync thread can see that it stops.
class TickGate
{
public:
    // Releases one blank and waits until the pacer has handled it and waits for the next.
    bool tick()
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Released++;
        m_Changed.notify_all();
        return m_Changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_Waits > m_Released; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Open = true;
        m_Changed.notify_all();
    }
    void waitForBlank()
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Waits++;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return m_Open || m_Released >= m_Waits; });
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    int m_Released = 0;  // guarded by m_Lock
    int m_Waits = 0;     // guarded by m_Lock: waits begun by the vsync thread
    bool m_Open = false; // guarded by m_Lock
};

// Opens the gate when the test leaves, early or not, before the pacer declared ahead of it goes.
class GateOpener
{
public:
    explicit GateOpener(std::shared_ptr<TickGate> gate) : m_Gate(std::move(gate)) {}
    ~GateOpener() { m_Gate->open(); }
    GateOpener(const GateOpener&) = delete;
    GateOpener& operator=(const GateOpener&) = delete;

private:
    std::shared_ptr<TickGate> m_Gate;
};

class GatedVsyncSource : public IVsyncSource
{
public:
    explicit GatedVsyncSource(std::shared_ptr<TickGate> gate) : m_Gate(std::move(gate)) {}
    bool initialize(SDL_Window*, int) override { return true; }
    bool signalsAsynchronously() override { return false; }
    bool waitForVerticalBlank() override
    {
        m_Gate->waitForBlank();
        return true;
    }

private:
    std::shared_ptr<TickGate> m_Gate;
};

struct RateCase
{
    const char* name;
    int streamFps;
    bool pacing;
    bool renderThread;
};

class FramePacerRateTest : public FramePacerTest, public ::testing::WithParamInterface<RateCase>
{
};

// The loop thread's part when the renderer draws there: handles frame-ready events until the renderer
// has drawn `count` frames.
bool drawOnLoopThreadUntil(FramePacer& pacer, CountingRenderer& renderer, size_t count)
{
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (renderer.drawTimes().size() < count) {
        if (Clock::now() > deadline) {
            return false;
        }
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, 5) && event.type == SDL_USEREVENT &&
            event.user.code == SUE_FRAME_READY) {
            pacer.drawPendingFrame();
        }
    }
    return true;
}

// Sixty blanks of a 60 Hz display with frames arriving at the stream's rate between them: a stream
// faster than the display shows one frame per blank and drops the rest; a slower one shows every
// frame; without pacing every frame goes to the renderer as it comes.
TEST_P(FramePacerRateTest, ShowsAtMostOneFramePerBlank)
{
    const RateCase& rate = GetParam();
    CountingRenderer renderer(rate.renderThread, 0);
    RecordingContext context;
    PipelineStatsWindow stats;
    auto gate = std::make_shared<TickGate>();
    auto pacer = std::make_unique<FramePacer>(&renderer, &stats, &context);
    const GateOpener opener(gate);
    ASSERT_TRUE(
        pacer->initialize(m_Window, rate.streamFps, rate.pacing, std::make_unique<GatedVsyncSource>(gate)));
    ASSERT_EQ(pacer->isPacing(), rate.pacing);
    EXPECT_TRUE(renderer.primed());

    constexpr int kBlanks = 60;
    int submitted = 0;
    size_t expectedDrawn = 0;
    for (int blank = 0; blank < kBlanks; blank++) {
        // The frames that arrive during this refresh interval.
        const int due = (blank + 1) * rate.streamFps / 60 - blank * rate.streamFps / 60;
        for (int i = 0; i < due; i++) {
            pacer->submitFrame(makeFrame(submitted++), monotonicMicroseconds());
            if (!rate.pacing) {
                expectedDrawn++;
                ASSERT_TRUE(rate.renderThread
                                ? renderer.waitForRenderThreadIdle(expectedDrawn, std::chrono::seconds(30))
                                : drawOnLoopThreadUntil(*pacer, renderer, expectedDrawn));
            }
        }
        if (rate.pacing) {
            ASSERT_TRUE(gate->tick()) << "the pacer did not come back for blank " << blank + 1;
            expectedDrawn += due > 0 ? 1 : 0;
            ASSERT_TRUE(rate.renderThread
                            ? renderer.waitForRenderThreadIdle(expectedDrawn, std::chrono::seconds(30))
                            : drawOnLoopThreadUntil(*pacer, renderer, expectedDrawn));
        }
    }

    const uint32_t dropped = pacerDrops(stats);
    const size_t drawn = renderer.drawTimes().size();
    gate->open();
    pacer.reset();
    printf("%s: %d frames over %d blanks, %zu drawn, %u dropped\n", rate.name, submitted, kBlanks, drawn,
           dropped);
    EXPECT_EQ(drawn, expectedDrawn);
    EXPECT_EQ(drawn + dropped, static_cast<size_t>(submitted));
    if (rate.pacing && rate.streamFps > 60) {
        EXPECT_EQ(drawn, static_cast<size_t>(kBlanks));
    } else {
        EXPECT_EQ(dropped, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, FramePacerRateTest,
                         ::testing::Values(
                             // Twice the display rate: one frame per blank, the rest dropped by the pacer.
                             RateCase{"120fps_paced_render_thread", 120, true, true},
                             RateCase{"120fps_paced_loop_thread", 120, true, false},
                             // Half the display rate: every frame shown, none dropped.
                             RateCase{"30fps_paced_render_thread", 30, true, true},
                             RateCase{"30fps_paced_loop_thread", 30, true, false},
                             // Without pacing nothing holds the frames back.
                             RateCase{"120fps_unpaced_render_thread", 120, false, true},
                             RateCase{"120fps_unpaced_loop_thread", 120, false, false}),
                         [](const ::testing::TestParamInfo<RateCase>& param) {
                             return std::string(param.param.name);
                         });

struct BurstCase
{
    const char* name;
    bool pacing;
    int traits;
    size_t drawn;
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
    auto gate = std::make_shared<TickGate>();
    auto pacer = std::make_unique<FramePacer>(&renderer, &stats, &context);
    const GateOpener opener(gate);
    ASSERT_TRUE(pacer->initialize(m_Window, 120, burst.pacing, std::make_unique<GatedVsyncSource>(gate)));

    renderer.setGated(true);
    pacer->submitFrame(makeFrame(0), monotonicMicroseconds());
    if (burst.pacing) {
        ASSERT_TRUE(gate->tick());
    }
    ASSERT_TRUE(renderer.waitForDraws(1, std::chrono::seconds(30)));
    for (int i = 1; i <= 10; i++) {
        pacer->submitFrame(makeFrame(i), monotonicMicroseconds());
    }
    // Three frames at most wait in a queue: the other seven were dropped as they came.
    EXPECT_EQ(pacerDrops(stats), 7u);
    if (burst.pacing) {
        // One blank while the renderer is still busy: the pacing stage passes on one frame only.
        ASSERT_TRUE(gate->tick());
    }

    // Free the renderer and let the queues drain, paced one blank at a time, each handled to the end
    // before the next: every frame ends up drawn or dropped.
    renderer.setGated(false);
    const auto accounted = [&] { return renderer.drawTimes().size() + pacerDrops(stats); };
    if (!burst.pacing) {
        // Unpaced, the queued frame follows at once: "prepared for the next frame" right after the
        // first draw is not yet idle, so wait for every frame to be accounted for.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (accounted() < 11 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_TRUE(renderer.waitForRenderThreadIdle(1, std::chrono::seconds(30)));
    while (burst.pacing && accounted() < 11) {
        const size_t before = accounted();
        ASSERT_TRUE(gate->tick());
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (accounted() == before && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(renderer.waitForRenderThreadIdle(0, std::chrono::seconds(30)));
    }
    const uint32_t dropped = pacerDrops(stats);
    const size_t drawn = renderer.drawTimes().size();
    gate->open();
    pacer.reset();
    printf("%s: 11 frames, %zu drawn, %u dropped\n", burst.name, drawn, dropped);
    EXPECT_EQ(drawn + dropped, 11u);
    EXPECT_EQ(drawn, burst.drawn);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, FramePacerBurstTest,
    ::testing::Values(
        // No history of an empty queue yet: nothing is kept beyond the frame being drawn.
        BurstCase{"unpaced", false, 0, 1},
        // A renderer that buffers nothing itself keeps one queued frame.
        BurstCase{"unpaced_no_buffering", false, RENDERER_ATTRIBUTE_NO_BUFFERING, 2},
        // Paced: the frame a blank passed on while the renderer was busy is dropped behind it; the
        // two newest, kept as slack by the pacing stage (its queue ran nearly dry at the first
        // blank), follow one per blank.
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
