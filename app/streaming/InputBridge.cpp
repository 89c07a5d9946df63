/*
 * Handles only the client's own Ctrl+Alt+Shift key combinations from the stream window. The mouse,
 * touch, gamepad and host-request handlers do nothing, except that the adaptive-trigger block is
 * freed. Q pushes an SDL quit event, and X asks the owner to switch full screen when a desktop
 * environment is present. E tells the owner to quit and exit, then pushes a quit event.
 */
#include "InputBridge.h"

#include <SDL_keyboard.h>
#include <SDL_log.h>
#include <SDL_mouse.h>
#include <SDL_stdinc.h>
#include <SDL_timer.h>

#include <cstdlib>

namespace {

// HAS_DESKTOP_ENVIRONMENT=0 (a kiosk or a bare compositor) turns off the combinations that only make
// sense next to a desktop.
bool hasDesktopEnvironment()
{
    // Unset or empty counts as a desktop environment.
    const char* value = SDL_getenv("HAS_DESKTOP_ENVIRONMENT");
    if (value == nullptr || *value == '\0') {
        return true;
    }
    char* end = nullptr;
    const long number = strtol(value, &end, 10);
    // Only a value that parses completely as decimal zero, such as "0", "00" or "-0", turns it
    // off. strtol skips leading spaces, so " 0" does too, while "0x" or "no" keep the desktop
    // combinations.
    return !(end != value && *end == '\0' && number == 0);
}

void pushQuitEvent()
{
    // Stamped with SDL_GetTicks like events SDL makes itself; the stream loop sees it as an
    // ordinary quit.
    SDL_Event event = {};
    event.type = SDL_QUIT;
    event.quit.timestamp = SDL_GetTicks();
    SDL_PushEvent(&event);
}

} // namespace

InputBridge::InputBridge(Owner* owner, StreamingPreferences*, int, int)
    : m_Owner(owner), m_HasDesktopEnvironment(hasDesktopEnvironment())
{
}

InputBridge::~InputBridge()
{
    // Leaves the capture flag false when the bridge goes away.
    setMouseCaptured(false);
}

void InputBridge::onKeyboardEvent(const SDL_KeyboardEvent& event)
{
    // Only the first press fires a combination; key repeats and releases are ignored, so holding
    // it down acts once.
    if (event.repeat != 0 || event.state != SDL_PRESSED) {
        return;
    }
    const SDL_Keymod mods = SDL_GetModState();
    // All three modifiers must be held; each KMOD mask covers both the left and right key.
    if (!(mods & KMOD_SHIFT) || !(mods & KMOD_CTRL) || !(mods & KMOD_ALT)) {
        return;
    }

    // Matched by key code first, then by scan code, so the combinations work on any layout.
    struct Combo
    {
        SDL_Keycode key;
        SDL_Scancode scanCode;
        bool enabled;
        int action;
    };
    enum
    {
        ACTION_QUIT,
        ACTION_FULL_SCREEN,
        ACTION_QUIT_AND_EXIT,
    };
    const Combo combos[] = {
        {SDLK_q, SDL_SCANCODE_Q, true, ACTION_QUIT},
        {SDLK_x, SDL_SCANCODE_X, m_HasDesktopEnvironment, ACTION_FULL_SCREEN},
        {SDLK_e, SDL_SCANCODE_E, true, ACTION_QUIT_AND_EXIT},
    };
    const Combo* match = nullptr;
    // Every key code is tried before any scan code, so a layout's letter wins. A physical Q
    // position still quits on a layout where it types another letter, as long as that letter is
    // not X or E.
    for (const Combo& combo : combos) {
        if (combo.enabled && combo.key == event.keysym.sym) {
            match = &combo;
            break;
        }
    }
    for (const Combo& combo : combos) {
        // The null check keeps the first scan-code match, since this loop does not break.
        if (match == nullptr && combo.enabled && combo.scanCode == event.keysym.scancode) {
            match = &combo;
        }
    }
    if (match == nullptr) {
        return;
    }

    switch (match->action) {
    case ACTION_QUIT:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected quit key combo");
        pushQuitEvent();
        break;
    case ACTION_FULL_SCREEN:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected full-screen toggle combo");
        m_Owner->switchFullScreen();
        releaseAllKeys();
        break;
    case ACTION_QUIT_AND_EXIT:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected quitAndExit key combo");
        // The owner is told before the quit event is queued behind it.
        m_Owner->quitAndExit(true);
        pushQuitEvent();
        break;
    default:
        break;
    }
}

void InputBridge::onMouseButton(const SDL_MouseButtonEvent&) {}
void InputBridge::onMouseMotion(const SDL_MouseMotionEvent&) {}
void InputBridge::onMouseWheel(const SDL_MouseWheelEvent&) {}
void InputBridge::onTouchFinger(const SDL_TouchFingerEvent&) {}
void InputBridge::onJoystickAdded(const SDL_JoyDeviceEvent&) {}
void InputBridge::onJoystickBattery(const SDL_JoyBatteryEvent&) {}
void InputBridge::onControllerAxis(const SDL_ControllerAxisEvent&) {}
void InputBridge::onControllerButton(const SDL_ControllerButtonEvent&) {}
void InputBridge::onControllerDevice(const SDL_ControllerDeviceEvent&) {}
void InputBridge::onControllerTouchpad(const SDL_ControllerTouchpadEvent&) {}
void InputBridge::onControllerSensor(const SDL_ControllerSensorEvent&) {}

void InputBridge::applyRumble(uint16_t, uint16_t, uint16_t) {}
void InputBridge::applyTriggerRumble(uint16_t, uint16_t, uint16_t) {}
void InputBridge::applyMotionReportRate(uint16_t, uint8_t, uint16_t) {}
void InputBridge::applyControllerLed(uint16_t, uint8_t, uint8_t, uint8_t) {}

void InputBridge::applyAdaptiveTriggers(uint16_t, uint8_t* effectBlock)
{
    // Freed even though no effect is applied, so every call still releases the caller's buffer.
    SDL_free(effectBlock);
}

void InputBridge::setMouseCaptured(bool captured)
{
    // Only records the flag; the window and cursor are not touched.
    m_MouseCaptured = captured;
}
