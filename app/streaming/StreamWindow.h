#pragma once

#include <SDL_rect.h>
#include <SDL_surface.h>
#include <SDL_video.h>

#include <cstdint>

class QWindow;

// The SDL window a stream is shown in: where it opens, its icon, and the display mode it takes in
// exclusive full screen. Created, used and destroyed on the session's event-loop thread (the GUI
// thread); the geometry helpers also run during the session's set-up on the same thread.
class StreamWindow
{
public:
    // Exclusive full screen, and full screen on the desktop (a borderless window covering it).
    static constexpr uint32_t kFullScreenExclusive = SDL_WINDOW_FULLSCREEN;
    static constexpr uint32_t kFullScreenDesktop = SDL_WINDOW_FULLSCREEN_DESKTOP;

    struct Geometry
    {
        int x = SDL_WINDOWPOS_CENTERED;
        int y = SDL_WINDOWPOS_CENTERED;
        int width = 0;
        int height = 0;
    };

    StreamWindow() = default;
    ~StreamWindow();
    StreamWindow(const StreamWindow&) = delete;
    StreamWindow& operator=(const StreamWindow&) = delete;

    // Where a window for a stream of this size opens: on the window's display once it exists, else on
    // the display that shows the Qt window (qtWindow may be null).
    Geometry computeGeometry(QWindow* qtWindow, int streamWidth, int streamHeight) const;

    // Creates the window with the Vulkan flag added, and without it when that fails. False with the
    // error logged when neither works.
    bool create(const char* title, const Geometry& geometry, uint32_t flags);
    // The icon from the program's resources; silently none when the resource is missing.
    void setIconFromResource(const char* resourcePath);
    void destroy();

    SDL_Window* window() const { return m_Window; }
    int displayIndex() const;
    bool isFullScreen() const;
    bool isMinimized() const;

    // Chooses the mode used in exclusive full screen: the desktop's size at a refresh rate that is a
    // multiple of the stream's, else a mode at least the video's size, else the desktop mode.
    void pickFullScreenDisplayMode(int videoWidth, int videoHeight, int fps);

    // Enters full screen with `mode` (falling back from exclusive to desktop full screen) or leaves
    // it. Returns the mode in effect afterwards (0 when windowed, as without a window manager).
    uint32_t setFullScreen(bool fullScreen, uint32_t mode);

    // Refresh rate of the window's display (60 when unknown).
    int refreshRate() const;

    // Whether any display has usable bounds smaller than its full bounds (reserved desktop areas
    // such as panels); asked once per process.
    static bool desktopHasReservedAreas();

private:
    SDL_Window* m_Window = nullptr;
    SDL_Surface* m_Icon = nullptr;

};
