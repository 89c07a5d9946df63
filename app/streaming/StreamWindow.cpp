/*
 * Places, creates and configures the SDL window a stream plays in. computeGeometry picks a display
 * and a size before the window exists, create makes the window from that geometry,
 * setIconFromResource gives it an icon, and pickFullScreenDisplayMode and setFullScreen govern
 * exclusive and desktop full screen. The class holds two resources, the window and its icon
 * surface. destroy releases both and clears the pointers, and the destructor calls it. Methods
 * that need the window return early, or give a neutral value, while it is null.
 */
#include "StreamWindow.h"

#include "WindowManagerProbe.h"
#include <streaming/video/StreamUtils.h>

#include <QImage>
#include <QScreen>
#include <QWindow>

#include <SDL_log.h>
#include <SDL_stdinc.h>

#include <cmath>
#include <cstdlib>

namespace {

// Finds the SDL display whose bounds start at the same top-left corner as the Qt window's screen,
// because the two libraries number displays independently. Falls back to display 0 when there is
// no screen, when no origin matches, or when every bounds query fails.
int displayForQtWindow(QWindow* qtWindow)
{
    if (qtWindow == nullptr || qtWindow->screen() == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Qt window is not associated with a QScreen!");
        return 0;
    }
    const QRect screen = qtWindow->screen()->geometry();
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Qt UI screen is at (%d,%d)", screen.x(), screen.y());
    const int count = SDL_GetNumVideoDisplays();
    for (int i = 0; i < count; i++) {
        SDL_Rect bounds;
        if (SDL_GetDisplayBounds(i, &bounds) != 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDisplayBounds(%d) failed: %s", i,
                        SDL_GetError());
            continue;
        }
        if (bounds.x == screen.x() && bounds.y == screen.y()) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL found matching display %d", i);
            return i;
        }
    }
    return 0;
}

// Clearing the lowest bit rounds a non-negative value down to an even one, e.g. 1537 becomes 1536.
int roundDownToEven(int value)
{
    return value & ~1;
}

// Returns true only for a non-empty value that atoi reads as nonzero, so "1" gives true while "0"
// or "yes" give false. isSet reports whether the variable is non-empty at all, which lets callers
// tell an explicit false from an absent variable.
bool envFlag(const char* name, bool* isSet)
{
    const char* value = SDL_getenv(name);
    if (isSet != nullptr) {
        *isSet = value != nullptr && *value != '\0';
    }
    return value != nullptr && *value != '\0' && atoi(value) != 0;
}

} // namespace

StreamWindow::~StreamWindow()
{
    destroy();
}

bool StreamWindow::desktopHasReservedAreas()
{
    // The function-local static is initialized once, on the first call, so the answer reflects the
    // displays present then and is not refreshed. A display counts when its usable bounds are
    // narrower or shorter than its full bounds; displays whose queries fail are skipped.
    static const bool reserved = [] {
        const int count = SDL_GetNumVideoDisplays();
        for (int i = 0; i < count; i++) {
            SDL_Rect full;
            SDL_Rect usable;
            if (SDL_GetDisplayBounds(i, &full) == 0 && SDL_GetDisplayUsableBounds(i, &usable) == 0 &&
                (usable.w < full.w || usable.h < full.h)) {
                return true;
            }
        }
        return false;
    }();
    return reserved;
}

StreamWindow::Geometry StreamWindow::computeGeometry(QWindow* qtWindow, int streamWidth,
                                                     int streamHeight) const
{
    // Before the window exists it has no display index of its own, so the Qt window's screen
    // decides which display the window is centred on.
    const int display =
        m_Window != nullptr ? SDL_GetWindowDisplayIndex(m_Window) : displayForQtWindow(qtWindow);

    Geometry geometry;
    // The centred-on-display values are SDL's encoded positions, not pixel coordinates; SDL
    // resolves them when the window is created.
    geometry.x = static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(display));
    geometry.y = static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(display));
    geometry.width = streamWidth;
    geometry.height = streamHeight;

    SDL_Rect usable = {};
    // A failed query leaves usable zeroed, and a zero width makes the code below use the full
    // display bounds instead.
    if (SDL_GetDisplayUsableBounds(display, &usable) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDisplayUsableBounds() failed: %s", SDL_GetError());
        usable = {};
    }

    // With panels already carved out of the usable area, a stream that fits inside it keeps its
    // native size. Without reserved areas, even a fitting stream goes through the 80% box below: a
    // 1920x1080 stream on a 1920x1080 display is shrunk.
    if (usable.w != 0 && desktopHasReservedAreas() && usable.w >= streamWidth && usable.h >= streamHeight) {
        // The desktop keeps its panels out of the usable area already; a stream that fits is shown
        // pixel for pixel.
        return geometry;
    }

    SDL_Rect area = usable;
    if (usable.w == 0) {
        if (SDL_GetDisplayBounds(display, &area) != 0) {
            return geometry;
        }
    }

    // A window that leaves room for the desktop around it, keeping the stream's aspect ratio.
    SDL_Rect box = {0, 0, roundDownToEven(static_cast<int>(area.w * 0.8f)),
                    roundDownToEven(static_cast<int>(area.h * 0.8f))};
    // The box is 80% of the area, rounded down to even sizes, so a 1920x1080 display gives
    // 1536x864. A 1280x720 stream is smaller on both sides and keeps its size. The test is strict,
    // so a stream that reaches the box on either side, even one exactly the box's size, goes
    // through the scaling.
    if (streamWidth < box.w && streamHeight < box.h) {
        return geometry;
    }
    const SDL_Rect source = {0, 0, streamWidth, streamHeight};
    // The box's width and height after this call become the window size; the position stays
    // centred on the display.
    StreamUtils::scaleSourceToDestinationSurface(source, box);
    geometry.width = box.w;
    geometry.height = box.h;
    return geometry;
}

bool StreamWindow::create(const char* title, const Geometry& geometry, uint32_t flags)
{
    // The Vulkan flag is tried first, together with the caller's flags. When SDL refuses it, the
    // window is created again with the caller's flags alone.
    m_Window = SDL_CreateWindow(title, geometry.x, geometry.y, geometry.width, geometry.height,
                                flags | SDL_WINDOW_VULKAN);
    if (m_Window == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateWindow() failed with platform flags: %s",
                    SDL_GetError());
        m_Window = SDL_CreateWindow(title, geometry.x, geometry.y, geometry.width, geometry.height, flags);
        if (m_Window == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateWindow() failed: %s", SDL_GetError());
            return false;
        }
    }
    return true;
}

void StreamWindow::setIconFromResource(const char* resourcePath)
{
    if (m_Window == nullptr) {
        return;
    }
    QImage image(QString::fromUtf8(resourcePath));
    if (image.isNull()) {
        return;
    }
    // Scaling keeps the aspect ratio within 32x32, so a 64x48 image becomes 32x24, and the surface
    // is created at the scaled size.
    image = image.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                .convertToFormat(QImage::Format_RGBA8888);
    // SDL keeps no reference to the pixels after setting the icon, but the surface is kept (and
    // freed with the window) so its memory outlives any lazy use by the window system layer.
    m_Icon = SDL_CreateRGBSurfaceWithFormat(0, image.width(), image.height(), 32, SDL_PIXELFORMAT_ABGR8888);
    if (m_Icon == nullptr) {
        return;
    }
    // Rows are copied one at a time because the surface's pitch may be wider than the image's
    // width times 4 bytes.
    for (int y = 0; y < image.height(); y++) {
        memcpy(static_cast<uint8_t*>(m_Icon->pixels) + static_cast<size_t>(y) * m_Icon->pitch,
               image.constScanLine(y), static_cast<size_t>(image.width()) * 4);
    }
    SDL_SetWindowIcon(m_Window, m_Icon);
}

void StreamWindow::destroy()
{
    // Both pointers are cleared, so a second call, such as the destructor's after an explicit
    // destroy, does nothing.
    if (m_Window != nullptr) {
        SDL_DestroyWindow(m_Window);
        m_Window = nullptr;
    }
    if (m_Icon != nullptr) {
        SDL_FreeSurface(m_Icon);
        m_Icon = nullptr;
    }
}

int StreamWindow::displayIndex() const
{
    return m_Window != nullptr ? SDL_GetWindowDisplayIndex(m_Window) : -1;
}

bool StreamWindow::isFullScreen() const
{
    // SDL_WINDOW_FULLSCREEN is a bit of both full-screen kinds, so this is true for exclusive and
    // for desktop full screen alike.
    return m_Window != nullptr && (SDL_GetWindowFlags(m_Window) & SDL_WINDOW_FULLSCREEN) != 0;
}

bool StreamWindow::isMinimized() const
{
    return m_Window != nullptr && (SDL_GetWindowFlags(m_Window) & SDL_WINDOW_MINIMIZED) != 0;
}

int StreamWindow::refreshRate() const
{
    return StreamUtils::displayRefreshRate(m_Window);
}

void StreamWindow::pickFullScreenDisplayMode(int videoWidth, int videoHeight, int fps)
{
    if (m_Window == nullptr) {
        return;
    }
    const int display = SDL_GetWindowDisplayIndex(m_Window);
    SDL_DisplayMode desktop;
    if (SDL_GetDesktopDisplayMode(display, &desktop) != 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDesktopDisplayMode() failed: %s", SDL_GetError());
        return;
    }

    bool matchSet = false;
    // An explicit MATCH_DISPLAY_MODE_TO_VIDEO wins, whether true or false. Only when it is absent
    // or empty do GL_IS_SLOW and the video driver decide.
    bool matchToVideo = envFlag("MATCH_DISPLAY_MODE_TO_VIDEO", &matchSet);
    if (!matchSet) {
        // Where the GPU composes slowly (or there is no compositor), scaling is best left to the
        // display.
        const char* driver = SDL_GetCurrentVideoDriver();
        matchToVideo = envFlag("GL_IS_SLOW", nullptr) || (driver != nullptr && strcmp(driver, "KMSDRM") == 0);
    }

    SDL_DisplayMode best = {};
    bool found = false;
    const int count = SDL_GetNumDisplayModes(display);
    // First choice, unless the mode should match the video: the desktop's resolution at a refresh
    // rate that is a multiple of fps, taking the highest such rate.
    if (!matchToVideo) {
        for (int i = 0; i < count; i++) {
            SDL_DisplayMode mode;
            if (SDL_GetDisplayMode(display, i, &mode) != 0) {
                continue;
            }
            if (mode.w == desktop.w && mode.h == desktop.h &&
                StreamUtils::isRefreshRateMultipleOf(mode.refresh_rate, fps)) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                            "Found display mode with desktop resolution: %dx%dx%d", mode.w, mode.h,
                            mode.refresh_rate);
                if (!found || mode.refresh_rate > best.refresh_rate) {
                    best = mode;
                    found = true;
                }
            }
        }
    }

    // Used when the mode should match the video, or when no desktop-sized mode suits the rate. It
    // takes any mode at least the video's size with a suitable rate and ignores modes slower than
    // the current best. Among the rest, the aspect ratio closest to the video's wins, and a later
    // mode wins a tie. A faster rate alone does not displace a best with a closer aspect: with
    // 1920x1080 video, a best of 1920x1080@60 is kept over 1920x1200@120.
    if (!found) {
        // A zero video height gives an aspect of 0 instead of dividing by zero.
        const float videoAspect = videoHeight > 0 ? static_cast<float>(videoWidth) / videoHeight : 0.0f;
        for (int i = 0; i < count; i++) {
            SDL_DisplayMode mode;
            if (SDL_GetDisplayMode(display, i, &mode) != 0) {
                continue;
            }
            if (mode.w < videoWidth || mode.h < videoHeight ||
                !StreamUtils::isRefreshRateMultipleOf(mode.refresh_rate, fps)) {
                continue;
            }
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Found display mode with video resolution: %dx%dx%d",
                        mode.w, mode.h, mode.refresh_rate);
            // Until a mode is found, best is zeroed, so its rate of 0 lets every mode through.
            if (mode.refresh_rate < best.refresh_rate) {
                continue;
            }
            const float modeAspect = static_cast<float>(mode.w) / mode.h;
            const float bestAspect = found ? static_cast<float>(best.w) / best.h : 0.0f;
            if (!found || std::fabs(modeAspect - videoAspect) <= std::fabs(bestAspect - videoAspect)) {
                best = mode;
                found = true;
            }
        }
    }

    if (!found) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No matching display mode found; using desktop mode");
        best = desktop;
    }

    // SDL_WINDOW_FULLSCREEN_DESKTOP includes the SDL_WINDOW_FULLSCREEN bit, so masking with it and
    // comparing to the exclusive flag singles out exclusive full screen, where the chosen mode is
    // in effect.
    if ((SDL_GetWindowFlags(m_Window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Chosen best display mode: %dx%dx%d", best.w, best.h,
                    best.refresh_rate);
    }
    // The mode is set in every case; SDL uses it when the window is, or later becomes, exclusive
    // full screen.
    SDL_SetWindowDisplayMode(m_Window, &best);
}

uint32_t StreamWindow::setFullScreen(bool fullScreen, uint32_t mode)
{
    if (m_Window == nullptr) {
        return 0;
    }
    if (!fullScreen) {
        if (SDL_SetWindowFullscreen(m_Window, 0) != 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Fullscreen transition failed: %s", SDL_GetError());
        }
        // Masking with kFullScreenDesktop gives 0 when windowed, kFullScreenExclusive when
        // exclusive and kFullScreenDesktop when desktop full screen, so after a failed exit the
        // caller sees the mode still in effect.
        return SDL_GetWindowFlags(m_Window) & kFullScreenDesktop;
    }
    // Without a window manager the switch is not attempted and the result is 0.
    if (!WindowManagerProbe::present(m_Window)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "No window manager is running: full screen is not available; the stream stays in its window");
        return 0;
    }
    if (SDL_SetWindowFullscreen(m_Window, mode) != 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Fullscreen transition failed: %s", SDL_GetError());
        // Only a failed exclusive switch falls back, to desktop full screen. A failed desktop
        // switch is not retried, and the returned flags show what took effect.
        if (mode == kFullScreenExclusive) {
            SDL_SetWindowFullscreen(m_Window, kFullScreenDesktop);
        }
    }
    return SDL_GetWindowFlags(m_Window) & kFullScreenDesktop;
}
