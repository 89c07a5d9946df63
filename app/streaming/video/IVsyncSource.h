#pragma once

#include <SDL_video.h>

// A source of vertical-blank ticks for frame pacing. Created, initialised and destroyed by the pacer
// on the stream loop thread; waitForVerticalBlank runs on the pacer's "PacerVsync" thread.
class IVsyncSource
{
public:
    virtual ~IVsyncSource() = default;
    virtual bool initialize(SDL_Window* window, int displayFps) = 0;
    // True when the source signals blanks by itself (through FramePacer::signalVsync) instead of
    // being waited on.
    virtual bool signalsAsynchronously() = 0;
    // Blocks until the next vertical blank; false when the source could not wait this time, and the
    // pacer then waits one refresh period by itself.
    virtual bool waitForVerticalBlank() { return false; }
};
