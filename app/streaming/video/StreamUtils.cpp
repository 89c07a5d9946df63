/*
 * Geometry and display-rate helpers over SDL: an aspect-preserving fit of a source rectangle into
 * a destination, the window's refresh rate with a 60 Hz fallback, and a divisibility test between
 * rates.
 */
#include "StreamUtils.h"

#include <SDL_log.h>

#include <cmath>

void StreamUtils::scaleSourceToDestinationSurface(const SDL_Rect& src, SDL_Rect& dst)
{
    if (src.w <= 0 || src.h <= 0 || dst.w <= 0 || dst.h <= 0) {
        return;
    }
    const int dstH = static_cast<int>(std::ceil(static_cast<float>(dst.w) * src.h / src.w));
    const int dstW = static_cast<int>(std::ceil(static_cast<float>(dst.h) * src.w / src.h));
    // Example: 1920x1080 into 1000x1000 gives dstH ceil(562.5) = 563, which fits, so y moves by
    // 218 and h becomes 563.
    if (dstH > dst.h) {
        dst.x += (dst.w - dstW) / 2;
        dst.w = dstW;
    } else {
        dst.y += (dst.h - dstH) / 2;
        dst.h = dstH;
    }
}

int StreamUtils::displayRefreshRate(SDL_Window* window)
{
    int displayIndex = SDL_GetWindowDisplayIndex(window);
    if (displayIndex < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to get current display: %s", SDL_GetError());
        displayIndex = 0;
    }

    SDL_DisplayMode mode;
    // FULLSCREEN_DESKTOP includes the FULLSCREEN bit, so this equality holds only for exclusive
    // full screen.
    if ((SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN) {
        if (SDL_GetWindowDisplayMode(window, &mode) != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowDisplayMode() failed: %s",
                         SDL_GetError());
            return 60;
        }
    } else if (SDL_GetCurrentDisplayMode(displayIndex, &mode) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetCurrentDisplayMode() failed: %s", SDL_GetError());
        return 60;
    }

    if (mode.refresh_rate == 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Refresh rate unknown; assuming 60 Hz");
        return 60;
    }
    return mode.refresh_rate;
}

bool StreamUtils::isRefreshRateMultipleOf(int refreshRate, int fps)
{
    // 120 Hz with 60 fps gives true; 144 Hz with 60 fps does not.
    return refreshRate > 0 && fps > 0 && refreshRate % fps == 0;
}
