#pragma once

#include <SDL_events.h>
#include <SDL_video.h>

#include <cstdint>

class StreamingPreferences;

// Turns the stream window's SDL input events into the protocol core's input calls and carries the
// host's gamepad requests back to the local gamepads. Created by the session when a stream starts and
// destroyed when its event loop ends. Every operation runs on the session's event-loop thread.
//
// This build recognises the client's own key combinations for leaving the stream and switching
// full screen; forwarding keyboard, mouse, touch and gamepad input to the host is not built yet.
class InputBridge
{
public:
    // What the bridge asks of the session that owns it.
    class Owner
    {
    public:
        virtual ~Owner() = default;
        virtual void switchFullScreen() = 0;
        // The quit-and-exit combination: end the stream, quit the app on the host when asked, then
        // exit the program.
        virtual void quitAndExit(bool quitApp) = 0;
    };

    InputBridge(Owner* owner, StreamingPreferences* preferences, int streamWidth, int streamHeight);
    ~InputBridge();
    InputBridge(const InputBridge&) = delete;
    InputBridge& operator=(const InputBridge&) = delete;

    void setWindow(SDL_Window* window) { m_Window = window; }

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

    // Bit per local gamepad attached now; computed at construction, so any thread may read it.
    uint16_t attachedGamepadMask() const { return m_AttachedGamepadMask; }

    void setMouseCaptured(bool captured);
    bool isMouseCaptured() const { return m_MouseCaptured; }
    void onWindowMouseLeave() {}
    void onWindowFocusLost() {}
    void applyPointerConfinement() {}
    void applyKeyboardGrab() {}
    void releaseAllKeys() {}

private:
    Owner* m_Owner;
    SDL_Window* m_Window = nullptr;
    bool m_HasDesktopEnvironment;
    bool m_MouseCaptured = false;
    uint16_t m_AttachedGamepadMask = 0;
};
