#include "FramePacer.h"

#include "IVsyncSource.h"
#include "StreamUtils.h"
#include "ffmpeg-renderers/IFFmpegRenderer.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>

FramePacer::FramePacer(IFFmpegRenderer* renderer, PipelineStatsWindow* stats, VideoPipelineContext* context)
    : m_Renderer(renderer), m_Stats(stats), m_Context(context)
{
}

FramePacer::~FramePacer()
{
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Stopping = true;
    }
    m_RenderQueueNotEmpty.notify_all();

    m_VsyncSource.reset();
    if (m_RenderThread != nullptr) {
        SDL_WaitThread(m_RenderThread, nullptr);
    } else {
        m_Context->setOverlayRenderer(nullptr);
        m_Renderer->leaveRenderThread();
    }

    for (QueuedFrame& entry : m_DrawQueue) {
        av_frame_free(&entry.frame);
    }
    m_DrawQueue.clear();
    av_frame_free(&m_LastFrame);
}

bool FramePacer::initialize(SDL_Window* window, int maxVideoFps, bool enablePacing)
{
    m_MaxVideoFps = maxVideoFps;
    m_DisplayFps = window != nullptr ? m_Context->displayRefreshRate(window) : 60;
    m_RendererAttributes = m_Renderer->rendererTraits();

    if (enablePacing) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Frame pacing: target %d Hz with %d FPS stream",
                    m_DisplayFps, m_MaxVideoFps);
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (window != nullptr && !SDL_GetWindowWMInfo(window, &info)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowWMInfo() failed: %s", SDL_GetError());
            return false;
        }
        // Only Windows has a vertical-blank source so far.
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "No vsync source is available on this platform. Frame pacing will not be available!");
    } else {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Frame pacing disabled: target %d Hz with %d FPS stream",
                    m_DisplayFps, m_MaxVideoFps);
    }

    m_Renderer->primeRenderer();
    m_Context->setOverlayRenderer(m_Renderer);

    if (m_Renderer->drawsOffMainThread()) {
        m_RenderThread = SDL_CreateThread(renderThreadProc, "PacerRender", this);
        if (m_RenderThread == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Failed to create render thread: %s", SDL_GetError());
        }
    }
    return true;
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
        if (me->m_Stopping) {
            lock.unlock();
            me->m_Context->setOverlayRenderer(nullptr);
            me->m_Renderer->leaveRenderThread();
            return 0;
        }
        QueuedFrame entry = me->m_DrawQueue.front();
        me->m_DrawQueue.pop_front();
        lock.unlock();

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
    for (AVFrame*& frame : dropped) {
        av_frame_free(&frame);
    }
    dropped.clear();
}

void FramePacer::submitFrame(AVFrame* frame, uint64_t decodeEndUs)
{
    std::vector<AVFrame*> dropped;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        trimQueue(m_DrawQueue, kMaxQueuedFrames - 1, dropped);
        m_DrawQueue.push_back({frame, decodeEndUs});
    }
    freeDropped(dropped);

    if (m_RenderThread != nullptr) {
        m_RenderQueueNotEmpty.notify_one();
    } else {
        SDL_Event event{};
        event.type = SDL_USEREVENT;
        event.user.code = SUE_FRAME_READY;
        SDL_PushEvent(&event);
    }
}

void FramePacer::drawPendingFrame()
{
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
    const uint64_t queueTime = startUs > entry.decodeEndUs ? startUs - entry.decodeEndUs : 0;

    {
        std::lock_guard<std::mutex> rendererLock(m_Renderer->rendererLock());
        m_Renderer->drawFrame(entry.frame);
    }

    const uint64_t endUs = monotonicMicroseconds();
    const uint64_t interval = m_LastDrawCompletedUs != 0 ? endUs - m_LastDrawCompletedUs : 0;
    m_LastDrawCompletedUs = endUs;
    m_Stats->update([&](PipelineStats& stats) {
        stats.queueTimeSum += queueTime;
        stats.queueTimeMax = std::max(stats.queueTimeMax, queueTime);
        stats.drawTimeSum += endUs - startUs;
        stats.drawTimeMax = std::max(stats.drawTimeMax, endUs - startUs);
        stats.drawIntervalMax = std::max(stats.drawIntervalMax, interval);
        stats.framesDrawn++;
    });

    av_frame_free(&m_LastFrame);
    m_LastFrame = entry.frame;

    // Keep no frame waiting unless the queue ran dry recently: then a little slack absorbs jitter.
    std::vector<AVFrame*> dropped;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        size_t limit;
        if (m_RendererAttributes & RENDERER_ATTRIBUTE_NO_BUFFERING) {
            limit = 1;
        } else {
            // fps / 2 entries is half a second; a stream below 2 fps still keeps one.
            const size_t historyLength = static_cast<size_t>(std::max(1, m_MaxVideoFps / 2));
            while (m_RenderQueueHistory.size() >= historyLength) {
                m_RenderQueueHistory.pop_front();
            }
            m_RenderQueueHistory.push_back(static_cast<int>(m_DrawQueue.size()));
            const bool ranDry = std::find(m_RenderQueueHistory.begin(), m_RenderQueueHistory.end(), 0) !=
                                m_RenderQueueHistory.end();
            limit = ranDry ? 2 : 0;
        }
        trimQueue(m_DrawQueue, limit, dropped);
    }
    freeDropped(dropped);
}
