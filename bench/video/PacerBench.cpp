// The frame pacer in real time on this machine: frames submitted at a stream rate on absolute
// deadlines for three seconds, with the clock-driven vsync source at 60 Hz and a renderer that only
// counts. Prints, per case, the frames drawn per second (after the first half second), the frames the
// pacer dropped, and the same run without pacing as the baseline. Needs an X server (xvfb-run).
// A second line shows how closely the vsync source keeps its grid: 60 ticks with 5 ms of work after
// each, against the 1.000 s the grid asks for.

#include <streaming/video/FramePacer.h>
#include <streaming/video/PipelineStats.h>
#include <streaming/video/StreamUtils.h>
#include <streaming/video/TimerVsyncSource.h>
#include <streaming/video/VideoPipelineContext.h>
#include <streaming/video/ffmpeg-renderers/IFFmpegRenderer.h>

#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class DrawClock : public IFFmpegRenderer
{
public:
    explicit DrawClock(bool offMainThread) : IFFmpegRenderer(RT_UNKNOWN), m_OffMainThread(offMainThread) {}
    bool setupRenderer(const DECODER_PARAMETERS&) override { return true; }
    bool configureCodecContext(AVCodecContext*, AVDictionary**) override { return true; }
    bool drawsOffMainThread() override { return m_OffMainThread; }
    void drawFrame(AVFrame*) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Draws.push_back(Clock::now());
    }
    std::vector<Clock::time_point> draws()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Draws;
    }

private:
    const bool m_OffMainThread;
    std::mutex m_Lock;
    std::vector<Clock::time_point> m_Draws; // guarded by m_Lock
};

void measure(SDL_Window* window, int streamFps, bool pacing, bool renderThread)
{
    DrawClock renderer(renderThread);
    VideoPipelineContext context;
    PipelineStatsWindow stats;
    auto pacer = std::make_unique<FramePacer>(&renderer, &stats, &context);
    if (!pacer->initialize(window, streamFps, pacing)) {
        printf("pacer failed to initialize\n");
        return;
    }

    constexpr int kSeconds = 3;
    const int submitted = streamFps * kSeconds;
    const auto start = Clock::now();
    const auto interval = std::chrono::nanoseconds(1000000000 / streamFps);
    std::thread decoder([&] {
        for (int i = 0; i < submitted; i++) {
            std::this_thread::sleep_until(start + i * interval);
            AVFrame* frame = av_frame_alloc();
            frame->pts = i;
            pacer->submitFrame(frame, monotonicMicroseconds());
        }
    });
    const auto end = start + std::chrono::seconds(kSeconds) + std::chrono::milliseconds(200);
    while (Clock::now() < end) {
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, 5) && event.type == SDL_USEREVENT &&
            event.user.code == SUE_FRAME_READY) {
            pacer->drawPendingFrame();
        }
    }
    decoder.join();
    uint32_t dropped = 0;
    stats.update([&](PipelineStats& s) { dropped = s.framesDroppedByPacer; });
    pacer.reset();

    size_t inWindow = 0;
    for (const Clock::time_point& when : renderer.draws()) {
        inWindow +=
            when >= start + std::chrono::milliseconds(500) && when < start + std::chrono::seconds(kSeconds)
                ? 1
                : 0;
    }
    printf("%3d fps %-8s %-13s %5d submitted %5zu drawn %5u dropped %6.1f drawn/s\n", streamFps,
           pacing ? "paced" : "unpaced", renderThread ? "render thread" : "loop thread", submitted,
           renderer.draws().size(), dropped, inWindow / 2.5);
}

} // namespace

int main()
{
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
        return 1;
    }
    SDL_LogSetAllPriority(SDL_LOG_PRIORITY_WARN);
    SDL_Window* window = SDL_CreateWindow("pacer", 0, 0, 320, 240, SDL_WINDOW_HIDDEN);
    if (window == nullptr) {
        fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
        return 1;
    }

    TimerVsyncSource source;
    source.initialize(window, 60);
    const auto start = Clock::now();
    for (int i = 0; i < 60; i++) {
        source.waitForVerticalBlank();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    printf("vsync source: 60 ticks with 5 ms of work each took %.3f s (grid: 1.000 s)\n",
           std::chrono::duration<double>(Clock::now() - start).count());

    for (int fps : {120, 60, 30}) {
        for (bool renderThread : {true, false}) {
            measure(window, fps, false, renderThread);
            measure(window, fps, true, renderThread);
        }
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
