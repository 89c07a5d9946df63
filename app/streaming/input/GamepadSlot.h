#pragma once

#include <SDL_gamecontroller.h>

#include <cstdint>

constexpr int kMaxGamepads = 16;

// One opened gamepad of the input bridge. Owned by the bridge and used on its event-loop thread; the
// stick values are also read by the gamepad-mouse timer and are guarded by the bridge's
// m_TimerStateLock.
struct GamepadSlot
{
    SDL_GameController* controller = nullptr; // null: the slot is free
    SDL_JoystickID instanceId = -1;
    uint16_t controllerNumber = 0;
    bool mouseEmulation = false; // the slot's gamepad-mouse timer runs
    uint32_t startPressTime = 0;
    bool backGuideQuirk = false;
    bool quirkLatched = false;
    uint16_t gyroIntervalMs = 0;
    float lastGyro[3] = {};
    uint32_t lastGyroTime = 0;
    uint16_t accelIntervalMs = 0;
    float lastAccel[3] = {};
    uint32_t lastAccelTime = 0;
    uint32_t buttons = 0;
    int16_t leftStickX = 0;
    int16_t leftStickY = 0;
    int16_t rightStickX = 0;
    int16_t rightStickY = 0;
    uint8_t leftTrigger = 0;
    uint8_t rightTrigger = 0;
};
