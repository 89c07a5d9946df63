#pragma once

#include <SDL_rect.h>
#include <SDL_video.h>

// Codes of the stream loop's SDL user events (type SDL_USEREVENT), shared by the pipeline, which
// posts frame-ready, and the session's loop, which handles all of them.
enum StreamUserEvent
{
    SUE_FRAME_READY = 0,
    SUE_FLUSH_BARRIER = 100,
    SUE_RUMBLE = 101,
    SUE_TRIGGER_RUMBLE = 102,
    SUE_MOTION_EVENT_STATE = 103,
    SUE_CONTROLLER_LED = 104,
    SUE_ADAPTIVE_TRIGGERS = 105,
};

// Window and display helpers used by both the session and the renderers. Any thread that may use SDL
// video (in practice the stream loop thread and the render thread).
class StreamUtils
{
public:
    // Fits src into dst keeping src's aspect ratio, centring it; the bars are what is left of dst.
    // A source or destination without area leaves dst unchanged.
    static void scaleSourceToDestinationSurface(const SDL_Rect& src, SDL_Rect& dst);

    // The refresh rate of the window's display (its full-screen mode when exclusive); 60 when SDL
    // cannot tell, as under Xvfb, which reports 0.
    static int displayRefreshRate(SDL_Window* window);

    // Whether a display refreshing at refreshRate shows every frame of an fps stream for the same
    // time. A rate of 0 (unknown) is a multiple of nothing.
    static bool isRefreshRateMultipleOf(int refreshRate, int fps);
};
