#pragma once

#include <SDL_video.h>

// Full screen is something a window manager does: on a display server without one (a bare X server:
// kiosks, Xvfb) the request is ignored by the server while SDL already lays the picture out for a
// window the size of the display, so the top of the picture and the overlay are cut off. The stream
// window asks this before going full screen. Stream event-loop thread only.
class WindowManagerProbe
{
public:
    // False when the window's X server has no window manager; true otherwise (Wayland compositors
    // and the other back ends always manage their windows).
    static bool present(SDL_Window* window);
};
