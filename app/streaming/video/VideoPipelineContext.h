#pragma once

#include <StreamProtocol.h>

#include <SDL_surface.h>
#include <SDL_video.h>

class IFFmpegRenderer;
struct AVFrame;

enum OverlayType
{
    OVERLAY_PERFORMANCE = 0,
    OVERLAY_STATUS = 1,
    OVERLAY_MAX
};

// What the video pipeline needs from the stream around it, so that it never calls up into the
// session: the protocol core's pull-renderer queue and host state, the overlay and the stream window.
// The defaults serve a decoder with no session: frames and host state come straight from the
// protocol core, there is no overlay, and window events are simply discarded. The session overrides
// the overlay and window parts; the replay tool overrides the frame source.
class VideoPipelineContext
{
public:
    virtual ~VideoPipelineContext() = default;

    // The decoder thread.
    virtual bool waitForNextVideoFrame(PFRAME_UNIT* frame);
    virtual bool pollNextVideoFrame(PFRAME_UNIT* frame);
    virtual void completeVideoFrame(PFRAME_UNIT frame, int result);
    // Any thread: makes a waiting (or the next) waitForNextVideoFrame return false.
    virtual void wakeVideoFrameWaiter();
    virtual void requestIdrFrame();
    virtual bool hostHdrModeEnabled();
    virtual bool hostHdrMetadata(HDR_METADATA* metadata);
    virtual bool controlRoundTripTime(uint32_t* rtt, uint32_t* variance);

    // The overlay (decoder thread and render thread). Text is copied; surfaces change owner.
    virtual bool isOverlayEnabled(OverlayType type);
    virtual void setOverlayText(OverlayType type, const char* text);
    virtual SDL_Surface* takeOverlaySurface(OverlayType type);
    // The pacer registers the presenting renderer so that it hears about overlay changes.
    virtual void setOverlayRenderer(IFFmpegRenderer* renderer);

    // The stream loop thread, while a renderer attaches to the window: flush the window events that
    // attaching produced, so that they don't trigger another rebuild.
    virtual void flushWindowEvents();

    // The refresh rate the pacer plans for.
    virtual int displayRefreshRate(SDL_Window* window);

    // A renderer to present software-decoded frames in the SDL renderer's place, such as a test
    // renderer that captures frames; the caller owns it. Null (the default) keeps the SDL renderer.
    // Stream loop thread, during decoder selection.
    virtual IFFmpegRenderer* createSoftwareRenderer();

    // Decoder thread, once per decoded frame: how long the frame took from the core's queue to a
    // decoded picture. For measurement tools; the session has no use for it.
    virtual void frameDecoded(const FRAME_UNIT& frame, uint64_t decodeTimeUs);

    // Decoder thread, for every picture the decoder puts out, just before the frame pacer takes it (and
    // may drop it to keep up with the display). For tools that check what was decoded; the frame is
    // only borrowed for the call.
    virtual void frameOutput(const AVFrame* frame);

    // Drawing thread, once a frame was presented (presentedUs, monotonic): the time from its first
    // packet's arrival to the end of its present, 0 when unknown. The overlay graphs frame times from it.
    virtual void framePresented(uint64_t presentedUs, uint64_t endToEndUs);
    // The pacer's threads: frames it dropped to keep up with the display.
    virtual void framesDropped(uint64_t nowUs, int count);

    // The context used when DECODER_PARAMETERS carries none.
    static VideoPipelineContext& standalone();
};
