// Gamepads: slots, arrival and removal, state, sensors and touchpads, the host's requests, the gamepad
// combinations and gamepad mouse emulation.

#include "InputBridge.h"

#include <StreamProtocol.h>

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Protocol button flags by SDL game-controller button number.
constexpr uint32_t kButtonFlags[SDL_CONTROLLER_BUTTON_MAX] = {
    0x1000, 0x2000, 0x4000, 0x8000, 0x0020,   0x0400,  0x0010,  0x0040,  0x0080,  0x0100,   0x0200,
    0x0001, 0x0002, 0x0004, 0x0008, 0x200000, 0x10000, 0x20000, 0x40000, 0x80000, 0x100000,
};
// kButtonFlags is indexed by SDL button number, so it must have exactly one entry per button.
static_assert(SDL_CONTROLLER_BUTTON_MAX == 21, "one protocol flag per SDL controller button");

constexpr uint32_t kBack = 0x0020;
constexpr uint32_t kGuide = 0x0400;
constexpr uint32_t kMisc1 = 0x200000;
// The combos are compared with the whole held set by equality, so holding any extra button
// prevents them from firing.
constexpr uint32_t kQuitCombo = 0x0330;
constexpr uint32_t kStatsCombo = 0x4320;
// Holding Start longer than this toggles gamepad mouse emulation when Start is released.
constexpr uint32_t kLongStartPressMs = 750;
constexpr uint32_t kGamepadMouseIntervalMs = 50;
// Each host rumble request runs the motors for up to this long, unless a later request replaces
// it.
constexpr uint32_t kHostRumbleMs = 30000;

constexpr uint16_t kSteamVendor = 0x28DE;
// Steam pads that SDL reports with another type are still given type 4 in addGamepad.
constexpr uint16_t kSteamProducts[] = {0x1101, 0x1102, 0x1105, 0x1106, 0x1142, 0x1201,
                                       0x1202, 0x1205, 0x1302, 0x1303, 0x1304, 0x1305};

std::string guidText(SDL_JoystickGUID guid)
{
    // 32 hex characters plus the terminator; the result is compared with the
    // STREAM_IGNORE_DEVICE_GUIDS entries.
    char text[33];
    SDL_JoystickGetGUIDString(guid, text, sizeof(text));
    return text;
}

void pushQuitEvent()
{
    SDL_Event event = {};
    event.type = SDL_QUIT;
    event.quit.timestamp = SDL_GetTicks();
    // Quitting goes through the event queue, so the stream loop handles it as it handles a window
    // close, not inside this handler.
    SDL_PushEvent(&event);
}

// Battery state and percentage for the host; false for the level that reports nothing.
bool batteryReport(SDL_JoystickPowerLevel level, uint8_t* state, uint8_t* percentage)
{
    // State 2 is used for every battery level and 3 for wired. addGamepad skips
    // SDL_JOYSTICK_POWER_UNKNOWN, while onJoystickBattery forwards it with state 0.
    switch (level) {
    case SDL_JOYSTICK_POWER_EMPTY:
        *state = 2;
        *percentage = 5;
        return true;
    case SDL_JOYSTICK_POWER_LOW:
        *state = 2;
        *percentage = 20;
        return true;
    case SDL_JOYSTICK_POWER_MEDIUM:
        *state = 2;
        *percentage = 50;
        return true;
    case SDL_JOYSTICK_POWER_FULL:
        *state = 2;
        *percentage = 90;
        return true;
    case SDL_JOYSTICK_POWER_WIRED:
        *state = 3;
        *percentage = 255;
        return true;
    case SDL_JOYSTICK_POWER_UNKNOWN:
        *state = 0;
        *percentage = 255;
        return true;
    default:
        return false;
    }
}

int16_t negateAxis(int16_t value)
{
    // Up becomes positive; -32768 has no positive counterpart and becomes 32767.
    return value == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-value);
}

// One stick's contribution to gamepad-mouse motion, with the dead zone applied.
float mouseDelta(float value)
{
    // Cubic curve with a dead zone. 32766 gives 4, which cubes to 64 and becomes 62 after
    // subtracting 2. 16383 gives 8 - 2 = 6. 10000 cubes to about 1.8, which is inside the dead
    // zone and returns 0. Any |value| up to about 10300 moves nothing.
    const float scaled = value / 32766.0f * 4.0f;
    float delta = scaled * scaled * scaled;
    if (std::fabs(delta) <= 2.0f) {
        return 0.0f;
    }
    return delta > 0 ? delta - 2.0f : delta + 2.0f;
}

} // namespace

uint16_t InputBridge::computeAttachedGamepadMask() const
{
    // In single-controller mode, the launch request always announces exactly one pad.
    if (!m_MultiController) {
        return 1;
    }
    uint16_t mask = 0;
    int count = 0;
    const int devices = SDL_NumJoysticks();
    // Bits are given out in order of discovery, so the mask is contiguous. Three mapped pads, one
    // of them ignored, give 0b11.
    for (int i = 0; i < devices && count < kMaxGamepads; i++) {
        if (!SDL_IsGameController(i)) {
            continue;
        }
        const std::string guid = guidText(SDL_JoystickGetDeviceGUID(i));
        if (std::find(m_IgnoredGamepadGuids.begin(), m_IgnoredGamepadGuids.end(), guid) !=
            m_IgnoredGamepadGuids.end()) {
            continue;
        }
        mask |= static_cast<uint16_t>(1u << count);
        count++;
    }
    return mask;
}

GamepadSlot* InputBridge::slotForInstance(SDL_JoystickID instanceId)
{
    for (GamepadSlot& slot : m_Slots) {
        // Only occupied slots can match, so events from pads that were never opened or were
        // ignored are dropped.
        if (slot.controller != nullptr && slot.instanceId == instanceId) {
            return &slot;
        }
    }
    return nullptr;
}

GamepadSlot* InputBridge::slotForRequest(uint16_t controllerNumber)
{
    // The host's controller number is used directly as the slot index; in multi-controller mode, a
    // slot's number equals its index.
    if (controllerNumber >= kMaxGamepads || m_Slots[controllerNumber].controller == nullptr) {
        return nullptr;
    }
    return &m_Slots[controllerNumber];
}

void InputBridge::onControllerDevice(const SDL_ControllerDeviceEvent& event)
{
    // For added events, which is a device index; for removed events, it is an instance id.
    // Remapped events are ignored.
    if (event.type == SDL_CONTROLLERDEVICEADDED) {
        addGamepad(event.which);
    } else if (event.type == SDL_CONTROLLERDEVICEREMOVED) {
        removeGamepad(event.which);
    }
}

void InputBridge::addGamepad(int deviceIndex)
{
    SDL_GameController* controller = SDL_GameControllerOpen(deviceIndex);
    if (controller == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to open gamepad: %s", SDL_GetError());
        return;
    }
    // Opening a pad that is already open returns the handle already stored in a slot, so the extra
    // open is closed and the slot is kept.
    for (const GamepadSlot& slot : m_Slots) {
        if (slot.controller == controller) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Received duplicate add event for controller index: %d",
                        deviceIndex);
            SDL_GameControllerClose(controller);
            return;
        }
    }
    int index = 0;
    // Takes the lowest free slot, so a pad that reconnects after a removal reuses the freed
    // number.
    while (index < kMaxGamepads && m_Slots[index].controller != nullptr) {
        index++;
    }
    if (index == kMaxGamepads) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No open gamepad slots found!");
        SDL_GameControllerClose(controller);
        return;
    }
    SDL_Joystick* joystick = SDL_GameControllerGetJoystick(controller);
    const std::string guid = guidText(SDL_JoystickGetGUID(joystick));
    if (std::find(m_IgnoredGamepadGuids.begin(), m_IgnoredGamepadGuids.end(), guid) !=
        m_IgnoredGamepadGuids.end()) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Skipping ignored device with GUID: %s", guid.c_str());
        SDL_GameControllerClose(controller);
        return;
    }

    GamepadSlot& slot = m_Slots[index];
    // Clears everything left from an earlier pad in this slot, including sensor intervals and the
    // quirk latch.
    slot = GamepadSlot{};
    // In single-controller mode, every pad reports as controller 0 and sendGamepadState merges
    // them.
    slot.controllerNumber = m_MultiController ? static_cast<uint16_t>(index) : 0;
    if (m_MultiController) {
        SDL_GameControllerSetPlayerIndex(controller, index);
    }
    slot.controller = controller;
    slot.instanceId = SDL_JoystickInstanceID(joystick);

    const bool rumble = SDL_GameControllerHasRumble(controller) == SDL_TRUE;
    const bool triggerRumble = SDL_GameControllerHasRumbleTriggers(controller) == SDL_TRUE;
    const char* name = SDL_GameControllerName(controller);
    const uint16_t vendor = SDL_GameControllerGetVendor(controller);
    const uint16_t product = SDL_GameControllerGetProduct(controller);
    // SDL allocates the mapping string; it is freed right after logging.
    char* mapping = SDL_GameControllerMapping(controller);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                "Gamepad %d (player %d) is: %s (VID/PID: 0x%.4x/0x%.4x) (haptic capabilities: 0x%x) "
                "(mapping: %s -> %s)",
                index, slot.controllerNumber, name != nullptr ? name : "<null>", vendor, product,
                (rumble ? 0x10000u : 0u) | (triggerRumble ? 0x40000u : 0u), guid.c_str(),
                mapping != nullptr ? mapping : "<null>");
    SDL_free(mapping);

    if (m_MultiController) {
        // In single-controller mode, the active mask stays at the launch value of 1.
        m_ActiveGamepadMask |= static_cast<uint16_t>(1u << slot.controllerNumber);
    }

    uint32_t supportedButtons = 0;
    for (int button = 0; button < SDL_CONTROLLER_BUTTON_MAX; button++) {
        if (SDL_GameControllerHasButton(controller, static_cast<SDL_GameControllerButton>(button))) {
            supportedButtons |= kButtonFlags[button];
        }
    }

    // Capability bits come from analog trigger axes, rumble, trigger rumble, the touchpad count,
    // accelerometer, gyro and LED. Bit 0x40 is set whether or not the pad has an LED, and 0x80 is
    // added only when it has one.
    uint16_t capabilities = 0;
    const SDL_GameControllerButtonBind left =
        SDL_GameControllerGetBindForAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    const SDL_GameControllerButtonBind right =
        SDL_GameControllerGetBindForAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    if (left.bindType == SDL_CONTROLLER_BINDTYPE_AXIS || right.bindType == SDL_CONTROLLER_BINDTYPE_AXIS) {
        capabilities |= 0x01;
    }
    if (rumble) {
        capabilities |= 0x02;
    }
    if (triggerRumble) {
        capabilities |= 0x04;
    }
    const int touchpads = SDL_GameControllerGetNumTouchpads(controller);
    if (touchpads >= 2) {
        capabilities |= 0x108;
    } else if (touchpads == 1) {
        capabilities |= 0x08;
    }
    if (SDL_GameControllerHasSensor(controller, SDL_SENSOR_ACCEL)) {
        capabilities |= 0x10;
    }
    if (SDL_GameControllerHasSensor(controller, SDL_SENSOR_GYRO)) {
        capabilities |= 0x20;
    }
    capabilities |= SDL_GameControllerHasLED(controller) ? 0xC0 : 0x40;

    uint8_t type = 0;
    switch (SDL_GameControllerGetType(controller)) {
    case SDL_CONTROLLER_TYPE_XBOX360:
    case SDL_CONTROLLER_TYPE_XBOXONE:
        type = 1;
        break;
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5:
        type = 2;
        break;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
        type = 3;
        break;
    default:
        // Type stays 0 for anything not matched here.
        if (vendor == kSteamVendor && std::find(std::begin(kSteamProducts), std::end(kSteamProducts),
                                                product) != std::end(kSteamProducts)) {
            type = 4;
        }
        break;
    }

    const SDL_GameControllerButtonBind touchpadButton =
        SDL_GameControllerGetBindForButton(controller, SDL_CONTROLLER_BUTTON_TOUCHPAD);
    // Set only for PlayStation-type pads whose mapping has no touchpad button; sendGamepadState
    // then sends the Back+Guide chord in its place.
    slot.backGuideQuirk = type == 2 && touchpadButton.bindType == SDL_CONTROLLER_BINDTYPE_NONE;

    // The host learns of the pad before its first battery report.
    queueControllerArrival(static_cast<uint8_t>(slot.controllerNumber), m_ActiveGamepadMask, type,
                           supportedButtons, capabilities);

    uint8_t state = 0;
    uint8_t percentage = 0;
    const SDL_JoystickPowerLevel level = SDL_JoystickCurrentPowerLevel(joystick);
    // An unknown level is not reported at arrival, only through later battery events.
    if (level != SDL_JOYSTICK_POWER_UNKNOWN && batteryReport(level, &state, &percentage)) {
        queueControllerBattery(static_cast<uint8_t>(slot.controllerNumber), state, percentage);
    }
}

void InputBridge::closeGamepad(GamepadSlot& slot)
{
    SDL_GameControllerClose(slot.controller);
    // A gamepad-mouse tick on the timer thread reads this slot's sticks, so the reset happens
    // under the lock.
    std::lock_guard<std::mutex> guard(m_TimerStateLock);
    slot = GamepadSlot{};
}

void InputBridge::removeGamepad(SDL_JoystickID instanceId)
{
    GamepadSlot* slot = slotForInstance(instanceId);
    if (slot == nullptr) {
        return;
    }
    // Emulation is stopped first so its timer stops reading a slot that is about to be cleared.
    if (slot->mouseEmulation) {
        stopGamepadMouse(*slot);
    }
    const uint16_t controllerNumber = slot->controllerNumber;
    closeGamepad(*slot);
    if (m_MultiController) {
        m_ActiveGamepadMask &= static_cast<uint16_t>(~(1u << controllerNumber));
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Gamepad %d is gone", controllerNumber);
    // An all-zero state with the pad's bit already cleared tells the host the pad is gone and
    // nothing on it stays pressed.
    queueControllerState(static_cast<short>(controllerNumber), static_cast<short>(m_ActiveGamepadMask), 0, 0,
                         0, 0, 0, 0, 0);
}

void InputBridge::onJoystickBattery(const SDL_JoyBatteryEvent& event)
{
    GamepadSlot* slot = slotForInstance(event.which);
    uint8_t state = 0;
    uint8_t percentage = 0;
    // Battery events for pads without a slot are dropped.
    if (slot != nullptr && batteryReport(event.level, &state, &percentage)) {
        queueControllerBattery(static_cast<uint8_t>(slot->controllerNumber), state, percentage);
    }
}

void InputBridge::onJoystickAdded(const SDL_JoyDeviceEvent& event)
{
    // Mapped pads also arrive as controller-added events and are opened there; this only logs what
    // a pad without a mapping offers.
    if (SDL_IsGameController(event.which)) {
        return;
    }
    const char* name = SDL_JoystickNameForIndex(event.which);
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Joystick discovered with no mapping: %s %s",
                name != nullptr ? name : "<UNKNOWN>",
                guidText(SDL_JoystickGetDeviceGUID(event.which)).c_str());
    SDL_Joystick* joystick = SDL_JoystickOpen(event.which);
    if (joystick == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to open joystick for query: %s", SDL_GetError());
        return;
    }
    SDL_LogWarn(
        SDL_LOG_CATEGORY_APPLICATION, "Number of axes: %d | Number of buttons: %d | Number of hats: %d",
        SDL_JoystickNumAxes(joystick), SDL_JoystickNumButtons(joystick), SDL_JoystickNumHats(joystick));
    SDL_JoystickClose(joystick);
}

void InputBridge::onControllerButton(const SDL_ControllerButtonEvent& event)
{
    GamepadSlot* slot = slotForInstance(event.which);
    if (slot == nullptr) {
        return;
    }
    // Guards the kButtonFlags lookup below.
    if (event.button >= SDL_CONTROLLER_BUTTON_MAX) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No mapping for gamepad button: %u", event.button);
        return;
    }
    int button = event.button;
    // The swap changes which button is sent, so the mouse mapping and the combos below see the
    // swapped button.
    if (m_SwapFaceButtons) {
        switch (button) {
        case SDL_CONTROLLER_BUTTON_A:
            button = SDL_CONTROLLER_BUTTON_B;
            break;
        case SDL_CONTROLLER_BUTTON_B:
            button = SDL_CONTROLLER_BUTTON_A;
            break;
        case SDL_CONTROLLER_BUTTON_X:
            button = SDL_CONTROLLER_BUTTON_Y;
            break;
        case SDL_CONTROLLER_BUTTON_Y:
            button = SDL_CONTROLLER_BUTTON_X;
            break;
        default:
            break;
        }
    }

    // The mouse button a gamepad button stands for while emulating the mouse.
    int mouseButton = 0;
    switch (button) {
    case SDL_CONTROLLER_BUTTON_A:
        mouseButton = BUTTON_LEFT;
        break;
    case SDL_CONTROLLER_BUTTON_B:
        mouseButton = BUTTON_RIGHT;
        break;
    case SDL_CONTROLLER_BUTTON_X:
        mouseButton = BUTTON_MIDDLE;
        break;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER:
        mouseButton = BUTTON_X1;
        break;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER:
        mouseButton = BUTTON_X2;
        break;
    default:
        break;
    }

    // Held buttons are tracked even during mouse emulation, so combos and the Start toggle keep
    // working.
    if (event.state == SDL_PRESSED) {
        slot->buttons |= kButtonFlags[button];
        // Start is never a mouse button; its press time is kept for the long-press check on
        // release.
        if (button == SDL_CONTROLLER_BUTTON_START) {
            slot->startPressTime = event.timestamp;
        } else if (slot->mouseEmulation) {
            if (mouseButton != 0) {
                queueMouseButton(BUTTON_ACTION_PRESS, mouseButton);
            } else if (button == SDL_CONTROLLER_BUTTON_DPAD_UP) {
                queueScrollClicks(1);
            } else if (button == SDL_CONTROLLER_BUTTON_DPAD_DOWN) {
                queueScrollClicks(-1);
            } else if (button == SDL_CONTROLLER_BUTTON_DPAD_LEFT) {
                queueHorizontalScrollClicks(-1);
            } else if (button == SDL_CONTROLLER_BUTTON_DPAD_RIGHT) {
                queueHorizontalScrollClicks(1);
            }
        }
    } else {
        slot->buttons &= ~kButtonFlags[button];
        if (button == SDL_CONTROLLER_BUTTON_START) {
            // Pressed at 1000 ms and released at 1800 ms gives 800 > 750, so emulation toggles; a
            // 700 ms hold is sent as a normal Start.
            if (event.timestamp - slot->startPressTime > kLongStartPressMs) {
                if (slot->mouseEmulation) {
                    stopGamepadMouse(*slot);
                } else if (m_GamepadMouse) {
                    // The host must see Start let go before the pad stops reporting.
                    sendGamepadState(*slot);
                    startGamepadMouse(*slot);
                }
            }
        } else if (slot->mouseEmulation && mouseButton != 0) {
            queueMouseButton(BUTTON_ACTION_RELEASE, mouseButton);
        }
    }

    // Setting NO_GAMEPAD_QUIT to exactly "1" turns the quit combo off; the stats combo is
    // unaffected.
    const char* noQuit = SDL_getenv("NO_GAMEPAD_QUIT");
    if (slot->buttons == kQuitCombo && !(noQuit != nullptr && strcmp(noQuit, "1") == 0)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected quit gamepad button combo");
        pushQuitEvent();
    } else if (slot->buttons == kStatsCombo) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected stats toggle gamepad combo");
        m_Owner->togglePerformanceOverlay();
    } else {
        // During mouse emulation, the pad's own state is not sent to the host.
        if (!slot->mouseEmulation) {
            sendGamepadState(*slot);
        }
        return;
    }
    // The combination's buttons must not stay down at the host.
    queueControllerState(static_cast<short>(slot->controllerNumber), static_cast<short>(m_ActiveGamepadMask),
                         0, 0, 0, 0, 0, 0, 0);
}

void InputBridge::onControllerAxis(const SDL_ControllerAxisEvent& first)
{
    GamepadSlot* slot = slotForInstance(first.which);
    if (slot == nullptr) {
        return;
    }
    bool changed = false;
    SDL_ControllerAxisEvent event = first;
    for (;;) {
        // An unknown axis ends the whole burst, and no state is sent for the values already
        // stored.
        if (event.axis >= SDL_CONTROLLER_AXIS_MAX) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Unhandled controller axis: %d", event.axis);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(m_TimerStateLock);
            // Marks the burst as changed only when a stored value actually differs, so repeated
            // values send nothing.
            auto store = [&changed](auto& field, auto value) {
                if (field != value) {
                    field = value;
                    changed = true;
                }
            };
            switch (event.axis) {
            case SDL_CONTROLLER_AXIS_LEFTX:
                store(slot->leftStickX, event.value);
                break;
            case SDL_CONTROLLER_AXIS_LEFTY:
                store(slot->leftStickY, negateAxis(event.value));
                break;
            case SDL_CONTROLLER_AXIS_RIGHTX:
                store(slot->rightStickX, event.value);
                break;
            case SDL_CONTROLLER_AXIS_RIGHTY:
                store(slot->rightStickY, negateAxis(event.value));
                break;
            case SDL_CONTROLLER_AXIS_TRIGGERLEFT:
                // Maps 0..32767 to 0..255: 16384 * 255 / 32767 gives 127, and negative values
                // clamp to 0.
                store(slot->leftTrigger, static_cast<uint8_t>(std::clamp(event.value * 255 / 32767, 0, 255)));
                break;
            case SDL_CONTROLLER_AXIS_TRIGGERRIGHT:
                store(slot->rightTrigger,
                      static_cast<uint8_t>(std::clamp(event.value * 255 / 32767, 0, 255)));
                break;
            default:
                break;
            }
        }
        // A burst of axis motion of this pad becomes one state packet.
        SDL_Event next;
        // Peeks at the first queued axis-motion event of any pad and takes it only when it belongs
        // to this pad; otherwise the loop stops and that event waits in the queue.
        if (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_CONTROLLERAXISMOTION, SDL_CONTROLLERAXISMOTION) !=
                1 ||
            next.caxis.which != first.which) {
            break;
        }
        SDL_PeepEvents(&next, 1, SDL_GETEVENT, SDL_CONTROLLERAXISMOTION, SDL_CONTROLLERAXISMOTION);
        event = next.caxis;
    }
    if (!slot->mouseEmulation && changed) {
        sendGamepadState(*slot);
    }
}

void InputBridge::sendGamepadState(GamepadSlot& slot)
{
    uint32_t buttons = slot.buttons;
    if (slot.backGuideQuirk) {
        // Such pads have no touchpad button to send; Back+Guide stands in for it.
        if (buttons == (kBack | kGuide)) {
            buttons = kMisc1;
            slot.quirkLatched = true;
        } else if (slot.quirkLatched) {
            buttons &= ~kMisc1;
            slot.quirkLatched = false;
        }
    }
    uint8_t leftTrigger;
    uint8_t rightTrigger;
    int16_t lx;
    int16_t ly;
    int16_t rx;
    int16_t ry;
    {
        // Sticks and triggers are shared with the gamepad-mouse timer, so they are copied under
        // the lock.
        std::lock_guard<std::mutex> guard(m_TimerStateLock);
        leftTrigger = slot.leftTrigger;
        rightTrigger = slot.rightTrigger;
        lx = slot.leftStickX;
        ly = slot.leftStickY;
        rx = slot.rightStickX;
        ry = slot.rightStickY;
        if (!m_MultiController) {
            // All pads act as one: buttons combine, the stronger trigger and stick deflection win.
            for (const GamepadSlot& other : m_Slots) {
                if (&other == &slot || other.controller == nullptr ||
                    other.controllerNumber != slot.controllerNumber) {
                    continue;
                }
                buttons |= other.buttons;
                leftTrigger = std::max(leftTrigger, other.leftTrigger);
                rightTrigger = std::max(rightTrigger, other.rightTrigger);
                // Whole sticks are compared, not single axes: if either axis of the other pad is
                // larger, its X and Y pair replaces this one.
                if (std::abs(other.leftStickX) > std::abs(lx) || std::abs(other.leftStickY) > std::abs(ly)) {
                    lx = other.leftStickX;
                    ly = other.leftStickY;
                }
                if (std::abs(other.rightStickX) > std::abs(rx) ||
                    std::abs(other.rightStickY) > std::abs(ry)) {
                    rx = other.rightStickX;
                    ry = other.rightStickY;
                }
            }
        }
    }
    queueControllerState(static_cast<short>(slot.controllerNumber), static_cast<short>(m_ActiveGamepadMask),
                         static_cast<int>(buttons), leftTrigger, rightTrigger, lx, ly, rx, ry);
}

void InputBridge::startGamepadMouse(GamepadSlot& slot)
{
    // The slot's index in m_Slots selects its timer, and the callback gets this index, not the
    // slot's address.
    const int index = static_cast<int>(&slot - m_Slots);
    // mouseEmulation records whether the timer actually started. The tick's return value is the
    // delay until the next tick.
    slot.mouseEmulation = m_GamepadMouseTimers[index].start(
        kGamepadMouseIntervalMs, [this, index]() { return gamepadMouseTick(index); });
    if (slot.mouseEmulation) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Mouse emulation active");
        m_Owner->gamepadMouseNotice(true);
    }
}

void InputBridge::stopGamepadMouse(GamepadSlot& slot)
{
    // The timer is cancelled before the flag is cleared, so no tick runs for a pad that has left
    // emulation.
    m_GamepadMouseTimers[&slot - m_Slots].cancel();
    slot.mouseEmulation = false;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Mouse emulation deactivated");
    m_Owner->gamepadMouseNotice(false);
}

uint32_t InputBridge::gamepadMouseTick(int slotIndex)
{
    int16_t x;
    int16_t y;
    {
        std::lock_guard<std::mutex> guard(m_TimerStateLock);
        const GamepadSlot& slot = m_Slots[slotIndex];
        const int leftTotal = std::abs(slot.leftStickX) + std::abs(slot.leftStickY);
        const int rightTotal = std::abs(slot.rightStickX) + std::abs(slot.rightStickY);
        // The stick with the larger total deflection steers; on a tie, the right stick wins.
        const bool right = rightTotal >= leftTotal;
        x = right ? slot.rightStickX : slot.leftStickX;
        y = right ? slot.rightStickY : slot.leftStickY;
    }
    // The stored Y is upward-positive; the mouse moves downward for positive values.
    const auto dx = static_cast<int>(mouseDelta(static_cast<float>(x)));
    const auto dy = static_cast<int>(mouseDelta(-static_cast<float>(y)));
    if (dx != 0 || dy != 0) {
        queueRelativeMouseMove(static_cast<short>(dx), static_cast<short>(dy));
    }
    return kGamepadMouseIntervalMs;
}

void InputBridge::onControllerTouchpad(const SDL_ControllerTouchpadEvent& event)
{
    GamepadSlot* slot = slotForInstance(event.which);
    if (slot == nullptr) {
        return;
    }
    // The touchpad event type is coded 1 for down, 2 for up and 3 for motion.
    const uint8_t type = event.type == SDL_CONTROLLERTOUCHPADDOWN ? 1
                         : event.type == SDL_CONTROLLERTOUCHPADUP ? 2
                                                                  : 3;
    queueControllerTouch(static_cast<uint8_t>(slot->controllerNumber), type,
                         static_cast<uint8_t>(event.touchpad), static_cast<uint32_t>(event.finger), event.x,
                         event.y, event.pressure);
}

void InputBridge::onControllerSensor(const SDL_ControllerSensorEvent& event)
{
    GamepadSlot* slot = slotForInstance(event.which);
    if (slot == nullptr) {
        return;
    }
    uint16_t interval;
    float* last;
    uint32_t* lastTime;
    uint8_t motionType;
    float scale;
    if (event.sensor == SDL_SENSOR_ACCEL) {
        interval = slot->accelIntervalMs;
        last = slot->lastAccel;
        lastTime = &slot->lastAccelTime;
        motionType = MOTION_TYPE_ACCEL;
        scale = 1.0f;
    } else if (event.sensor == SDL_SENSOR_GYRO) {
        interval = slot->gyroIntervalMs;
        last = slot->lastGyro;
        lastTime = &slot->lastGyroTime;
        motionType = MOTION_TYPE_GYRO;
        // Radians to degrees per second.
        scale = 57.29578f;
    } else {
        return;
    }
    // An interval of 0 means the host turned this sensor off. With a 4 ms interval, readings at
    // 100, 102 and 104 ms send only the first and last. Identical consecutive readings are dropped
    // too.
    if (interval == 0 || event.timestamp - *lastTime < interval ||
        memcmp(last, event.data, 3 * sizeof(float)) == 0) {
        return;
    }
    memcpy(last, event.data, 3 * sizeof(float));
    *lastTime = event.timestamp;
    queueControllerMotion(static_cast<uint8_t>(slot->controllerNumber), motionType, event.data[0] * scale,
                          event.data[1] * scale, event.data[2] * scale);
}

void InputBridge::applyMotionReportRate(uint16_t controllerNumber, uint8_t motionType, uint16_t reportRateHz)
{
    if (controllerNumber >= kMaxGamepads) {
        return;
    }
    const char* limitText = SDL_getenv("SENSOR_REPORT_RATE_LIMIT_HZ");
    if (limitText != nullptr) {
        char* end = nullptr;
        const long limit = strtol(limitText, &end, 10);
        // The environment limit only lowers the host's rate. With a limit of 100 and a request of
        // 200 Hz, 100 is used; a request of 60 Hz stays at 60. A limit of 0 turns the sensor off.
        if (end != limitText && *end == '\0' && limit >= 0 && limit < reportRateHz) {
            reportRateHz = static_cast<uint16_t>(limit);
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "Sensor report rate limited to %u Hz by environment variable",
                        static_cast<unsigned>(reportRateHz));
        }
    }
    GamepadSlot* slot = slotForRequest(controllerNumber);
    if (slot == nullptr) {
        return;
    }
    // Turns the rate into a minimum gap: 250 Hz gives 4 ms, and anything above 1000 Hz is floored
    // at 1 ms. A rate of 0 stores 0, which disables sending.
    const uint16_t interval =
        reportRateHz == 0 ? 0 : static_cast<uint16_t>(std::max(1000 / static_cast<int>(reportRateHz), 1));
    SDL_SensorType sensor;
    if (motionType == MOTION_TYPE_ACCEL) {
        slot->accelIntervalMs = interval;
        sensor = SDL_SENSOR_ACCEL;
    } else if (motionType == MOTION_TYPE_GYRO) {
        slot->gyroIntervalMs = interval;
        sensor = SDL_SENSOR_GYRO;
    } else {
        return;
    }
    // The hardware sensor runs only while the host wants reports.
    SDL_GameControllerSetSensorEnabled(slot->controller, sensor, reportRateHz != 0 ? SDL_TRUE : SDL_FALSE);
}

void InputBridge::applyRumble(uint16_t controllerNumber, uint16_t lowFrequencyMotor,
                              uint16_t highFrequencyMotor)
{
    if (GamepadSlot* slot = slotForRequest(controllerNumber)) {
        SDL_GameControllerRumble(slot->controller, lowFrequencyMotor, highFrequencyMotor, kHostRumbleMs);
    }
}

void InputBridge::applyTriggerRumble(uint16_t controllerNumber, uint16_t leftTrigger, uint16_t rightTrigger)
{
    if (GamepadSlot* slot = slotForRequest(controllerNumber)) {
        SDL_GameControllerRumbleTriggers(slot->controller, leftTrigger, rightTrigger, kHostRumbleMs);
    }
}

void InputBridge::applyControllerLed(uint16_t controllerNumber, uint8_t red, uint8_t green, uint8_t blue)
{
    if (GamepadSlot* slot = slotForRequest(controllerNumber)) {
        SDL_GameControllerSetLED(slot->controller, red, green, blue);
    }
}

void InputBridge::applyAdaptiveTriggers(uint16_t controllerNumber, uint8_t* effectBlock)
{
    GamepadSlot* slot = slotForRequest(controllerNumber);
    if (slot != nullptr && SDL_GameControllerGetType(slot->controller) == SDL_CONTROLLER_TYPE_PS5) {
        SDL_GameControllerSendEffect(slot->controller, effectBlock, 47);
    }
    // Freed whatever happens, including for a missing slot or a pad that is not a PS5 pad, since
    // this call owns the block.
    SDL_free(effectBlock);
}
