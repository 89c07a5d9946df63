/*
 * Routes each SDL event of the stream window to the bridge's handlers and unpacks the host's
 * gamepad requests from user events. It also holds the window-facing half of the bridge:
 * construction from the settings, mouse capture and release, pointer confinement and the keyboard
 * grab. Capture state is SDL's relative mouse mode plus m_AbsoluteCaptured. setMouseCaptured
 * always ends by deriving confinement and the keyboard grab again from that state, so both must
 * follow any capture change. The constructor reads the ignored gamepad GUIDs before it computes
 * the gamepad mask, because the mask skips ignored pads.
 */
#include "InputBridge.h"

#include <streaming/video/StreamUtils.h>

#include <SDL.h>

#include <cstdlib>

namespace {

// HAS_DESKTOP_ENVIRONMENT=0 (a kiosk or a bare compositor) turns off what only makes sense next to a
// desktop and always captures system keys.
bool hasDesktopEnvironment()
{
    // Unset or empty counts as a desktop.
    const char* value = SDL_getenv("HAS_DESKTOP_ENVIRONMENT");
    if (value == nullptr || *value == '\0') {
        return true;
    }
    char* end = nullptr;
    // Only a value that parses entirely as the integer zero turns the desktop off. "0" and "00"
    // give false; "", "1" and "0x" give true.
    const long number = strtol(value, &end, 10);
    return !(end != value && *end == '\0' && number == 0);
}

std::string envText(const char* name)
{
    const char* value = SDL_getenv(name);
    return value != nullptr ? value : "";
}

// User events carry plain integers in their pointer fields; this turns one back into a number
// without any conversion.
uintptr_t unpackWord(void* value)
{
    return reinterpret_cast<uintptr_t>(value);
}

} // namespace

bool InputBridge::handleEvent(const SDL_Event& event)
{
    switch (event.type) {
    case SDL_DISPLAYEVENT:
        // The display count feeds applyPointerConfinement's automatic choice, so a hot-plug can
        // change whether the pointer is confined.
        if (event.display.event == SDL_DISPLAYEVENT_CONNECTED ||
            event.display.event == SDL_DISPLAYEVENT_DISCONNECTED) {
            applyPointerConfinement();
        }
        return true;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        onKeyboardEvent(event.key);
        return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        onMouseButton(event.button);
        return true;
    case SDL_MOUSEMOTION:
        onMouseMotion(event.motion);
        return true;
    case SDL_MOUSEWHEEL:
        onMouseWheel(event.wheel);
        return true;
    case SDL_JOYDEVICEADDED:
        onJoystickAdded(event.jdevice);
        return true;
    case SDL_JOYBATTERYUPDATED:
        onJoystickBattery(event.jbattery);
        return true;
    case SDL_CONTROLLERAXISMOTION:
        onControllerAxis(event.caxis);
        return true;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        onControllerButton(event.cbutton);
        return true;
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED:
    case SDL_CONTROLLERDEVICEREMAPPED:
        onControllerDevice(event.cdevice);
        return true;
    case SDL_CONTROLLERTOUCHPADDOWN:
    case SDL_CONTROLLERTOUCHPADMOTION:
    case SDL_CONTROLLERTOUCHPADUP:
        onControllerTouchpad(event.ctouchpad);
        return true;
    case SDL_CONTROLLERSENSORUPDATE:
        onControllerSensor(event.csensor);
        return true;
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION:
    case SDL_FINGERUP:
        onTouchFinger(event.tfinger);
        return true;
    case SDL_USEREVENT:
        // Only the host-request codes are claimed; any other user event returns false and is left
        // to the stream loop.
        return handleHostRequest(event.user);
    default:
        return false;
    }
}

// The host's gamepad requests, packed into user events by the core's callbacks.
bool InputBridge::handleHostRequest(const SDL_UserEvent& event)
{
    const auto controller = static_cast<uint16_t>(unpackWord(event.data1));
    // Two values share data2: the first in bits 16-31 and the second in bits 0-15. For the LED
    // request, red is in bits 16-23, green in 8-15 and blue in 0-7.
    const uintptr_t packed = unpackWord(event.data2);
    switch (event.code) {
    case SUE_RUMBLE:
        applyRumble(controller, static_cast<uint16_t>(packed >> 16), static_cast<uint16_t>(packed & 0xFFFF));
        return true;
    case SUE_TRIGGER_RUMBLE:
        applyTriggerRumble(controller, static_cast<uint16_t>(packed >> 16),
                           static_cast<uint16_t>(packed & 0xFFFF));
        return true;
    case SUE_MOTION_EVENT_STATE:
        applyMotionReportRate(controller, static_cast<uint8_t>(packed >> 16),
                              static_cast<uint16_t>(packed & 0xFFFF));
        return true;
    case SUE_CONTROLLER_LED:
        applyControllerLed(controller, static_cast<uint8_t>(packed >> 16), static_cast<uint8_t>(packed >> 8),
                           static_cast<uint8_t>(packed));
        return true;
    case SUE_ADAPTIVE_TRIGGERS:
        // Here data2 is a real pointer to an SDL_malloc'd block, not packed numbers;
        // applyAdaptiveTriggers takes ownership and frees it.
        applyAdaptiveTriggers(controller, static_cast<uint8_t*>(event.data2));
        return true;
    default:
        return false;
    }
}

InputBridge::InputBridge(Owner* owner, const Settings& settings, int streamWidth, int streamHeight)
    : m_Owner(owner), m_HasDesktopEnvironment(hasDesktopEnvironment()),
      m_MultiController(settings.multiController), m_GamepadMouse(settings.gamepadMouse),
      m_SwapMouseButtons(settings.swapMouseButtons), m_ReverseScroll(settings.reverseScrollDirection),
      m_SwapFaceButtons(settings.swapFaceButtons), m_CaptureSysKeysMode(settings.captureSysKeysMode),
      m_AbsoluteMouseMode(settings.absoluteMouseMode), m_AbsoluteTouchMode(settings.absoluteTouchMode),
      m_StreamWidth(streamWidth), m_StreamHeight(streamHeight)
{
    if (!m_HasDesktopEnvironment) {
        // Without a desktop, system keys are always captured, whatever the user chose.
        m_CaptureSysKeysMode = CSK_ALWAYS;
    }

    // Older SDL releases capture the mouse on their own whenever a button is held, which fights the
    // capture this bridge manages while dragging out of the picture in absolute mode.
    SDL_version version;
    SDL_GetVersion(&version);
    if ((version.major == 2 && version.minor >= 30 && version.patch >= 50) ||
        SDL_GetHint("SDL3_VERSION") != nullptr) {
        m_ManualCaptureWorkaround = false;
    } else {
        m_ManualCaptureWorkaround = true;
        SDL_SetHint("SDL_MOUSE_AUTO_CAPTURE", "0");
    }

    SDL_SetHint("SDL_ALLOW_ALT_TAB_WHILE_GRABBED", "0");
    SDL_SetHint("SDL_MOUSE_FOCUS_CLICKTHROUGH", "1");

    // The third field is the combo's enabled flag. The Z, X, D and K combinations follow the
    // desktop flag and are off without one; the others are always on.
    m_KeyCombos = {
        {SDLK_q, SDL_SCANCODE_Q, true},
        {SDLK_z, SDL_SCANCODE_Z, m_HasDesktopEnvironment},
        {SDLK_x, SDL_SCANCODE_X, m_HasDesktopEnvironment},
        {SDLK_s, SDL_SCANCODE_S, true},
        {SDLK_m, SDL_SCANCODE_M, true},
        {SDLK_c, SDL_SCANCODE_C, true},
        {SDLK_d, SDL_SCANCODE_D, m_HasDesktopEnvironment},
        {SDLK_v, SDL_SCANCODE_V, true},
        {SDLK_l, SDL_SCANCODE_L, true},
        {SDLK_e, SDL_SCANCODE_E, true},
        {SDLK_k, SDL_SCANCODE_K, m_HasDesktopEnvironment},
    };

    const std::string guids = envText("STREAM_IGNORE_DEVICE_GUIDS");
    size_t start = 0;
    // Splits the comma-separated list and skips empty pieces. "a,,b," yields "a" and "b"; an empty
    // variable runs the loop once and adds nothing.
    while (start <= guids.size()) {
        size_t end = guids.find(',', start);
        if (end == std::string::npos) {
            end = guids.size();
        }
        if (end > start) {
            m_IgnoredGamepadGuids.push_back(guids.substr(start, end - start));
        }
        start = end + 1;
    }

    // Must come after the GUID list is filled, since ignored pads get no bit.
    m_AttachedGamepadMask = computeAttachedGamepadMask();
    m_ActiveGamepadMask = m_AttachedGamepadMask;
}

InputBridge::~InputBridge()
{
    // Mouse emulation is stopped first, so the owner hears that it ended and the slot's timer is
    // cancelled before the pad is closed.
    for (GamepadSlot& slot : m_Slots) {
        if (slot.controller != nullptr) {
            if (slot.mouseEmulation) {
                stopGamepadMouse(slot);
            }
            closeGamepad(slot);
        }
    }
    // No timer callback runs once these return.
    m_TouchLongPressTimer.cancel();
    m_TrackpadLongPressTimer.cancel();
    m_LeftTapTimer.cancel();
    m_RightTapTimer.cancel();
}

SDL_Rect InputBridge::videoArea() const
{
    // The stream's size is fitted into the window's size. With no window, the destination starts
    // as an empty rectangle.
    SDL_Rect source = {0, 0, m_StreamWidth, m_StreamHeight};
    SDL_Rect area = {0, 0, 0, 0};
    if (m_Window != nullptr) {
        SDL_GetWindowSize(m_Window, &area.w, &area.h);
    }
    StreamUtils::scaleSourceToDestinationSurface(source, area);
    return area;
}

bool InputBridge::inVideoArea(const SDL_Rect& area, int x, int y)
{
    // Both edges are inclusive, so x == area.x + area.w still counts as inside.
    return x >= area.x && x <= area.x + area.w && y >= area.y && y <= area.y + area.h;
}

bool InputBridge::isFullScreen() const
{
    return m_Window != nullptr && (SDL_GetWindowFlags(m_Window) & SDL_WINDOW_FULLSCREEN) != 0;
}

bool InputBridge::isMouseCaptured() const
{
    return SDL_GetRelativeMouseMode() == SDL_TRUE || m_AbsoluteCaptured;
}

void InputBridge::setMouseCaptured(bool captured)
{
    if (captured) {
        // In absolute mode, capture is bookkeeping plus cursor hiding. In relative mode,
        // m_AbsoluteCaptured is set only when SDL refuses relative mode (nonzero return), as a
        // fallback.
        if (m_AbsoluteMouseMode || SDL_SetRelativeMouseMode(SDL_TRUE) != 0) {
            SDL_ShowCursor(m_CursorShownByUser ? SDL_ENABLE : SDL_DISABLE);
            m_AbsoluteCaptured = true;
        }
        if (m_AbsoluteMouseMode && m_Window != nullptr) {
            // The host cursor jumps to the local pointer at once instead of at its first move.
            int globalX = 0;
            int globalY = 0;
            int windowX = 0;
            int windowY = 0;
            SDL_GetGlobalMouseState(&globalX, &globalY);
            SDL_GetWindowPosition(m_Window, &windowX, &windowY);
            // Global minus window position gives window coordinates, which is what onMouseMotion
            // expects.
            const int x = globalX - windowX;
            const int y = globalY - windowY;
            if (inVideoArea(videoArea(), x, y)) {
                SDL_MouseMotionEvent motion = {};
                motion.type = SDL_MOUSEMOTION;
                motion.timestamp = SDL_GetTicks();
                motion.windowID = SDL_GetWindowID(m_Window);
                motion.x = x;
                motion.y = y;
                onMouseMotion(motion);
            }
        }
    } else if (m_AbsoluteCaptured) {
        SDL_ShowCursor(SDL_ENABLE);
        m_AbsoluteCaptured = false;
    } else {
        SDL_SetRelativeMouseMode(SDL_FALSE);
    }
    // Both read isMouseCaptured, so they must run after the capture state has changed.
    applyPointerConfinement();
    applyKeyboardGrab();
}

void InputBridge::applyPointerConfinement()
{
    // Relative mode hides and holds the pointer already, so no confinement rectangle is applied.
    if (m_Window == nullptr || SDL_GetRelativeMouseMode() == SDL_TRUE) {
        return;
    }
    if (!m_PointerLockUserSet) {
        // SDL_WINDOW_FULLSCREEN_DESKTOP contains the SDL_WINDOW_FULLSCREEN bit, so this mask gives
        // 0, exclusive fullscreen or desktop fullscreen. Desktop fullscreen is confined only with
        // a single display, so the pointer can still reach other monitors.
        const uint32_t fullScreen = SDL_GetWindowFlags(m_Window) & SDL_WINDOW_FULLSCREEN_DESKTOP;
        m_PointerLockWanted = fullScreen == SDL_WINDOW_FULLSCREEN ||
                              (fullScreen == SDL_WINDOW_FULLSCREEN_DESKTOP && SDL_GetNumVideoDisplays() == 1);
    }
    if (isMouseCaptured() && m_PointerLockWanted) {
        const SDL_Rect area = videoArea();
        // Confines the pointer to the picture rather than to the whole window.
        SDL_SetWindowMouseRect(m_Window, &area);
    } else {
        SDL_SetWindowMouseRect(m_Window, nullptr);
    }
}

bool InputBridge::systemKeysCaptured() const
{
    // Reports capture only when the grab was actually applied and the window has focus; in
    // fullscreen-only mode the window must also be fullscreen.
    return m_CaptureSysKeysMode != CSK_OFF && m_Window != nullptr &&
           (SDL_GetWindowFlags(m_Window) & SDL_WINDOW_INPUT_FOCUS) != 0 && m_KeyboardGrabbed &&
           (m_CaptureSysKeysMode != CSK_FULLSCREEN || isFullScreen());
}

void InputBridge::applyKeyboardGrab()
{
    const bool grab = m_CaptureSysKeysMode != CSK_OFF && isMouseCaptured() &&
                      (m_CaptureSysKeysMode != CSK_FULLSCREEN || isFullScreen());
    // With the grab on, Alt+F4 does not close the window and is sent to the host like other keys.
    SDL_SetHint("SDL_WINDOWS_NO_CLOSE_ON_ALT_F4", grab ? "1" : "0");
    if (m_Window != nullptr) {
        SDL_SetWindowKeyboardGrab(m_Window, grab ? SDL_TRUE : SDL_FALSE);
    }
    m_KeyboardGrabbed = grab;
}

void InputBridge::onWindowFocusLost()
{
    // A windowed stream in relative mode gives the mouse back; fullscreen and absolute mode keep
    // capture.
    if (!isFullScreen() && !m_AbsoluteMouseMode) {
        setMouseCaptured(false);
    }
    // Without this, keys held when focus left would stay pressed at the host.
    releaseAllKeys();
}

void InputBridge::onWindowMouseLeave()
{
    // Only needed when SDL's own auto-capture was turned off in the constructor.
    if (!m_ManualCaptureWorkaround || !m_AbsoluteMouseMode || !isMouseCaptured()) {
        return;
    }
    // A drag that leaves the window keeps reporting (at the picture's edge) while a button is held.
    if ((SDL_GetMouseState(nullptr, nullptr) & (SDL_BUTTON_LMASK | SDL_BUTTON_MMASK | SDL_BUTTON_RMASK |
                                                SDL_BUTTON_X1MASK | SDL_BUTTON_X2MASK)) != 0) {
        // Keeps motion events coming from outside the window until the buttons are released.
        SDL_CaptureMouse(SDL_TRUE);
    }
}
