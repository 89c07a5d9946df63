#pragma once

#include "PipelineStats.h"
#include "VideoPipelineContext.h"

#include <SDL_thread.h>
#include <SDL_video.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

class IFFmpegRenderer;
class IVsyncSource;

// Decides when each decoded frame is drawn and on which thread, dropping frames so that latency cannot
// build up. submitFrame runs on the decoder thread; drawPendingFrame, construction and destruction on
// the stream loop thread; drawing on "PacerRender" when the renderer allows it, else on the loop thread.
//
// This platform has no vertical-blank source yet, so frames always go straight to the render queue.
class FramePacer
{
public:
    FramePacer(IFFmpegRenderer* renderer, PipelineStatsWindow* stats, VideoPipelineContext* context);
    ~FramePacer();

    bool initialize(SDL_Window* window, int maxVideoFps, bool enablePacing);

    // Takes ownership of the frame; decodeEndUs is when the decoder produced it.
    void submitFrame(AVFrame* frame, uint64_t decodeEndUs);

    void drawPendingFrame();

    // No queue ever holds more frames than this.
    static constexpr size_t kMaxQueuedFrames = 3;

private:
    struct QueuedFrame
    {
        AVFrame* frame;
        uint64_t decodeEndUs;
    };

    static int renderThreadProc(void* context);
    void renderFrame(QueuedFrame entry);
    // Called with m_Lock held: removes frames beyond the limit into dropped.
    void trimQueue(std::deque<QueuedFrame>& queue, size_t limit, std::vector<AVFrame*>& dropped);
    void freeDropped(std::vector<AVFrame*>& dropped);

    IFFmpegRenderer* m_Renderer;
    PipelineStatsWindow* m_Stats;
    VideoPipelineContext* m_Context;
    std::unique_ptr<IVsyncSource> m_VsyncSource;
    SDL_Thread* m_RenderThread = nullptr;
    int m_MaxVideoFps = 0;
    int m_DisplayFps = 0;
    int m_RendererAttributes = 0;

    std::mutex m_Lock;
    std::condition_variable m_RenderQueueNotEmpty;
    std::deque<QueuedFrame> m_DrawQueue;  // guarded by m_Lock
    std::deque<int> m_RenderQueueHistory; // guarded by m_Lock
    bool m_Stopping = false;              // guarded by m_Lock

    // Only the drawing thread touches these.
    AVFrame* m_LastFrame = nullptr;
    uint64_t m_LastDrawCompletedUs = 0;
};
