#pragma once

#include <SDL_video.h>

// A source of vertical-blank ticks for frame pacing. Created, initialised and destroyed by the pacer;
// waitForVerticalBlank runs on the pacer's vsync thread.
class IVsyncSource
{
public:
    virtual ~IVsyncSource() = default;
    virtual bool initialize(SDL_Window* window, int displayFps) = 0;
    // True when the source signals blanks by itself instead of being waited on.
    virtual bool signalsAsynchronously() = 0;
    virtual bool waitForVerticalBlank() { return false; }
};
