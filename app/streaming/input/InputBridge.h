#pragma once

#include "GamepadSlot.h"
#include "InputTimer.h"

#include <SDL_events.h>
#include <SDL_video.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Turns the stream window's SDL keyboard, mouse, wheel, touch and game-controller events into the
// protocol core's input calls, carries the host's gamepad requests back to the local gamepads, and
// decides where local input goes (mouse capture, keyboard grab, pointer confinement, the client's own
// key and gamepad combinations). Created by the session when a stream starts, once its
// GamepadSubsystems are up with the gamepad mappings registered, and destroyed when its event loop ends.
//
// Threads: every operation runs on the session's event-loop thread. The touch and gamepad-mouse timers
// run on SDL's timer thread; what they share with the loop is guarded by m_TimerStateLock.
class InputBridge
{
public:
    // What the bridge asks of the session that owns it (event-loop thread).
    class Owner
    {
    public:
        virtual ~Owner() = default;
        virtual void switchFullScreen() = 0;
        // The quit-and-exit combination: end the stream, quit the app on the host when asked, then
        // exit the program.
        virtual void quitAndExit(bool quitApp) = 0;
        // The statistics combinations (keyboard and gamepad) invert the performance overlay.
        virtual void togglePerformanceOverlay() = 0;
        // A gamepad enters (true) or leaves (false) mouse emulation.
        virtual void gamepadMouseNotice(bool entering) = 0;
    };

    enum CaptureSysKeysMode
    {
        CSK_OFF = 0,
        CSK_FULLSCREEN = 1,
        CSK_ALWAYS = 2,
    };

    // The user's input settings, copied at construction.
    struct Settings
    {
        bool multiController = true;
        bool gamepadMouse = true;
        bool swapMouseButtons = false;
        bool reverseScrollDirection = false;
        bool swapFaceButtons = false;
        CaptureSysKeysMode captureSysKeysMode = CSK_OFF;
        bool absoluteMouseMode = false;
        bool absoluteTouchMode = true;
    };

    // The joystick and game-controller subsystems must be up (GamepadSubsystems): the launch request's
    // gamepad mask is taken from the pads attached now.
    InputBridge(Owner* owner, const Settings& settings, int streamWidth, int streamHeight);
    ~InputBridge();
    InputBridge(const InputBridge&) = delete;
    InputBridge& operator=(const InputBridge&) = delete;

    // SDL's view of the touch devices. SDL knows only the touch screens its platform back-end reports
    // and ignores finger events of any other, so a test stands in for a touch screen here; the
    // defaults ask SDL.
    struct TouchQueries
    {
        SDL_TouchDeviceType (*deviceType)(SDL_TouchID touchId);
        // Null when SDL does not know the device.
        const char* (*deviceName)(SDL_TouchID touchId);
        // Fingers now down on the device, in SDL's order.
        int (*fingerCount)(SDL_TouchID touchId);
        // False when no finger is at that place in the list.
        bool (*fingerAt)(SDL_TouchID touchId, int index, SDL_FingerID* fingerId);
    };

    void setWindow(SDL_Window* window) { m_Window = window; }
    void setTouchQueries(const TouchQueries& queries) { m_Touch = queries; }

    // The stream loop hands every event here first: keyboard, mouse, wheel, touch, joystick and game
    // controller events, display hot-plugs, and the host's gamepad requests (stream user events
    // SUE_RUMBLE to SUE_ADAPTIVE_TRIGGERS). False for any other event, which the loop then handles.
    bool handleEvent(const SDL_Event& event);

    void onKeyboardEvent(const SDL_KeyboardEvent& event);
    void onMouseButton(const SDL_MouseButtonEvent& event);
    void onMouseMotion(const SDL_MouseMotionEvent& event);
    void onMouseWheel(const SDL_MouseWheelEvent& event);
    void onTouchFinger(const SDL_TouchFingerEvent& event);
    void onJoystickAdded(const SDL_JoyDeviceEvent& event);
    void onJoystickBattery(const SDL_JoyBatteryEvent& event);
    void onControllerAxis(const SDL_ControllerAxisEvent& event);
    void onControllerButton(const SDL_ControllerButtonEvent& event);
    void onControllerDevice(const SDL_ControllerDeviceEvent& event);
    void onControllerTouchpad(const SDL_ControllerTouchpadEvent& event);
    void onControllerSensor(const SDL_ControllerSensorEvent& event);

    // Host requests, unpacked from the stream loop's user events.
    void applyRumble(uint16_t controllerNumber, uint16_t lowFrequencyMotor, uint16_t highFrequencyMotor);
    void applyTriggerRumble(uint16_t controllerNumber, uint16_t leftTrigger, uint16_t rightTrigger);
    void applyMotionReportRate(uint16_t controllerNumber, uint8_t motionType, uint16_t reportRateHz);
    void applyControllerLed(uint16_t controllerNumber, uint8_t red, uint8_t green, uint8_t blue);
    // Takes the 47-byte effect block (allocated with SDL_malloc) and frees it.
    void applyAdaptiveTriggers(uint16_t controllerNumber, uint8_t* effectBlock);

    // Bit per local gamepad that the launch request announces, as found at construction; any thread.
    uint16_t attachedGamepadMask() const { return m_AttachedGamepadMask; }

    void setMouseCaptured(bool captured);
    bool isMouseCaptured() const;
    void onWindowMouseLeave();
    void onWindowFocusLost();
    void applyPointerConfinement();
    void applyKeyboardGrab();
    bool systemKeysCaptured() const;
    void releaseAllKeys();

private:
    struct KeyCombo
    {
        SDL_Keycode keyCode;
        SDL_Scancode scanCode;
        bool enabled;
    };

    // InputBridge.cpp
    bool handleHostRequest(const SDL_UserEvent& event);
    SDL_Rect videoArea() const;
    static bool inVideoArea(const SDL_Rect& area, int x, int y);
    bool isFullScreen() const;

    // InputBridgeKeyboard.cpp
    bool handleKeyCombo(const SDL_KeyboardEvent& event);
    void runKeyCombo(int combo);
    void pasteClipboardText();

    // InputBridgeTouch.cpp
    static TouchQueries sdlTouchQueries();
    void handleAbsoluteTouch(const SDL_TouchFingerEvent& event);
    void emulateMouseWithTouch(const SDL_TouchFingerEvent& event, float x, float y);
    void handleTrackpad(const SDL_TouchFingerEvent& event);

    // InputBridgeGamepad.cpp
    uint16_t computeAttachedGamepadMask() const;
    GamepadSlot* slotForInstance(SDL_JoystickID instanceId);
    GamepadSlot* slotForRequest(uint16_t controllerNumber);
    void addGamepad(int deviceIndex);
    void removeGamepad(SDL_JoystickID instanceId);
    void sendGamepadState(GamepadSlot& slot);
    void startGamepadMouse(GamepadSlot& slot);
    void stopGamepadMouse(GamepadSlot& slot);
    void closeGamepad(GamepadSlot& slot);
    uint32_t gamepadMouseTick(int slotIndex);

    Owner* m_Owner;
    SDL_Window* m_Window = nullptr;

    // Settings, copied at construction.
    bool m_HasDesktopEnvironment;
    bool m_MultiController;
    bool m_GamepadMouse;
    bool m_SwapMouseButtons;
    bool m_ReverseScroll;
    bool m_SwapFaceButtons;
    CaptureSysKeysMode m_CaptureSysKeysMode;
    bool m_AbsoluteMouseMode;
    bool m_AbsoluteTouchMode;
    int m_StreamWidth;
    int m_StreamHeight;

    bool m_ManualCaptureWorkaround = false;
    bool m_AbsoluteCaptured = false;
    bool m_CursorShownByUser = false;
    bool m_KeyboardGrabbed = false;
    bool m_PointerLockWanted = false;
    bool m_PointerLockUserSet = false;
    bool m_LastInside = false;
    bool m_DragOut = false;

    // Bits 0-15 the key code as sent, 16-23 the extended bit of the modifiers, 24-31 the key flags.
    std::set<uint32_t> m_PressedKeys;
    std::vector<KeyCombo> m_KeyCombos;

    TouchQueries m_Touch = sdlTouchQueries();

    // Absolute touch.
    SDL_TouchFingerEvent m_LastTouchDown{};
    SDL_TouchFingerEvent m_LastTouchUp{};

    // Trackpad.
    SDL_TouchFingerEvent m_TrackpadFingers[2]{};
    int m_TrackpadFingerCount = 0; // guarded by m_TimerStateLock

    // Gamepads.
    std::vector<std::string> m_IgnoredGamepadGuids;
    uint16_t m_AttachedGamepadMask = 0; // written before the bridge is shared
    uint16_t m_ActiveGamepadMask = 0;
    GamepadSlot m_Slots[kMaxGamepads];

    // What the timer callbacks share with the event loop: the trackpad's held button and finger
    // count, and the gamepads' stick values. Declared before the timers so that they outlive it.
    mutable std::mutex m_TimerStateLock;
    int m_TrackpadHeldButton = 0; // guarded by m_TimerStateLock

    InputTimer m_TouchLongPressTimer;
    InputTimer m_TrackpadLongPressTimer;
    InputTimer m_LeftTapTimer;
    InputTimer m_RightTapTimer;
    InputTimer m_GamepadMouseTimers[kMaxGamepads];
};
