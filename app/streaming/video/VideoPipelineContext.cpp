/*
 * Default behaviour of the pipeline context for a decoder run without a session. The frame-queue,
 * IDR, HDR and round-trip calls forward straight to the protocol core's global functions of the
 * same names. The overlay and measurement hooks do nothing, and window events are pumped and
 * dropped. Subclasses override single virtuals, and standalone() hands one shared instance to
 * callers that were given none.
 */
#include "VideoPipelineContext.h"

#include "StreamUtils.h"

#include <SDL_events.h>

bool VideoPipelineContext::waitForNextVideoFrame(PFRAME_UNIT* frame)
{
    return ::waitForNextVideoFrame(frame);
}

bool VideoPipelineContext::pollNextVideoFrame(PFRAME_UNIT* frame)
{
    return ::pollNextVideoFrame(frame);
}

void VideoPipelineContext::completeVideoFrame(PFRAME_UNIT frame, int result)
{
    ::completeVideoFrame(frame, result);
}

void VideoPipelineContext::wakeVideoFrameWaiter()
{
    ::wakeVideoFrameWaiter();
}

void VideoPipelineContext::requestIdrFrame()
{
    ::requestIdrFrame();
}

bool VideoPipelineContext::hostHdrModeEnabled()
{
    return ::hostHdrModeEnabled();
}

bool VideoPipelineContext::hostHdrMetadata(HDR_METADATA* metadata)
{
    return ::hostHdrMetadata(metadata);
}

bool VideoPipelineContext::controlRoundTripTime(uint32_t* rtt, uint32_t* variance)
{
    return ::controlRoundTripTime(rtt, variance);
}

bool VideoPipelineContext::isOverlayEnabled(OverlayType)
{
    return false;
}

void VideoPipelineContext::setOverlayText(OverlayType, const char*) {}

SDL_Surface* VideoPipelineContext::takeOverlaySurface(OverlayType)
{
    return nullptr;
}

void VideoPipelineContext::setOverlayRenderer(IFFmpegRenderer*) {}

void VideoPipelineContext::flushWindowEvents()
{
    // SDL_FlushEvent only removes events already in the queue, so pumping first pulls in the
    // window events the attach produced before they are discarded.
    SDL_PumpEvents();
    SDL_FlushEvent(SDL_WINDOWEVENT);
}

int VideoPipelineContext::displayRefreshRate(SDL_Window* window)
{
    return StreamUtils::displayRefreshRate(window);
}

IFFmpegRenderer* VideoPipelineContext::createSoftwareRenderer()
{
    return nullptr;
}

void VideoPipelineContext::frameDecoded(const FRAME_UNIT&, uint64_t) {}

void VideoPipelineContext::frameOutput(const AVFrame*) {}

void VideoPipelineContext::framePresented(uint64_t, uint64_t) {}

void VideoPipelineContext::framesDropped(uint64_t, int) {}

VideoPipelineContext& VideoPipelineContext::standalone()
{
    // A function-local static, built on the first call and shared by every caller for the rest of
    // the process.
    static VideoPipelineContext context;
    return context;
}
