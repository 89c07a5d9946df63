// Touch screens: absolute touch (or pen), touch-to-mouse emulation for hosts without touch, and the
// trackpad.

#include "InputBridge.h"

#include <StreamProtocol.h>

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Times are in milliseconds, compared with SDL event timestamps; kDeadZone and kDoubleTapDistance
// are in SDL's normalized finger coordinates, so 0.01 is one percent of the touch surface.
constexpr uint32_t kLongPressMs = 650;
constexpr uint32_t kTapMs = 250;
constexpr uint32_t kTapReleaseMs = 100;
constexpr float kDeadZone = 0.01f;
constexpr float kDoubleTapDistance = 0.025f;

// Event type codes passed to queueTouchEvent and queuePenEvent.
constexpr uint8_t kTouchDown = 1;
constexpr uint8_t kTouchUp = 2;
constexpr uint8_t kTouchMove = 3;

// ISO 3309 CRC-16 (reflected 0x8408, initial and final 0xFFFF), the checksum Qt's qChecksum gives.
uint16_t crc16(const uint8_t* data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return static_cast<uint16_t>(~crc);
}

uint8_t touchEventType(const SDL_TouchFingerEvent& event)
{
    // Anything that is neither a down nor an up is reported as a move.
    return event.type == SDL_FINGERDOWN ? kTouchDown : event.type == SDL_FINGERUP ? kTouchUp : kTouchMove;
}

float distance(float x1, float y1, float x2, float y2)
{
    return std::sqrt((x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2));
}

SDL_TouchDeviceType sdlDeviceType(SDL_TouchID touchId)
{
    return SDL_GetTouchDeviceType(touchId);
}

// Maps a touch id to its device index; nullptr when no device has that id.
const char* sdlDeviceName(SDL_TouchID touchId)
{
    for (int i = 0; i < SDL_GetNumTouchDevices(); i++) {
        if (SDL_GetTouchDevice(i) == touchId) {
            return SDL_GetTouchName(i);
        }
    }
    return nullptr;
}

int sdlFingerCount(SDL_TouchID touchId)
{
    return SDL_GetNumTouchFingers(touchId);
}

bool sdlFingerAt(SDL_TouchID touchId, int index, SDL_FingerID* fingerId)
{
    const SDL_Finger* finger = SDL_GetTouchFinger(touchId, index);
    if (finger == nullptr) {
        return false;
    }
    *fingerId = finger->id;
    return true;
}

} // namespace

// Bundles the four SDL-backed queries; the touch handlers reach SDL's device and finger state only
// through m_Touch, which holds this set of functions.
InputBridge::TouchQueries InputBridge::sdlTouchQueries()
{
    return {sdlDeviceType, sdlDeviceName, sdlFingerCount, sdlFingerAt};
}

void InputBridge::onTouchFinger(const SDL_TouchFingerEvent& event)
{
    // Only direct touch devices are handled; any other device type is ignored.
    if (m_Touch.deviceType(event.touchId) != SDL_TOUCH_DEVICE_DIRECT) {
        return;
    }
    if (m_AbsoluteTouchMode) {
        handleAbsoluteTouch(event);
    } else {
        handleTrackpad(event);
    }
}

void InputBridge::handleAbsoluteTouch(const SDL_TouchFingerEvent& event)
{
    int windowWidth = 0;
    int windowHeight = 0;
    if (m_Window != nullptr) {
        SDL_GetWindowSize(m_Window, &windowWidth, &windowHeight);
    }
    const SDL_Rect area = videoArea();
    // Window-normalized coordinates become picture-normalized: in a 1280-wide window with the
    // picture at x 160 and width 960, event.x 0.5 gives 640, then 480, then 0.5; a zero-sized
    // picture gives 0.
    const int windowX = static_cast<int>(windowWidth * event.x);
    const int windowY = static_cast<int>(windowHeight * event.y);
    const int relativeX = std::clamp(windowX - area.x, 0, area.w);
    const int relativeY = std::clamp(windowY - area.y, 0, area.h);
    const float x = area.w > 0 ? static_cast<float>(relativeX) / area.w : 0.0f;
    const float y = area.h > 0 ? static_cast<float>(relativeY) / area.h : 0.0f;

    // With bit 0x1 of the host feature flags clear, touches are turned into mouse input instead of
    // touch events.
    if ((hostFeatureFlags() & 0x1) == 0) {
        emulateMouseWithTouch(event, x, y);
        return;
    }

    const uint8_t type = touchEventType(event);
    const char* device = m_Touch.deviceName(event.touchId);
    if (device != nullptr && strcmp(device, "pen") == 0) {
        queuePenEvent(type, 1, 0, x, y, event.pressure, 0.0f, 0.0f, 0xFFFF, 255);
        return;
    }
    uint32_t pointerId;
    const auto fingerId = static_cast<uint64_t>(event.fingerId);
    // Ids that fit in 32 bits are sent as they are; larger ones are hashed to 16 bits from their
    // raw bytes, so two large ids can share a pointer id.
    if (fingerId < (1ull << 32)) {
        pointerId = static_cast<uint32_t>(fingerId);
    } else {
        uint8_t bytes[8];
        memcpy(bytes, &event.fingerId, sizeof(bytes));
        pointerId = crc16(bytes, sizeof(bytes));
    }
    queueTouchEvent(type, pointerId, x, y, event.pressure, 0.0f, 0.0f, 0xFFFF);
}

void InputBridge::emulateMouseWithTouch(const SDL_TouchFingerEvent& event, float, float)
{
    // A finger going down while another is on the screen is ignored, and later events are followed
    // only for the finger of the last accepted down.
    if (event.type == SDL_FINGERDOWN && m_Touch.fingerCount(event.touchId) > 1) {
        return;
    }
    if (event.type != SDL_FINGERDOWN && event.fingerId != m_LastTouchDown.fingerId) {
        return;
    }

    // Moving beyond the dead zone from the down point cancels the pending long press.
    if (distance(event.x, event.y, m_LastTouchDown.x, m_LastTouchDown.y) > kDeadZone) {
        m_TouchLongPressTimer.cancel();
    }

    // The second tap of a double tap clicks where the first one did.
    const bool doubleTap = event.type == SDL_FINGERDOWN &&
                           event.timestamp - m_LastTouchUp.timestamp <= kTapMs &&
                           distance(event.x, event.y, m_LastTouchUp.x, m_LastTouchUp.y) <= kDoubleTapDistance;
    if (!doubleTap) {
        int windowWidth = 0;
        int windowHeight = 0;
        if (m_Window != nullptr) {
            SDL_GetWindowSize(m_Window, &windowWidth, &windowHeight);
        }
        const SDL_Rect area = videoArea();
        const int x = std::clamp(static_cast<int>(windowWidth * event.x) - area.x, 0, area.w);
        const int y = std::clamp(static_cast<int>(windowHeight * event.y) - area.y, 0, area.h);
        queueAbsoluteMousePosition(static_cast<short>(x), static_cast<short>(y), static_cast<short>(area.w),
                                   static_cast<short>(area.h));
    }

    if (event.type == SDL_FINGERDOWN) {
        m_LastTouchDown = event;
        // After 650 ms held, the left button is released and the right pressed, turning the hold
        // into a right-button hold.
        m_TouchLongPressTimer.start(kLongPressMs, []() -> uint32_t {
            queueMouseButton(BUTTON_ACTION_RELEASE, BUTTON_LEFT);
            queueMouseButton(BUTTON_ACTION_PRESS, BUTTON_RIGHT);
            return 0;
        });
        queueMouseButton(BUTTON_ACTION_PRESS, BUTTON_LEFT);
    } else if (event.type == SDL_FINGERUP) {
        m_LastTouchUp = event;
        m_TouchLongPressTimer.cancel();
        // Both buttons are released because a long press may have swapped left for right.
        queueMouseButton(BUTTON_ACTION_RELEASE, BUTTON_LEFT);
        queueMouseButton(BUTTON_ACTION_RELEASE, BUTTON_RIGHT);
    }
}

void InputBridge::handleTrackpad(const SDL_TouchFingerEvent& event)
{
    int index = -1;
    // On a down, the slot is the finger's position in SDL's current finger list; later events find
    // the slot by matching the stored finger id, and a slot with type 0 is empty.
    if (event.type == SDL_FINGERDOWN) {
        const int fingers = m_Touch.fingerCount(event.touchId);
        for (int i = 0; i < fingers; i++) {
            SDL_FingerID fingerId = 0;
            if (m_Touch.fingerAt(event.touchId, i, &fingerId) && fingerId == event.fingerId) {
                index = i;
                break;
            }
        }
    } else {
        for (int i = 0; i < 2; i++) {
            if (m_TrackpadFingers[i].type != 0 && m_TrackpadFingers[i].fingerId == event.fingerId) {
                index = i;
                break;
            }
        }
    }
    // Only the first two fingers are tracked; a third and later are ignored.
    if (index < 0 || index > 1) {
        return;
    }

    if (index == 0) {
        // Only the first finger moves the pointer, scaled by the stream size: dx 0.01 on a
        // 1920-wide stream moves 19 pixels, and moves that truncate to 0 send nothing.
        const int dx = static_cast<int>(m_StreamWidth * event.dx);
        const int dy = static_cast<int>(m_StreamHeight * event.dy);
        if (dx != 0 || dy != 0) {
            queueRelativeMouseMove(static_cast<short>(dx), static_cast<short>(dy));
        }
    }

    if (event.type == SDL_FINGERDOWN) {
        // The callback touches state shared with this handler, so it reads the finger count under
        // m_TimerStateLock; one finger holds the left button, two the right.
        m_TrackpadLongPressTimer.start(kLongPressMs, [this]() -> uint32_t {
            std::lock_guard<std::mutex> guard(m_TimerStateLock);
            if (m_TrackpadFingerCount == 1 || m_TrackpadFingerCount == 2) {
                m_TrackpadHeldButton = m_TrackpadFingerCount == 1 ? BUTTON_LEFT : BUTTON_RIGHT;
                queueMouseButton(BUTTON_ACTION_PRESS, m_TrackpadHeldButton);
            }
            return 0;
        });
    } else if (event.type == SDL_FINGERMOTION) {
        SDL_TouchFingerEvent& record = m_TrackpadFingers[index];
        // Distance is measured from the stored down point, since motion does not update the slot;
        // zeroing the timestamp keeps the finger from counting as a tap when it lifts.
        if (distance(event.x, event.y, record.x, record.y) > kDeadZone) {
            m_TrackpadLongPressTimer.cancel();
            record.timestamp = 0;
        }
    } else {
        m_TrackpadLongPressTimer.cancel();
        int held;
        {
            std::lock_guard<std::mutex> guard(m_TimerStateLock);
            held = m_TrackpadHeldButton;
            m_TrackpadHeldButton = 0;
        }
        // A button held by a long press is released instead of producing a tap.
        if (held != 0) {
            queueMouseButton(BUTTON_ACTION_RELEASE, held);
        } else if (m_TrackpadFingers[1].timestamp != 0 &&
                   event.timestamp - m_TrackpadFingers[1].timestamp < kTapMs) {
            // A two-finger tap is one right click: whichever finger lifts last is no tap of its own.
            m_TrackpadFingers[0].timestamp = 0;
            m_TrackpadFingers[1].timestamp = 0;
            queueMouseButton(BUTTON_ACTION_PRESS, BUTTON_RIGHT);
            m_RightTapTimer.start(kTapReleaseMs, []() -> uint32_t {
                queueMouseButton(BUTTON_ACTION_RELEASE, BUTTON_RIGHT);
                return 0;
            });
        } else if (m_TrackpadFingers[0].timestamp != 0 &&
                   event.timestamp - m_TrackpadFingers[0].timestamp < kTapMs) {
            queueMouseButton(BUTTON_ACTION_PRESS, BUTTON_LEFT);
            m_LeftTapTimer.start(kTapReleaseMs, []() -> uint32_t {
                queueMouseButton(BUTTON_ACTION_RELEASE, BUTTON_LEFT);
                return 0;
            });
        }
    }

    {
        std::lock_guard<std::mutex> guard(m_TimerStateLock);
        // The count is updated after the event is handled, so the long press callback sees how
        // many fingers remain down.
        m_TrackpadFingerCount = m_Touch.fingerCount(event.touchId);
    }
    if (event.type == SDL_FINGERDOWN) {
        // The down event is stored for its position and timestamp; an up resets the slot to empty.
        m_TrackpadFingers[index] = event;
    } else if (event.type == SDL_FINGERUP) {
        m_TrackpadFingers[index] = SDL_TouchFingerEvent{};
    }
}
