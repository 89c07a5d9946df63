// Mouse buttons, motion and the wheel.

#include "InputBridge.h"

#include <StreamProtocol.h>

#include <SDL.h>

#include <algorithm>

void InputBridge::onMouseButton(const SDL_MouseButtonEvent& event)
{
    // Mouse events that SDL synthesizes from touch are ignored; touch input is handled through
    // onTouchFinger instead.
    if (event.which == SDL_TOUCH_MOUSEID) {
        return;
    }
    const bool pressed = event.state == SDL_PRESSED;
    // While not captured, both the press and the release are swallowed; only a left release inside
    // the picture takes capture.
    if (!isMouseCaptured()) {
        // The click that captures the mouse is the user's, not the host's.
        if (!pressed && event.button == SDL_BUTTON_LEFT && inVideoArea(videoArea(), event.x, event.y)) {
            setMouseCaptured(true);
        }
        return;
    }
    // Presses outside the picture are dropped in absolute mode, but releases pass, so a button
    // pressed inside and released outside is still released at the host.
    if (m_AbsoluteMouseMode && pressed && !inVideoArea(videoArea(), event.x, event.y)) {
        return;
    }

    int button;
    switch (event.button) {
    case SDL_BUTTON_LEFT:
        button = BUTTON_LEFT;
        break;
    case SDL_BUTTON_MIDDLE:
        button = BUTTON_MIDDLE;
        break;
    case SDL_BUTTON_RIGHT:
        button = BUTTON_RIGHT;
        break;
    case SDL_BUTTON_X1:
        button = BUTTON_X1;
        break;
    case SDL_BUTTON_X2:
        button = BUTTON_X2;
        break;
    default:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Unhandled button event: %d", event.button);
        return;
    }
    if (m_SwapMouseButtons) {
        if (button == BUTTON_LEFT) {
            button = BUTTON_RIGHT;
        } else if (button == BUTTON_RIGHT) {
            button = BUTTON_LEFT;
        }
    }
    queueMouseButton(pressed ? BUTTON_ACTION_PRESS : BUTTON_ACTION_RELEASE, button);
}

// SDL_GETEVENT removes each pending motion from SDL's queue, so it is not handled again; deltas
// are summed and the last position kept, e.g. xrel 3 then 5 sends one move of 8.
void InputBridge::onMouseMotion(const SDL_MouseMotionEvent& event)
{
    if (!isMouseCaptured() || event.which == SDL_TOUCH_MOUSEID) {
        return;
    }

    // Fold every motion SDL still holds into this one: a burst becomes one packet.
    int deltaX = event.xrel;
    int deltaY = event.yrel;
    int x = event.x;
    int y = event.y;
    SDL_Event queued;
    while (SDL_PeepEvents(&queued, 1, SDL_GETEVENT, SDL_MOUSEMOTION, SDL_MOUSEMOTION) == 1) {
        // Touch-synthesized motion is still removed from the queue but adds nothing.
        if (queued.motion.which == SDL_TOUCH_MOUSEID) {
            continue;
        }
        deltaX += queued.motion.xrel;
        deltaY += queued.motion.yrel;
        x = queued.motion.x;
        y = queued.motion.y;
    }

    if (!m_AbsoluteMouseMode) {
        queueRelativeMouseMove(static_cast<short>(deltaX), static_cast<short>(deltaY));
        return;
    }

    const SDL_Rect area = videoArea();
    const bool inside = inVideoArea(area, x, y);
    // Positions are clamped to the picture, so a point 20 pixels left of it reports x 0 and one
    // past the right edge reports area.w.
    const int relativeX = std::clamp(x - area.x, 0, area.w);
    const int relativeY = std::clamp(y - area.y, 0, area.h);
    const uint32_t buttons = SDL_GetMouseState(nullptr, nullptr);
    // A drag out of the picture ends only once no button is held; the workaround flag then
    // releases SDL's mouse capture.
    if (buttons == 0 && m_DragOut) {
        if (m_ManualCaptureWorkaround) {
            SDL_CaptureMouse(SDL_FALSE);
        }
        m_DragOut = false;
    }

    // Outside the picture only the crossing itself is sent, unless a drag keeps reporting the edge.
    if (inside || inside != m_LastInside || inside != m_DragOut) {
        queueAbsoluteMousePosition(static_cast<short>(relativeX), static_cast<short>(relativeY),
                                   static_cast<short>(area.w), static_cast<short>(area.h));
    }

    if (inside != m_LastInside) {
        // Leaving the picture with any button held starts a drag-out, which keeps positions
        // flowing until the buttons are released.
        if (!inside || m_CursorShownByUser) {
            SDL_ShowCursor(SDL_ENABLE);
            if (!inside && buttons != 0) {
                m_DragOut = true;
            }
        } else {
            SDL_ShowCursor(SDL_DISABLE);
        }
        m_LastInside = inside;
    }
}

void InputBridge::onMouseWheel(const SDL_MouseWheelEvent& event)
{
    if (!isMouseCaptured() || event.which == SDL_TOUCH_MOUSEID) {
        return;
    }
    if (m_AbsoluteMouseMode) {
        int x = 0;
        int y = 0;
        SDL_GetMouseState(&x, &y);
        // In absolute mode the wheel is ignored while the pointer is outside the picture.
        if (!inVideoArea(videoArea(), x, y)) {
            return;
        }
    }
    const float direction = m_ReverseScroll ? -1.0f : 1.0f;
    // Each notch becomes 120 units: preciseY 0.5 gives 60, or -60 with reverse scrolling; the
    // horizontal axis uses the same sign.
    if (event.preciseY != 0.0f) {
        queueScroll(static_cast<short>(direction * event.preciseY * 120));
    }
    if (event.preciseX != 0.0f) {
        queueHorizontalScroll(static_cast<short>(direction * event.preciseX * 120));
    }
}
