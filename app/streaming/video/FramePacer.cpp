/*
 * Moves decoded frames from the decoder to the renderer while keeping latency bounded. submitFrame
 * either parks a frame in the vblank queue, or hands it straight to the draw queue. From the
 * vblank queue the vsync thread releases at most one frame per refresh. The draw queue is drained
 * by the render thread or, through an SDL user event, by drawPendingFrame on the loop thread. Both
 * queues, their length histories and the stop and vsync flags share one mutex, while frames
 * trimmed under it are counted and freed only after it is released.
 */
#include "FramePacer.h"

#include "IVsyncSource.h"
#include "StreamUtils.h"
#include "TimerVsyncSource.h"
#include "ffmpeg-renderers/IFFmpegRenderer.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <chrono>

namespace {

// True when any recorded queue length is at or below value; an empty history gives false, so slack
// is granted only after a low sample has been seen.
bool historyHasAtMost(const std::deque<int>& history, int value)
{
    return std::any_of(history.begin(), history.end(), [value](int length) { return length <= value; });
}

// Keeps the newest `capacity` samples (at least one) and appends the current one.
void recordSample(std::deque<int>& history, int capacity, int sample)
{
    // With a capacity of 30 (a 60 Hz display's pacing history), a full deque loses one sample and
    // gains one, staying at 30.
    const size_t limit = static_cast<size_t>(std::max(1, capacity));
    while (history.size() >= limit) {
        history.pop_front();
    }
    history.push_back(sample);
}

} // namespace

FramePacer::FramePacer(IFFmpegRenderer* renderer, PipelineStatsWindow* stats, VideoPipelineContext* context)
    : m_Renderer(renderer), m_Stats(stats), m_Context(context)
{
}

FramePacer::~FramePacer()
{
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Setting the flag under the lock lets every waiting predicate see it once the condition
        // variables below wake their threads.
        m_Stopping = true;
    }
    m_RenderQueueNotEmpty.notify_all();
    m_PacingQueueNotEmpty.notify_all();
    m_VsyncSignalled.notify_all();

    // The vsync thread goes first: it feeds the render queue.
    if (m_VsyncThread != nullptr) {
        SDL_WaitThread(m_VsyncThread, nullptr);
    }
    m_VsyncSource.reset();

    if (m_RenderThread != nullptr) {
        SDL_WaitThread(m_RenderThread, nullptr);
    } else {
        // With no render thread the loop thread was the drawing thread, so it takes the same leave
        // steps here that renderThreadProc takes on stop.
        m_Context->setOverlayRenderer(nullptr);
        m_Renderer->leaveRenderThread();
    }

    // Once both threads have exited, nothing else holds these frames, so any still queued are
    // freed here.
    for (std::deque<QueuedFrame>* queue : {&m_VblankQueue, &m_DrawQueue}) {
        for (QueuedFrame& entry : *queue) {
            av_frame_free(&entry.frame);
        }
        queue->clear();
    }
    av_frame_free(&m_LastFrame);
}

bool FramePacer::initialize(SDL_Window* window, int maxVideoFps, bool enablePacing,
                            std::unique_ptr<IVsyncSource> vsyncSource)
{
    m_MaxVideoFps = maxVideoFps;
    // A null window or a nonpositive reported rate falls back to 60 Hz, which also keeps the 1000
    // / m_DisplayFps divisions from dividing by zero.
    m_DisplayFps = window != nullptr ? m_Context->displayRefreshRate(window) : 60;
    if (m_DisplayFps <= 0) {
        m_DisplayFps = 60;
    }
    m_RendererAttributes = m_Renderer->rendererTraits();

    if (enablePacing) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Frame pacing: target %d Hz with %d FPS stream",
                    m_DisplayFps, m_MaxVideoFps);
        if (window != nullptr) {
            SDL_SysWMinfo info;
            SDL_VERSION(&info.version);
            // Only this failure makes initialize return false; a failing vsync source or vsync
            // thread merely turns pacing off.
            if (!SDL_GetWindowWMInfo(window, &info)) {
                SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowWMInfo() failed: %s",
                             SDL_GetError());
                return false;
            }
        }

        // No window system here hands us its vertical-blank event, so every window paces on the clock
        // at the display's rate.
        m_VsyncSource =
            vsyncSource != nullptr ? std::move(vsyncSource) : std::make_unique<TimerVsyncSource>();
        if (!m_VsyncSource->initialize(window, m_DisplayFps)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "Vsync source failed to initialize. Frame pacing will not be available!");
            // Clearing the source turns pacing off, since submitFrame and isPacing both test
            // m_VsyncSource.
            m_VsyncSource.reset();
        }
    } else {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Frame pacing disabled: target %d Hz with %d FPS stream",
                    m_DisplayFps, m_MaxVideoFps);
    }

    if (m_VsyncSource != nullptr) {
        m_VsyncThread = SDL_CreateThread(vsyncThreadProc, "PacerVsync", this);
        if (m_VsyncThread == nullptr) {
            // Without its thread the source would never tick: frames go straight to the render queue.
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create vsync thread: %s", SDL_GetError());
            m_VsyncSource.reset();
        }
    }

    m_Renderer->primeRenderer();
    m_Context->setOverlayRenderer(m_Renderer);

    if (m_Renderer->drawsOffMainThread()) {
        m_RenderThread = SDL_CreateThread(renderThreadProc, "PacerRender", this);
        // With m_RenderThread left null, frames reach the loop thread through the frame-ready
        // event and drawPendingFrame, so initialize still succeeds.
        if (m_RenderThread == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Failed to create render thread: %s", SDL_GetError());
        }
    }
    return true;
}

void FramePacer::signalVsync()
{
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // The flag keeps a signal that arrives before waitForVsync starts waiting; several signals
        // before it wakes count as one blank.
        m_VsyncSignalledFlag = true;
    }
    m_VsyncSignalled.notify_one();
}

int FramePacer::vsyncThreadProc(void* context)
{
    auto* me = static_cast<FramePacer*>(context);
    // Failure only costs precision: the pacer still ticks at the normal priority.
    SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL);

    // Integer milliseconds: 60 Hz gives 16 and 144 Hz gives 6, passed to onVerticalBlank as its
    // time budget.
    const int periodMs = 1000 / me->m_DisplayFps;
    for (;;) {
        me->waitForVsync();
        {
            std::lock_guard<std::mutex> lock(me->m_Lock);
            // Stopping is checked after each wait, so the destructor's notify_all ends the loop
            // without handling one more blank.
            if (me->m_Stopping) {
                break;
            }
        }
        me->onVerticalBlank(periodMs);
    }
    return 0;
}

void FramePacer::waitForVsync()
{
    if (!m_VsyncSource->signalsAsynchronously()) {
        if (m_VsyncSource->waitForVerticalBlank()) {
            return;
        }
        // The source could not wait this time: one refresh period by the clock instead.
        std::unique_lock<std::mutex> lock(m_Lock);
        // Only m_Stopping ends this wait early; a notify on m_VsyncSignalled does not satisfy the
        // predicate, so the thread sleeps a full period.
        m_VsyncSignalled.wait_for(lock, std::chrono::milliseconds(1000 / m_DisplayFps),
                                  [this] { return m_Stopping; });
        return;
    }

    std::unique_lock<std::mutex> lock(m_Lock);
    while (!m_VsyncSignalledFlag && !m_Stopping) {
        // The 100 ms timeout only re-checks the flags; a source that stops signalling keeps the
        // thread looping here until stop.
        m_VsyncSignalled.wait_for(lock, std::chrono::milliseconds(100));
    }
    m_VsyncSignalledFlag = false;
}

void FramePacer::onVerticalBlank(int timeUntilNextVsyncMs)
{
    std::vector<AVFrame*> dropped;
    std::unique_lock<std::mutex> lock(m_Lock);

    // Keep one frame for the next blank, unless the stream outpaces the display and the queue recently
    // ran nearly dry: then a little slack rides out the network's jitter.
    size_t limit = 1;
    // The sample is recorded after the check, so the limit of 3 needs a length of 0 or 1 among the
    // earlier m_DisplayFps / 2 blanks, e.g. 30 at 60 Hz.
    if (m_MaxVideoFps >= m_DisplayFps) {
        if (historyHasAtMost(m_PacingQueueHistory, 1)) {
            limit = 3;
        }
        recordSample(m_PacingQueueHistory, m_DisplayFps / 2, static_cast<int>(m_VblankQueue.size()));
    }
    // trimQueue drops from the front, so the newest frames survive; with limit 1 only the latest
    // frame is released at this blank.
    trimQueue(m_VblankQueue, limit, dropped);

    if (m_VblankQueue.empty()) {
        // Wait for a late frame, but give up early enough that it still reaches the renderer before the
        // next blank.
        int waitMs = timeUntilNextVsyncMs <= 0 ? 0 : std::max(1, timeUntilNextVsyncMs - 3);
        m_PacingQueueNotEmpty.wait_for(lock, std::chrono::milliseconds(waitMs),
                                       [this] { return m_Stopping || !m_VblankQueue.empty(); });
        // Frames trimmed above must still be counted and freed even when no frame is released, and
        // freeDropped must run without the lock.
        if (m_Stopping || m_VblankQueue.empty()) {
            lock.unlock();
            freeDropped(dropped);
            return;
        }
    }

    const QueuedFrame entry = m_VblankQueue.front();
    m_VblankQueue.pop_front();
    enqueueFrameForRendering(lock, entry, dropped);
    freeDropped(dropped);
}

void FramePacer::enqueueFrameForRendering(std::unique_lock<std::mutex>& lock, QueuedFrame entry,
                                          std::vector<AVFrame*>& dropped)
{
    // Trimming to kMaxQueuedFrames - 1 before the push keeps the draw queue at no more than 3
    // frames.
    trimQueue(m_DrawQueue, kMaxQueuedFrames - 1, dropped);
    m_DrawQueue.push_back(entry);
    // The lock is released before notifying or posting the event; the caller frees the dropped
    // frames afterwards.
    lock.unlock();

    if (m_RenderThread != nullptr) {
        m_RenderQueueNotEmpty.notify_one();
    } else {
        SDL_Event event{};
        event.type = SDL_USEREVENT;
        event.user.code = SUE_FRAME_READY;
        SDL_PushEvent(&event);
    }
}

int FramePacer::renderThreadProc(void* context)
{
    auto* me = static_cast<FramePacer*>(context);
    if (SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH) != 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to set render thread to high priority: %s",
                    SDL_GetError());
    }

    for (;;) {
        me->m_Renderer->prepareNextFrame();

        std::unique_lock<std::mutex> lock(me->m_Lock);
        me->m_RenderQueueNotEmpty.wait(lock, [me] { return me->m_Stopping || !me->m_DrawQueue.empty(); });
        // Stop is checked before the queue, so frames still queued are left for the destructor to
        // free.
        if (me->m_Stopping) {
            lock.unlock();
            me->m_Context->setOverlayRenderer(nullptr);
            me->m_Renderer->leaveRenderThread();
            return 0;
        }
        const QueuedFrame entry = me->m_DrawQueue.front();
        me->m_DrawQueue.pop_front();
        lock.unlock();

        // Drawing happens outside m_Lock, so submitFrame and the vsync thread can keep queueing
        // during a slow draw.
        me->renderFrame(entry);
    }
}

void FramePacer::trimQueue(std::deque<QueuedFrame>& queue, size_t limit, std::vector<AVFrame*>& dropped)
{
    while (queue.size() > limit) {
        dropped.push_back(queue.front().frame);
        queue.pop_front();
    }
}

void FramePacer::freeDropped(std::vector<AVFrame*>& dropped)
{
    if (dropped.empty()) {
        return;
    }
    const auto count = static_cast<uint32_t>(dropped.size());
    m_Stats->update([count](PipelineStats& stats) { stats.framesDroppedByPacer += count; });
    m_Context->framesDropped(monotonicMicroseconds(), static_cast<int>(count));
    for (AVFrame*& frame : dropped) {
        av_frame_free(&frame);
    }
    dropped.clear();
}

void FramePacer::submitFrame(AVFrame* frame, uint64_t decodeEndUs, uint64_t firstPacketUs)
{
    std::vector<AVFrame*> dropped;
    std::unique_lock<std::mutex> lock(m_Lock);
    if (m_VsyncSource != nullptr) {
        // Trimming before the push keeps at most three frames waiting for a blank, dropping the
        // oldest.
        trimQueue(m_VblankQueue, kMaxQueuedFrames - 1, dropped);
        m_VblankQueue.push_back({frame, decodeEndUs, firstPacketUs});
        lock.unlock();
        // Wakes onVerticalBlank if it is waiting for a late frame.
        m_PacingQueueNotEmpty.notify_one();
    } else {
        enqueueFrameForRendering(lock, {frame, decodeEndUs, firstPacketUs}, dropped);
    }
    freeDropped(dropped);
}

void FramePacer::drawPendingFrame()
{
    // With a render thread, the draw queue is drained there, so the frame-ready path does nothing.
    if (m_RenderThread != nullptr) {
        return;
    }
    QueuedFrame entry{};
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_DrawQueue.empty()) {
            return;
        }
        entry = m_DrawQueue.front();
        m_DrawQueue.pop_front();
    }
    renderFrame(entry);
}

void FramePacer::renderFrame(QueuedFrame entry)
{
    const uint64_t startUs = monotonicMicroseconds();
    // Clamped to 0 if the clock reads earlier than decodeEndUs, so the unsigned subtraction cannot
    // wrap.
    const uint64_t queueTime = startUs > entry.decodeEndUs ? startUs - entry.decodeEndUs : 0;

    {
        std::lock_guard<std::mutex> rendererLock(m_Renderer->rendererLock());
        m_Renderer->drawFrame(entry.frame);
    }

    const uint64_t endUs = monotonicMicroseconds();
    if (m_LastDrawCompletedUs == 0) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Presented the first frame");
    }
    // The first drawn frame records an interval of 0, so it cannot inflate drawIntervalMax.
    const uint64_t interval = m_LastDrawCompletedUs != 0 ? endUs - m_LastDrawCompletedUs : 0;
    m_LastDrawCompletedUs = endUs;
    m_Stats->update([&](PipelineStats& stats) {
        stats.queueTimeSum += queueTime;
        stats.queueTimeMax = std::max(stats.queueTimeMax, queueTime);
        stats.drawTimeSum += endUs - startUs;
        stats.drawTimeMax = std::max(stats.drawTimeMax, endUs - startUs);
        stats.drawIntervalMax = std::max(stats.drawIntervalMax, interval);
        stats.framesDrawn++;
        if (entry.firstPacketUs != 0 && endUs > entry.firstPacketUs) {
            stats.addEndToEndLatency(endUs - entry.firstPacketUs);
        }
    });
    // The renderer may still be showing the previous frame's buffers until this one is drawn.
    av_frame_free(&m_LastFrame);
    m_LastFrame = entry.frame;

    // Keep no frame waiting unless the queue ran dry recently: then a little slack absorbs jitter.
    std::vector<AVFrame*> dropped;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        size_t limit;
        // A no-buffering renderer may keep one frame waiting and skips the history. Otherwise a
        // zero sample in the last m_MaxVideoFps / 2 draws (30 at 60 fps) allows 2 waiting frames,
        // and without one the draw queue is emptied.
        if (m_RendererAttributes & RENDERER_ATTRIBUTE_NO_BUFFERING) {
            limit = 1;
        } else {
            // fps / 2 samples is half a second of frames; the current length counts too.
            recordSample(m_RenderQueueHistory, m_MaxVideoFps / 2, static_cast<int>(m_DrawQueue.size()));
            limit = historyHasAtMost(m_RenderQueueHistory, 0) ? 2 : 0;
        }
        trimQueue(m_DrawQueue, limit, dropped);
    }
    freeDropped(dropped);

    // Last, once the pacer is done with this frame: a listener may answer a present with the next frame.
    m_Context->framePresented(
        endUs, entry.firstPacketUs != 0 && endUs > entry.firstPacketUs ? endUs - entry.firstPacketUs : 0);
}
