#pragma once

#include "IVsyncSource.h"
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

// Decides when each decoded frame is drawn and on which thread, dropping frames so that latency cannot
// build up. With pacing, a vsync source wakes the "PacerVsync" thread once per display refresh and that
// thread releases at most one frame per blank; without it, frames go straight to the render queue.
// Drawing happens on "PacerRender" when the renderer allows it, else on the stream loop thread through
// the frame-ready user event.
//
// Threads: construction, initialize, drawPendingFrame and destruction on the stream loop thread;
// submitFrame on the decoder thread; signalVsync on whatever thread an asynchronous source uses.
class FramePacer
{
public:
    FramePacer(IFFmpegRenderer* renderer, PipelineStatsWindow* stats, VideoPipelineContext* context);
    ~FramePacer();
    FramePacer(const FramePacer&) = delete;
    FramePacer& operator=(const FramePacer&) = delete;

    // With pacing, the blanks come from `vsyncSource` when one is given (tests step their own), else
    // from a clock at the display's rate.
    bool initialize(SDL_Window* window, int maxVideoFps, bool enablePacing,
                    std::unique_ptr<IVsyncSource> vsyncSource = nullptr);

    // Takes ownership of the frame; decodeEndUs is when the decoder produced it, firstPacketUs when the
    // first packet of its frame arrived (0: unknown), for the end-to-end latency.
    void submitFrame(AVFrame* frame, uint64_t decodeEndUs, uint64_t firstPacketUs = 0);

    void drawPendingFrame();

    // A vertical blank, from a source that signals asynchronously.
    void signalVsync();

    // Whether initialize left a vsync source running (pacing is in effect).
    bool isPacing() const { return m_VsyncSource != nullptr; }

    // No queue ever holds more frames than this.
    static constexpr size_t kMaxQueuedFrames = 3;

private:
    struct QueuedFrame
    {
        AVFrame* frame;
        uint64_t decodeEndUs;
        uint64_t firstPacketUs;
    };

    static int vsyncThreadProc(void* context);
    static int renderThreadProc(void* context);
    void waitForVsync();
    void onVerticalBlank(int timeUntilNextVsyncMs);
    // Called with the lock held; releases it.
    void enqueueFrameForRendering(std::unique_lock<std::mutex>& lock, QueuedFrame entry,
                                  std::vector<AVFrame*>& dropped);
    void renderFrame(QueuedFrame entry);
    // Called with m_Lock held: removes frames beyond the limit into dropped.
    static void trimQueue(std::deque<QueuedFrame>& queue, size_t limit, std::vector<AVFrame*>& dropped);
    // Counts the dropped frames and frees them; call without m_Lock.
    void freeDropped(std::vector<AVFrame*>& dropped);

    IFFmpegRenderer* m_Renderer;
    PipelineStatsWindow* m_Stats;
    VideoPipelineContext* m_Context;

    // Set by initialize before any thread starts, then only read.
    std::unique_ptr<IVsyncSource> m_VsyncSource;
    SDL_Thread* m_VsyncThread = nullptr;
    SDL_Thread* m_RenderThread = nullptr;
    int m_MaxVideoFps = 0;
    int m_DisplayFps = 0;
    int m_RendererAttributes = 0;

    std::mutex m_Lock;
    std::condition_variable m_RenderQueueNotEmpty;
    std::condition_variable m_PacingQueueNotEmpty;
    std::condition_variable m_VsyncSignalled;
    std::deque<QueuedFrame> m_DrawQueue;   // guarded by m_Lock
    std::deque<QueuedFrame> m_VblankQueue; // guarded by m_Lock
    std::deque<int> m_RenderQueueHistory;  // guarded by m_Lock
    std::deque<int> m_PacingQueueHistory;  // guarded by m_Lock
    bool m_Stopping = false;               // guarded by m_Lock
    bool m_VsyncSignalledFlag = false;     // guarded by m_Lock

    // Only the drawing thread (render thread or loop thread) touches these, then the destructor.
    AVFrame* m_LastFrame = nullptr;
    uint64_t m_LastDrawCompletedUs = 0;
};
