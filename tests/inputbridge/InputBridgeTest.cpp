// The input bridge end to end: SDL events pushed into a real SDL window (under Xvfb), finger events
// of a stand-in touch screen and SDL virtual game controllers go through InputBridge and the protocol
// core to the simulated host (tools/hostsim/streamhost.py), whose decoded input log is checked against
// what the user did; the host's rumble, trigger-rumble and LED requests come back to the virtual pads'
// callbacks. Touch on a host without touch events runs against a second simulated host.

#include "StreamHostHarness.h"

#include <StreamProtocol.h>
#include <streaming/input/GamepadSubsystems.h>
#include <streaming/input/InputBridge.h>
#include <streaming/video/StreamUtils.h>

#include <QByteArray>
#include <QCoreApplication>

#include <cstdarg>

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using harness::StreamHost;

namespace {

// The stream's AES key as 32 hex digits. connectTo hands this same text to the simulated host and
// also parses it, two digits per byte, into streamAesKey, so both ends share one key.
const char* const kKey = "00112233445566778899aabbccddeeff";
// The stream size given to both the core and the bridge. Every host position in the mouse and
// touch tests is scaled against 1280x720.
constexpr int kStreamWidth = 1280;
constexpr int kStreamHeight = 720;
// Window 1000x1000: the 1280x720 picture fills its width and is 563 high, starting at y 218.
constexpr int kWindowSize = 1000;
// With the width filled, 1000×720/1280 is 562.5 rows of picture, taken as 563, which leaves about
// 218 rows of bar above. The tests turn a window y into a picture y by subtracting this value: a
// window y of 318 arrives as 100.
constexpr int kAreaTop = 218;
constexpr int kAreaHeight = 563;

// ----- SDL log capture -----

std::mutex g_logLock;
// Every SDL log message since the last clearLog, in arrival order. logged() searches it for the
// bridge's and the core's diagnostics.
std::vector<std::string> g_log; // guarded by g_logLock

// Installed as SDL's log output in connectTo, so messages are kept here instead of printed. The
// lock is there because messages can come from threads other than the test's, such as core
// callbacks.
void SDLCALL captureLog(void*, int, SDL_LogPriority, const char* message)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log.emplace_back(message);
}

// True when any captured message contains text as a substring. Tests match a message's start this
// way, e.g. a fixed phrase followed by a scancode number.
bool logged(const std::string& text)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    for (const std::string& line : g_log) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Called from SetUp, so a test's logged() checks only see what happened during that test.
void clearLog()
{
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log.clear();
}

// ----- core callbacks: the host's gamepad requests travel to the loop as user events -----

uintptr_t packWord(uint32_t value)
{
    // Widened to pointer size so a 32-bit value can ride in an SDL user event's data pointer.
    // dispatch narrows it back with static_cast to uint32_t.
    return value;
}

// Core callbacks only post an event. The bridge's apply methods then run from dispatch on the
// pumping thread, as they would in the stream loop. SDL_PushEvent may be called from any thread.
void pushUserEvent(int code, uint32_t first, uint32_t second)
{
    SDL_Event event = {};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    event.user.data1 = reinterpret_cast<void*>(packWord(first));
    event.user.data2 = reinterpret_cast<void*>(packWord(second));
    SDL_PushEvent(&event);
}

void onRumble(uint16_t controller, uint16_t low, uint16_t high)
{
    // Both 16-bit motor strengths share one word, with the low-frequency motor in the upper half.
    // Low 1000 and high 2000 give (1000<<16)|2000, which dispatch splits again with >>16 and a
    // uint16_t cast.
    pushUserEvent(SUE_RUMBLE, controller, (uint32_t(low) << 16) | high);
}

void onTriggerRumble(uint16_t controller, uint16_t left, uint16_t right)
{
    // The same packing as onRumble, with the left trigger's strength in the upper half.
    pushUserEvent(SUE_TRIGGER_RUMBLE, controller, (uint32_t(left) << 16) | right);
}

void onLed(uint16_t controller, uint8_t red, uint8_t green, uint8_t blue)
{
    // Red goes in bits 16-23, green in 8-15 and blue in 0-7. For example, 10, 20, 30 packs to
    // 0x0A141E, which dispatch unpacks with shifts and uint8_t casts.
    pushUserEvent(SUE_CONTROLLER_LED, controller, (uint32_t(red) << 16) | (uint32_t(green) << 8) | blue);
}

// Routes the core's printf-style lines into SDL's log at info priority. captureLog then records
// them, so logged() can find core messages as well as the bridge's.
void onLogLine(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    SDL_LogMessageV(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_INFO, format, arguments);
    va_end(arguments);
}

// ----- virtual gamepads -----

struct PadRequests
{
    // Each pair counts calls and keeps the last packed value. They are atomic so the test can read
    // them safely whichever thread SDL invokes the effect callbacks on.
    std::atomic<int> rumbles{0};
    std::atomic<uint32_t> rumble{0}; // low << 16 | high
    std::atomic<int> triggerRumbles{0};
    std::atomic<uint32_t> triggerRumble{0};
    std::atomic<int> leds{0};
    std::atomic<uint32_t> led{0}; // red << 16 | green << 8 | blue
};

// Stores the value with the same packing onRumble uses, so the test compares one 32-bit number.
// Returning 0 reports success to SDL.
int SDLCALL padRumble(void* userdata, Uint16 low, Uint16 high)
{
    auto* requests = static_cast<PadRequests*>(userdata);
    requests->rumble = (uint32_t(low) << 16) | high;
    requests->rumbles++;
    return 0;
}

// The left trigger goes in the upper half, as in onTriggerRumble.
int SDLCALL padRumbleTriggers(void* userdata, Uint16 left, Uint16 right)
{
    auto* requests = static_cast<PadRequests*>(userdata);
    requests->triggerRumble = (uint32_t(left) << 16) | right;
    requests->triggerRumbles++;
    return 0;
}

// Packed like onLed. The gamepad test expects exactly the colour the host asked for.
int SDLCALL padSetLed(void* userdata, Uint8 red, Uint8 green, Uint8 blue)
{
    auto* requests = static_cast<PadRequests*>(userdata);
    requests->led = (uint32_t(red) << 16) | (uint32_t(green) << 8) | blue;
    requests->leds++;
    return 0;
}

// An Xbox 360 pad with the standard buttons and axes and every effect the host can ask for.
class VirtualPad
{
public:
    // Without requests, Rumble, RumbleTriggers and SetLED stay unset. The gamepad test passes
    // requests and then checks both the capability word the host receives and the effects that
    // come back.
    explicit VirtualPad(PadRequests* requests = nullptr)
    {
        SDL_VirtualJoystickDesc desc = {};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        // Buttons 0 through DPAD_RIGHT, with one mask bit each. In SDL2 that is 15 buttons, so the
        // mask is (1<<15)-1 = 0x7FFF.
        desc.nbuttons = SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1;
        desc.vendor_id = 0x045E;
        desc.product_id = 0x028E;
        desc.button_mask = (1u << (SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1)) - 1;
        // All six SDL2 controller axes: (1<<6)-1 = 0x3F.
        desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
        desc.name = "Virtual Test Pad";
        desc.userdata = requests;
        if (requests != nullptr) {
            desc.Rumble = padRumble;
            desc.RumbleTriggers = padRumbleTriggers;
            desc.SetLED = padSetLed;
        }
        // Attaching returns a device index, or a negative value on failure. The pad is opened only
        // on success, so attached() tells a test whether SDL_GetError holds a reason.
        m_DeviceIndex = SDL_JoystickAttachVirtualEx(&desc);
        if (m_DeviceIndex >= 0) {
            m_Joystick = SDL_JoystickOpen(m_DeviceIndex);
        }
    }

    ~VirtualPad()
    {
        if (m_Joystick != nullptr) {
            // The instance id is read before closing, while the handle is still valid. The loop
            // below uses it to find the pad again.
            const SDL_JoystickID id = SDL_JoystickInstanceID(m_Joystick);
            SDL_JoystickClose(m_Joystick);
            // Device indexes move when pads leave; detach by the current index of this instance.
            for (int i = 0; i < SDL_NumJoysticks(); i++) {
                if (SDL_JoystickGetDeviceInstanceID(i) == id) {
                    SDL_JoystickDetachVirtual(i);
                    break;
                }
            }
        }
    }

    // The test asserts this right after construction, before any button or axis call uses
    // m_Joystick.
    bool attached() const { return m_Joystick != nullptr; }
    void button(SDL_GameControllerButton button, bool down)
    {
        // The value is stored in SDL's virtual joystick. It reaches the bridge as a controller
        // event only after events are pumped.
        SDL_JoystickSetVirtualButton(m_Joystick, button, down ? 1 : 0);
    }
    void axis(SDL_GameControllerAxis axis, int16_t value)
    {
        SDL_JoystickSetVirtualAxis(m_Joystick, axis, value);
    }

private:
    // Holds only the index at attach time. The destructor searches by instance id instead, because
    // indexes shift when other pads leave.
    int m_DeviceIndex = -1;
    SDL_Joystick* m_Joystick = nullptr;
};

// ----- a touch screen -----

// Xvfb has no touch screen and SDL ignores finger events of devices it does not know, so the bridge
// asks this one instead. Its fingers are kept in SDL's order: a new finger goes last, and a lifted
// finger's place goes to the last one.
constexpr SDL_TouchID kTouchId = 77;
SDL_TouchDeviceType g_touchType = SDL_TOUCH_DEVICE_DIRECT;
std::string g_touchName = "touchscreen";
// The fingers currently down, kept in SDL's order by touch(). The count and index queries read
// from it.
std::vector<SDL_FingerID> g_fingers;

// Any id other than kTouchId gets the same answer SDL gives for an unknown device.
SDL_TouchDeviceType touchDeviceType(SDL_TouchID touchId)
{
    return touchId == kTouchId ? g_touchType : SDL_TOUCH_DEVICE_INVALID;
}

// The pointer stays valid only until g_touchName is next assigned.
const char* touchDeviceName(SDL_TouchID touchId)
{
    return touchId == kTouchId ? g_touchName.c_str() : nullptr;
}

// Zero for any other device, so the bridge sees no fingers there.
int touchFingerCount(SDL_TouchID touchId)
{
    return touchId == kTouchId ? static_cast<int>(g_fingers.size()) : 0;
}

// Fails for another device or for an index out of range, and leaves *fingerId unwritten.
bool touchFingerAt(SDL_TouchID touchId, int index, SDL_FingerID* fingerId)
{
    if (touchId != kTouchId || index < 0 || index >= static_cast<int>(g_fingers.size())) {
        return false;
    }
    *fingerId = g_fingers[index];
    return true;
}

// One finger event of a gesture: its time stamp (ms after the gesture began), and how long the test
// really waits before it for the bridge's timers.
struct Finger
{
    Uint32 type;
    SDL_FingerID finger;
    float x;
    float y;
    Uint32 atMs;
    float dx = 0.0f;
    float dy = 0.0f;
    // A real sleep before the event. Timer-driven behaviour, such as a one-second hold, sees the
    // time actually pass. Zero means no wait.
    Uint32 waitMs = 0;
};

// ----- the session stand-in -----

class TestOwner : public InputBridge::Owner
{
public:
    // The bridge's requests to the session become counters for the tests to assert.
    void switchFullScreen() override { fullScreenSwitches++; }
    void quitAndExit(bool quitApp) override { quitAndExitRequests += quitApp ? 1 : 0; }
    void togglePerformanceOverlay() override { overlayToggles++; }
    // Goes up on entering and down on leaving, so a matching pair brings it back to 0. The
    // teardown test relies on this to see the leaving notice.
    void gamepadMouseNotice(bool entering) override { gamepadMouse += entering ? 1 : -1; }

    int fullScreenSwitches = 0;
    int quitAndExitRequests = 0;
    int overlayToggles = 0;
    int gamepadMouse = 0;
};

// One connection per test suite, shared by all its tests. Each test adjusts m_Settings, builds its
// own bridge with makeBridge, drives it by pushing SDL events and pumping them, then reads the
// host's decoded input between two marker keys.
class InputBridgeTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { connectTo("compatible"); }

    // A compatible host takes touch and pen events; a GFE host takes none.
    static void connectTo(const char* profile)
    {
        // Log output is redirected before SDL_Init so start-up messages are captured too. Info
        // priority keeps the informational lines the tests search for.
        SDL_LogSetOutputFunction(captureLog, nullptr);
        SDL_LogSetAllPriority(SDL_LOG_PRIORITY_INFO);
        // Only video and timer start here. The joystick subsystem is started and stopped per test,
        // in SetUp and TearDown.
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER), 0) << SDL_GetError();
        // A fixed 1000x1000 window at 0,0, which kAreaTop and kAreaHeight assume.
        s_Window = SDL_CreateWindow("input", 0, 0, kWindowSize, kWindowSize, SDL_WINDOW_SHOWN);
        ASSERT_NE(s_Window, nullptr) << SDL_GetError();

        // The host gets the same key text and key id that go into the stream settings below. The
        // profile picks which kind of host it plays.
        s_Host = new StreamHost({"--profile", profile, "--key", kKey, "--key-id", "0x5eed1234"});
        // An ASSERT inside a static void function only returns from it. s_Connected then stays
        // false, and SetUp fails each test of the suite.
        ASSERT_TRUE(s_Host->ready()) << s_Host->errors();
        // A fresh host starts a fresh input log, so marker indexes restart from -1.
        s_LastMarker = -1;
        // Copied into statics so the c_str pointers handed to the core stay valid for the whole
        // connection.
        s_Url = s_Host->url();
        s_AppVersion = s_Host->appVersion();

        // Zeroed first, so every field not set below is null or 0 when the core reads it.
        SERVER_INFORMATION server;
        memset(&server, 0, sizeof(server));
        server.hostAddress = "127.0.0.1";
        server.hostAppVersion = s_AppVersion.c_str();
        server.hostGfeVersion = "";
        server.rtspUrl = s_Url.c_str();
        server.serverCodecModeSupport = 0x0F0301;
        STREAM_SETTINGS settings;
        resetStreamSettings(&settings);
        settings.width = kStreamWidth;
        settings.height = kStreamHeight;
        settings.fps = 60;
        settings.bitrate = 10000;
        settings.packetSize = 1392;
        settings.audioLayoutCode = AUDIO_LAYOUT_STEREO;
        settings.acceptedFormats = VFMT_H264;
        settings.clientRefreshRateX100 = 6000;
        // Each byte comes from two hex digits of kKey, in order: byte 0 from characters 0 and 1,
        // byte 15 from characters 30 and 31.
        for (int i = 0; i < 16; i++) {
            settings.streamAesKey[i] =
                static_cast<unsigned char>(strtol(std::string(kKey + 2 * i, 2).c_str(), nullptr, 16));
        }
        // Written big-endian into the first four IV bytes. It is the same number as the host's
        // --key-id.
        const uint32_t keyId = 0x5eed1234;
        settings.streamAesIv[0] = static_cast<unsigned char>(keyId >> 24);
        settings.streamAesIv[1] = static_cast<unsigned char>(keyId >> 16);
        settings.streamAesIv[2] = static_cast<unsigned char>(keyId >> 8);
        settings.streamAesIv[3] = static_cast<unsigned char>(keyId);
        // Zeroed so only the four callbacks set below exist; all others stay null.
        CONNECTION_CALLBACKS callbacks;
        memset(&callbacks, 0, sizeof(callbacks));
        callbacks.logLine = onLogLine;
        callbacks.rumble = onRumble;
        callbacks.triggerRumble = onTriggerRumble;
        callbacks.ledColorRequest = onLed;
        VIDEO_CALLBACKS video;
        resetVideoCallbacks(&video);
        AUDIO_CALLBACKS audio;
        resetAudioCallbacks(&audio);
        const int result =
            startStreamConnection(&server, &settings, &callbacks, &video, &audio, nullptr, 0, nullptr, 0);
        // A nonzero result ends setup before s_Connected is set, so every test of the suite then
        // fails in SetUp.
        ASSERT_EQ(result, 0);
        s_Connected = true;
    }

    // The connection stops before its host is deleted, and the window is destroyed before
    // SDL_Quit. Each step is skipped if setup never got that far.
    static void TearDownTestSuite()
    {
        if (s_Connected) {
            stopStreamConnection();
            s_Connected = false;
        }
        delete s_Host;
        s_Host = nullptr;
        if (s_Window != nullptr) {
            SDL_DestroyWindow(s_Window);
            s_Window = nullptr;
        }
        SDL_Quit();
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_Connected);
        // Starts from the defaults, then pins every field the tests depend on. A test changes
        // single fields before calling makeBridge.
        m_Settings = InputBridge::Settings();
        m_Settings.multiController = true;
        m_Settings.gamepadMouse = true;
        m_Settings.absoluteMouseMode = false;
        m_Settings.absoluteTouchMode = true;
        m_Settings.swapMouseButtons = false;
        m_Settings.reverseScrollDirection = false;
        m_Settings.swapFaceButtons = false;
        // Clears modifiers a previous test left set, because pushKey stamps every event with the
        // current modifier state.
        SDL_SetModState(KMOD_NONE);
        // The virtual pads need the joystick subsystem before the bridge starts the game-controller one.
        // It goes down again after each test: SDL adds its controller-event watcher each time the
        // game-controller subsystem starts and removes it only with the joystick subsystem, so a
        // joystick subsystem that stays up would see every controller event once per earlier bridge.
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
        // Drops events still queued from an earlier test, so the new bridge never sees them.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        clearLog();
        g_touchType = SDL_TOUCH_DEVICE_DIRECT;
        g_touchName = "touchscreen";
        g_fingers.clear();
    }

    void TearDown() override
    {
        // The bridge goes before the gamepad subsystems it was made with. Then the joystick
        // subsystem goes down, for the reason given in SetUp.
        m_Bridge.reset();
        m_Gamepads.reset();
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
        SDL_SetModState(KMOD_NONE);
    }

    void makeBridge()
    {
        // makeBridge can be called again within a test. The old bridge is destroyed first, in the
        // same order as TearDown.
        m_Bridge.reset();
        m_Gamepads.reset();
        // As the session does. Nothing gives the Xvfb window focus; SDL drops gamepad input of
        // unfocused programs unless background input is on.
        m_Gamepads = std::make_unique<GamepadSubsystems>(true);
        // Pads attached before this call are counted when the bridge is constructed. The gamepad
        // test reads attachedGamepadMask right after makeBridge, without pumping.
        m_Gamepads->startGameControllers();
        m_Bridge = std::make_unique<InputBridge>(&m_Owner, m_Settings,
                                                 kStreamWidth, kStreamHeight);
        m_Bridge->setWindow(s_Window);
        m_Bridge->setTouchQueries({touchDeviceType, touchDeviceName, touchFingerCount, touchFingerAt});
    }

    // The stream loop's dispatch, for what is queued now (and what SDL produces while it runs).
    void pump(int forMs = 50)
    {
        // The do-while makes at least one pass even for a short forMs. The 5 ms delays let SDL
        // timers and the core run between polls, so pump(50) spans about ten passes.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs);
        do {
            SDL_Event event;
            while (SDL_PollEvent(&event)) {
                dispatch(event);
            }
            SDL_Delay(5);
        } while (std::chrono::steady_clock::now() < deadline);
    }

    void dispatch(const SDL_Event& event)
    {
        // m_Bridge must exist before any event arrives here. SDL_QUIT is only counted: that is how
        // the tests see the bridge's quit combinations take effect.
        switch (event.type) {
        case SDL_QUIT:
            m_Quits++;
            break;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
                m_Bridge->onWindowFocusLost();
            }
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            m_Bridge->onKeyboardEvent(event.key);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            m_Bridge->onMouseButton(event.button);
            break;
        case SDL_MOUSEMOTION:
            m_Bridge->onMouseMotion(event.motion);
            break;
        case SDL_MOUSEWHEEL:
            m_Bridge->onMouseWheel(event.wheel);
            break;
        case SDL_CONTROLLERAXISMOTION:
            m_Bridge->onControllerAxis(event.caxis);
            break;
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
            m_Bridge->onControllerButton(event.cbutton);
            break;
        case SDL_CONTROLLERDEVICEADDED:
        case SDL_CONTROLLERDEVICEREMOVED:
            m_Bridge->onControllerDevice(event.cdevice);
            break;
        case SDL_USEREVENT: {
            // Undoes pushUserEvent's packing. Codes other than the three below are ignored.
            const auto controller = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(event.user.data1));
            const auto packed = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event.user.data2));
            if (event.user.code == SUE_RUMBLE) {
                m_Bridge->applyRumble(controller, uint16_t(packed >> 16), uint16_t(packed));
            } else if (event.user.code == SUE_TRIGGER_RUMBLE) {
                m_Bridge->applyTriggerRumble(controller, uint16_t(packed >> 16), uint16_t(packed));
            } else if (event.user.code == SUE_CONTROLLER_LED) {
                m_Bridge->applyControllerLed(controller, uint8_t(packed >> 16), uint8_t(packed >> 8),
                                             uint8_t(packed));
            }
            break;
        }
        default:
            break;
        }
    }

    static void pushKey(SDL_Scancode scancode, bool down, SDL_Keycode keyCode = SDLK_UNKNOWN)
    {
        SDL_Event event = {};
        event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        event.key.windowID = SDL_GetWindowID(s_Window);
        event.key.keysym.scancode = scancode;
        // An explicit keyCode stands in for a keyboard layout. Otherwise SDL's current mapping for
        // the scancode is used, as for a real key.
        event.key.keysym.sym = keyCode != SDLK_UNKNOWN ? keyCode : SDL_GetKeyFromScancode(scancode);
        // As SDL stamps a key event: the modifiers held when it happened.
        event.key.keysym.mod = static_cast<Uint16>(SDL_GetModState());
        SDL_PushEvent(&event);
    }

    // A finger event as the stream loop hands it over: SDL has already added a finger that went down
    // to the device's list, and removed one that went up.
    void touch(const Finger& f, Uint32 baseMs, float pressure = 1.0f)
    {
        // A real wait, so bridge timers see the time pass before this event.
        if (f.waitMs > 0) {
            SDL_Delay(f.waitMs);
        }
        if (f.type == SDL_FINGERDOWN) {
            g_fingers.push_back(f.finger);
        } else if (f.type == SDL_FINGERUP) {
            // Swap-and-pop: the lifted finger's slot takes the last finger. Lifting 1 from [1,2,3]
            // leaves [3,2].
            for (SDL_FingerID& finger : g_fingers) {
                if (finger == f.finger) {
                    finger = g_fingers.back();
                    g_fingers.pop_back();
                    break;
                }
            }
        }
        SDL_TouchFingerEvent event = {};
        event.type = f.type;
        // The bridge times taps and holds from these stamps, not from when onTouchFinger is
        // called. Only waitMs adds real time on top.
        event.timestamp = baseMs + f.atMs;
        event.touchId = kTouchId;
        event.fingerId = f.finger;
        event.x = f.x;
        event.y = f.y;
        event.dx = f.dx;
        event.dy = f.dy;
        event.pressure = pressure;
        event.windowID = SDL_GetWindowID(s_Window);
        // Handed to the bridge directly rather than pushed, because SDL would ignore finger events
        // from a device it does not know.
        m_Bridge->onTouchFinger(event);
    }

    // Plays each gesture on a fresh bridge and returns what the host saw of the mouse for each.
    std::vector<std::string> playGestures(const std::vector<std::vector<Finger>>& gestures)
    {
        std::vector<std::string> seen;
        for (const std::vector<Finger>& gesture : gestures) {
            // A fresh bridge, with the joystick subsystem cycled as between tests (see SetUp).
            m_Bridge.reset();
            m_Gamepads.reset();
            SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
            EXPECT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
            g_fingers.clear();
            makeBridge();
            // Each gesture gets its own start marker, so its summary holds only its own records.
            const int start = mark();
            // Well clear of time stamp 0, which the bridge's "last finger-up" starts with.
            const Uint32 base = SDL_GetTicks() + 10000;
            for (const Finger& f : gesture) {
                touch(f, base);
            }
            // Let the tap-release timers (100 ms) fire.
            SDL_Delay(400);
            // One summary string per gesture, in the order the gestures were given.
            seen.push_back(mouseSummary(inputsSince(start)));
        }
        return seen;
    }

    static std::string mouseSummary(const std::vector<QJsonObject>& records)
    {
        // Records are joined in order with "; ", e.g. "press 1; release 1". Touch and pen records
        // show only their kind. Keys and all other kinds are left out, so the markers never
        // appear.
        std::string text;
        for (const QJsonObject& r : records) {
            const QString kind = r["kind"].toString();
            std::string item;
            if (kind == "absolute-mouse") {
                item = "at " + std::to_string(r["x"].toInt()) + "," + std::to_string(r["y"].toInt()) +
                       " of " + std::to_string(r["width"].toInt()) + "x" +
                       std::to_string(r["height"].toInt());
            } else if (kind == "relative-mouse") {
                item = "move " + std::to_string(r["dx"].toInt()) + "," + std::to_string(r["dy"].toInt());
            } else if (kind == "mouse-button") {
                item = std::string(r["action"].toInt() == BUTTON_ACTION_PRESS ? "press " : "release ") +
                       std::to_string(r["button"].toInt());
            } else if (kind == "touch" || kind == "pen") {
                item = kind.toStdString();
            } else {
                continue;
            }
            text += (text.empty() ? "" : "; ") + item;
        }
        return text;
    }

    static void pushMotion(int x, int y, int xrel, int yrel)
    {
        SDL_Event event = {};
        event.type = SDL_MOUSEMOTION;
        event.motion.windowID = SDL_GetWindowID(s_Window);
        // Carries both the absolute position and the relative amounts. Relative mode reads xrel
        // and yrel; absolute mode reads x and y.
        event.motion.x = x;
        event.motion.y = y;
        event.motion.xrel = xrel;
        event.motion.yrel = yrel;
        SDL_PushEvent(&event);
    }

    // A marker key sent straight to the core: everything queued before it reaches the host first.
    // Returns its index in the host's input log (-1 when it never arrived).
    static int sendMarker(int code, int after)
    {
        // Goes into the core's queue directly, skipping the bridge, and only as a key-up. It
        // reaches the host after everything the bridge has already queued.
        queueKeyboardEvent(static_cast<short>(code), KEY_ACTION_UP, 0, 0);
        const QJsonObject marker = s_Host->waitForEvent(
            [&](const QJsonObject& r) {
                // Requiring an index above after keeps an earlier marker with the same code from
                // matching. The wait gives up after 10 seconds and returns an empty object.
                return r["event"].toString() == "input" && r["kind"].toString() == "key" &&
                       r["code"].toInt() == code && r["index"].toInt() > after;
            },
            10000);
        EXPECT_FALSE(marker.isEmpty()) << "a marker key never reached the host";
        return marker.isEmpty() ? -1 : marker["index"].toInt();
    }

    // What the host decodes from here on is read by inputsSince().
    static int mark()
    {
        // Starts looking past the newest marker, so an older start marker is never taken for this
        // one.
        s_LastMarker = sendMarker(0x807C, s_LastMarker);
        return s_LastMarker;
    }

    // The host's input records between the mark and now.
    std::vector<QJsonObject> inputsSince(int start)
    {
        // The end marker is waited for past the start marker. Only records strictly between the
        // two indexes are returned, so neither marker appears in the result.
        const int end = sendMarker(0x807B, start);
        s_LastMarker = end;
        std::vector<QJsonObject> result;
        // All input records the host has logged so far, filtered here by index.
        for (const QJsonObject& record : s_Host->events("input")) {
            const int index = record["index"].toInt();
            if (index > start && index < end) {
                result.push_back(record);
            }
        }
        return result;
    }

    static std::vector<QJsonObject> ofKind(const std::vector<QJsonObject>& records, const char* kind)
    {
        std::vector<QJsonObject> matching;
        for (const QJsonObject& record : records) {
            if (record["kind"].toString() == kind) {
                matching.push_back(record);
            }
        }
        return matching;
    }

    static std::string keys(const std::vector<QJsonObject>& records)
    {
        std::string text;
        for (const QJsonObject& r : ofKind(records, "key")) {
            char entry[64];
            snprintf(entry, sizeof(entry), "%s%x/%d/%x/%d", text.empty() ? "" : " ", r["code"].toInt(),
                     r["action"].toInt(), r["modifiers"].toInt(), r["flags"].toInt());
            text += entry;
        }
        return text;
    }

    static SDL_Window* s_Window;
    static StreamHost* s_Host;
    static std::string s_Url;
    static std::string s_AppVersion;
    static bool s_Connected;
    // Index of the newest marker the host logged. sendMarker waits only for indexes above it.
    static int s_LastMarker;

    TestOwner m_Owner;
    InputBridge::Settings m_Settings;
    std::unique_ptr<GamepadSubsystems> m_Gamepads;
    std::unique_ptr<InputBridge> m_Bridge;
    // Counts SDL_QUIT events that dispatch saw during this test.
    int m_Quits = 0;
};

SDL_Window* InputBridgeTest::s_Window = nullptr;
StreamHost* InputBridgeTest::s_Host = nullptr;
std::string InputBridgeTest::s_Url;
std::string InputBridgeTest::s_AppVersion;
bool InputBridgeTest::s_Connected = false;
int InputBridgeTest::s_LastMarker = -1;

// ----- keyboard -----

TEST_F(InputBridgeTest, KeysReachTheHostAsVirtualKeysWithTheirModifiersAndFlags)
{
    makeBridge();
    const int start = mark();
    struct KeyCase
    {
        SDL_Scancode scancode;
        SDL_Keymod held;
    };
    // Each key goes down and up with its listed modifiers held. The expected string has pairs only
    // for the first six: LGUI and MUTE produce nothing at the host.
    const KeyCase cases[] = {
        {SDL_SCANCODE_A, KMOD_NONE},              // 0x41
        {SDL_SCANCODE_0, KMOD_LSHIFT},            // 0x30 with shift
        {SDL_SCANCODE_RIGHT, KMOD_NONE},          // 0x27, extended
        {SDL_SCANCODE_KP_ENTER, KMOD_RCTRL},      // 0x0D, extended, with control
        {SDL_SCANCODE_INTERNATIONAL1, KMOD_NONE}, // 0xE2, key flag 1
        {SDL_SCANCODE_F24, KMOD_LALT},            // 0x87 with alt
        {SDL_SCANCODE_LGUI, KMOD_NONE},           // dropped: system keys are not captured
        {SDL_SCANCODE_MUTE, KMOD_NONE},           // dropped: not in the table
    };
    for (const KeyCase& c : cases) {
        SDL_SetModState(c.held);
        pushKey(c.scancode, true);
        // Each event is pumped before the next SDL_SetModState, so the bridge handles it with its
        // own modifiers in the keysym.
        pump(10);
        pushKey(c.scancode, false);
        pump(10);
    }
    const std::vector<QJsonObject> inputs = inputsSince(start);
    // Modifiers are shift 1, ctrl 2, alt 4, with 0x10 marking an extended key. Right with nothing
    // held gives 10, keypad Enter with right control gives 0x10|0x02 = 12, F24 with alt gives 4.
    // INTERNATIONAL1 carries flag 1 instead.
    EXPECT_EQ(keys(inputs), "8041/3/0/0 8041/4/0/0 8030/3/1/0 8030/4/1/0 8027/3/10/0 8027/4/10/0 "
                            "800d/3/12/0 800d/4/12/0 80e2/3/0/1 80e2/4/0/1 8087/3/4/0 8087/4/4/0");
    // The dropped MUTE key is logged with its scancode number.
    EXPECT_TRUE(logged("Unhandled button event: " + std::to_string(SDL_SCANCODE_MUTE)));
}

TEST_F(InputBridgeTest, KeyCombinationsRunTheirActionsAndAreNotSent)
{
    makeBridge();
    const int start = mark();
    const SDL_Keymod all = static_cast<SDL_Keymod>(KMOD_LCTRL | KMOD_LALT | KMOD_LSHIFT);

    // Ctrl+Alt+Q without Shift is an ordinary key.
    SDL_SetModState(static_cast<SDL_Keymod>(KMOD_LCTRL | KMOD_LALT));
    pushKey(SDL_SCANCODE_Q, true);
    pushKey(SDL_SCANCODE_Q, false);
    pump();
    // The plain Ctrl+Alt+Q is sent to the host; it appears in the final key check.
    EXPECT_EQ(m_Quits, 0);

    SDL_SetModState(all);
    pushKey(SDL_SCANCODE_Q, true);
    pump();
    // With Shift as well, Q quits. Its down event never reaches the host.
    EXPECT_EQ(m_Quits, 1);
    EXPECT_TRUE(logged("Detected quit key combo"));

    // A layout whose Q key types something else still quits by the scan code.
    pushKey(SDL_SCANCODE_Q, true, SDLK_a);
    pump();
    EXPECT_EQ(m_Quits, 2);

    // The modifiers count as they were when the key went down, even if they are up again by the time
    // a busy loop reads the event.
    pushKey(SDL_SCANCODE_Q, true);
    SDL_SetModState(KMOD_NONE);
    pump();
    EXPECT_EQ(m_Quits, 3);
    SDL_SetModState(all);

    // Under the same three modifiers, S, X and E each run one action. One of them also posts a
    // quit, which brings m_Quits to 4.
    pushKey(SDL_SCANCODE_S, true);
    pushKey(SDL_SCANCODE_X, true);
    pushKey(SDL_SCANCODE_E, true);
    pump();
    EXPECT_EQ(m_Owner.overlayToggles, 1);
    EXPECT_EQ(m_Owner.fullScreenSwitches, 1);
    EXPECT_EQ(m_Owner.quitAndExitRequests, 1);
    EXPECT_EQ(m_Quits, 4);

    const std::vector<QJsonObject> inputs = inputsSince(start);
    // Only the plain Ctrl+Alt+Q pair arrives, with modifiers 2|4 = 6. No combination key was sent.
    EXPECT_EQ(keys(inputs), "8051/3/6/0 8051/4/6/0");
}

TEST_F(InputBridgeTest, ClipboardPasteSendsTheTextWithoutCarriageReturns)
{
    makeBridge();
    SDL_SetModState(static_cast<SDL_Keymod>(KMOD_LCTRL | KMOD_LALT | KMOD_LSHIFT));
    // A CRLF pair followed by a lone CR.
    ASSERT_EQ(SDL_SetClipboardText("a\r\nb\rc"), 0) << SDL_GetError();
    int start = mark();
    pushKey(SDL_SCANCODE_V, true);
    pump();
    std::vector<QJsonObject> text = ofKind(inputsSince(start), "text");
    ASSERT_EQ(text.size(), 1u);
    // The hex of the bytes received is a, LF, b, CR, c: the CRLF pair became LF, while the lone CR
    // stayed.
    EXPECT_EQ(text[0]["bytes"].toString(), QStringLiteral("610a620d63"));

    // With an empty clipboard, no text record is sent and a message is logged instead.
    ASSERT_EQ(SDL_SetClipboardText(""), 0);
    start = mark();
    pushKey(SDL_SCANCODE_V, true);
    pump();
    EXPECT_TRUE(ofKind(inputsSince(start), "text").empty());
    EXPECT_TRUE(logged("No text in clipboard to paste!"));
}

TEST_F(InputBridgeTest, LosingFocusReleasesEveryHeldKey)
{
    makeBridge();
    const int start = mark();
    SDL_SetModState(KMOD_LSHIFT);
    pushKey(SDL_SCANCODE_LSHIFT, true);
    pushKey(SDL_SCANCODE_UP, true);
    pushKey(SDL_SCANCODE_B, true);
    // B goes down and up before focus is lost. Its key-up (0x8042) is excluded below because it
    // comes from the release itself, not from the focus loss.
    pushKey(SDL_SCANCODE_B, false);
    SDL_Event focus = {};
    focus.type = SDL_WINDOWEVENT;
    focus.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    focus.window.windowID = SDL_GetWindowID(s_Window);
    SDL_PushEvent(&focus);
    pump();
    const std::vector<QJsonObject> inputs = inputsSince(start);
    std::vector<QJsonObject> ups;
    for (const QJsonObject& key : ofKind(inputs, "key")) {
        if (key["action"].toInt() == KEY_ACTION_UP && key["code"].toInt() != 0x8042) {
            ups.push_back(key);
        }
    }
    ASSERT_EQ(ups.size(), 2u) << keys(inputs);
    // Released with the extended bit they went down with (Up), whatever order the set keeps.
    std::set<std::string> released;
    for (const QJsonObject& up : ups) {
        released.insert(std::to_string(up["code"].toInt()) + "/" + std::to_string(up["modifiers"].toInt()));
    }
    EXPECT_EQ(released,
              (std::set<std::string>{std::to_string(0x80A0) + "/0", std::to_string(0x8026) + "/16"}));
    EXPECT_TRUE(logged("Raising 2 keys"));
}

// ----- mouse -----

TEST_F(InputBridgeTest, FiftyMotionsBecomeOneRelativeMoveAndButtonsAndScrollFollowTheSettings)
{
    m_Settings.swapMouseButtons = true;
    m_Settings.reverseScrollDirection = true;
    makeBridge();
    // Relative motion is only sent while the mouse is captured.
    m_Bridge->setMouseCaptured(true);
    ASSERT_TRUE(m_Bridge->isMouseCaptured());
    const int start = mark();
    // Fifty motions of (2,-1) are expected to arrive as one relative move of their sum, (100,-50).
    for (int i = 0; i < 50; i++) {
        pushMotion(500, 500, 2, -1);
    }
    SDL_Event button = {};
    button.type = SDL_MOUSEBUTTONDOWN;
    button.button.state = SDL_PRESSED;
    // With swapping on, the left press is sent as the right button. X2 is not affected by the
    // swap.
    button.button.button = SDL_BUTTON_LEFT;
    button.button.x = 500;
    button.button.y = 500;
    SDL_PushEvent(&button);
    button.type = SDL_MOUSEBUTTONUP;
    button.button.state = SDL_RELEASED;
    button.button.button = SDL_BUTTON_X2;
    SDL_PushEvent(&button);
    SDL_Event wheel = {};
    wheel.type = SDL_MOUSEWHEEL;
    // At 120 per wheel unit, 1.5 gives 180, which the reversed setting sends as -180. -0.5 gives
    // 60 in magnitude and is asserted as +60.
    wheel.wheel.preciseY = 1.5f;
    wheel.wheel.preciseX = -0.5f;
    SDL_PushEvent(&wheel);
    pump();
    const std::vector<QJsonObject> inputs = inputsSince(start);
    const std::vector<QJsonObject> moves = ofKind(inputs, "relative-mouse");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0]["dx"].toInt(), 100);
    EXPECT_EQ(moves[0]["dy"].toInt(), -50);
    const std::vector<QJsonObject> buttons = ofKind(inputs, "mouse-button");
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0]["action"].toInt(), BUTTON_ACTION_PRESS);
    EXPECT_EQ(buttons[0]["button"].toInt(), BUTTON_RIGHT); // swapped
    EXPECT_EQ(buttons[1]["action"].toInt(), BUTTON_ACTION_RELEASE);
    EXPECT_EQ(buttons[1]["button"].toInt(), BUTTON_X2);
    const std::vector<QJsonObject> scroll = ofKind(inputs, "scroll");
    ASSERT_EQ(scroll.size(), 1u);
    EXPECT_EQ(scroll[0]["amount"].toInt(), -180); // reversed
    const std::vector<QJsonObject> hscroll = ofKind(inputs, "hscroll");
    ASSERT_EQ(hscroll.size(), 1u);
    EXPECT_EQ(hscroll[0]["amount"].toInt(), 60);
    // Capture is handed back before the bridge goes away in TearDown.
    m_Bridge->setMouseCaptured(false);
}

TEST_F(InputBridgeTest, AbsoluteModeSendsPositionsInThePictureClampedAtItsEdges)
{
    m_Settings.absoluteMouseMode = true;
    makeBridge();
    // A click on the picture while not captured only captures.
    int start = mark();
    // A release at the window centre, which lies inside the picture.
    SDL_Event button = {};
    button.type = SDL_MOUSEBUTTONUP;
    button.button.state = SDL_RELEASED;
    button.button.button = SDL_BUTTON_LEFT;
    button.button.x = 500;
    button.button.y = 500;
    SDL_PushEvent(&button);
    pump();
    ASSERT_TRUE(m_Bridge->isMouseCaptured());
    std::vector<QJsonObject> inputs = inputsSince(start);
    EXPECT_TRUE(ofKind(inputs, "mouse-button").empty());

    start = mark();
    // Window y 318 is picture y 100.
    pushMotion(500, kAreaTop + 100, 0, 0);
    pump();
    pushMotion(600, 50, 0, 0); // above the picture: sent once, clamped to its top edge
    pump();
    pushMotion(700, 40, 0, 0); // still outside: nothing
    pump();
    // A press outside is not sent, its release is.
    button.type = SDL_MOUSEBUTTONDOWN;
    button.button.state = SDL_PRESSED;
    // Window y 10 is in the bar above the picture, so the press is outside it.
    button.button.y = 10;
    SDL_PushEvent(&button);
    button.type = SDL_MOUSEBUTTONUP;
    button.button.state = SDL_RELEASED;
    SDL_PushEvent(&button);
    pump();
    inputs = inputsSince(start);
    std::string positions;
    for (const QJsonObject& p : ofKind(inputs, "absolute-mouse")) {
        positions += std::to_string(p["x"].toInt()) + "," + std::to_string(p["y"].toInt()) + "@" +
                     std::to_string(p["width"].toInt()) + "x" + std::to_string(p["height"].toInt()) + " ";
    }
    // The first position may be the capture's own jump to where the real pointer is.
    const std::string expected = "500,100@1000x563 600,0@1000x563 ";
    EXPECT_NE(positions.find(expected), std::string::npos) << positions;
    EXPECT_EQ(positions.find("700,"), std::string::npos) << positions;
    const std::vector<QJsonObject> buttons = ofKind(inputs, "mouse-button");
    // Only the release of the outside press arrives; the capturing click and the outside press do
    // not.
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_EQ(buttons[0]["action"].toInt(), BUTTON_ACTION_RELEASE);
    m_Bridge->setMouseCaptured(false);
}

// ----- touch -----

TEST_F(InputBridgeTest, AbsoluteTouchReachesTheHostWhereTheFingerIsInThePicture)
{
    ASSERT_NE(hostFeatureFlags() & 0x1, 0u) << "this host takes touch events";
    makeBridge();
    // A finger id with bit 32 set. Its 8 bytes, in memory order, are run through Qt's ISO 3309
    // checksum to give the pointer id the host should receive.
    const SDL_FingerID wideFinger = static_cast<SDL_FingerID>((1ull << 32) | 5);
    char wideBytes[8];
    memcpy(wideBytes, &wideFinger, sizeof(wideBytes));
    const int widePointer = qChecksum(QByteArrayView(wideBytes, sizeof(wideBytes)), Qt::ChecksumIso3309);

    struct TouchCase
    {
        SDL_TouchDeviceType deviceType;
        const char* deviceName;
        Finger finger;
        float pressure;
        const char* kind = nullptr; // null: nothing reaches the host
        int eventType = 0;
        int pointer = 0;
        float hostX = 0.0f;
        float hostY = 0.0f;
    };
    // The 1000x1000 window shows the picture from y 218 to 781; positions are fractions of it.
    const float top = 0.0f;
    const float bottom = 1.0f;
    // Host y is (window y − 218) / 563, so a finger at 0.5 is window y 500 and host y 282/563.
    // These cases expect event types 1 for down, 3 for motion and 2 for up. A direct device named
    // "pen" is sent as a pen event.
    const TouchCase cases[] = {
        {SDL_TOUCH_DEVICE_DIRECT,
         "touchscreen",
         {SDL_FINGERDOWN, 3, 0.5f, 0.5f, 0},
         0.75f,
         "touch",
         1,
         3,
         0.5f,
         (500.0f - kAreaTop) / kAreaHeight},
        {SDL_TOUCH_DEVICE_DIRECT,
         "touchscreen",
         {SDL_FINGERMOTION, 3, 0.25f, 0.375f, 10},
         0.5f,
         "touch",
         3,
         3,
         0.25f,
         (375.0f - kAreaTop) / kAreaHeight},
        // In the bars above and below the picture: its edges.
        {SDL_TOUCH_DEVICE_DIRECT,
         "touchscreen",
         {SDL_FINGERMOTION, 3, 0.625f, 0.125f, 20},
         0.5f,
         "touch",
         3,
         3,
         0.625f,
         top},
        {SDL_TOUCH_DEVICE_DIRECT,
         "touchscreen",
         {SDL_FINGERUP, 3, 0.875f, 0.875f, 30},
         0.5f,
         "touch",
         2,
         3,
         0.875f,
         bottom},
        // A finger id that does not fit 32 bits goes as its checksum.
        {SDL_TOUCH_DEVICE_DIRECT,
         "touchscreen",
         {SDL_FINGERDOWN, wideFinger, 0.125f, 0.75f, 40},
         1.0f,
         "touch",
         1,
         widePointer,
         0.125f,
         (750.0f - kAreaTop) / kAreaHeight},
        {SDL_TOUCH_DEVICE_DIRECT,
         "pen",
         {SDL_FINGERDOWN, 1, 0.75f, 0.5f, 50},
         0.25f,
         "pen",
         1,
         0,
         0.75f,
         (500.0f - kAreaTop) / kAreaHeight},
        // Touchpads and other indirect devices are not touch screens.
        {SDL_TOUCH_DEVICE_INDIRECT_ABSOLUTE, "touchpad", {SDL_FINGERDOWN, 4, 0.5f, 0.5f, 60}, 1.0f, nullptr},
        {SDL_TOUCH_DEVICE_INDIRECT_RELATIVE, "touchpad", {SDL_FINGERDOWN, 5, 0.5f, 0.5f, 70}, 1.0f, nullptr},
    };
    const int start = mark();
    // Real now as the base. None of these cases has waitMs, so all events go to the bridge at
    // once.
    const Uint32 base = SDL_GetTicks();
    for (const TouchCase& c : cases) {
        g_touchType = c.deviceType;
        g_touchName = c.deviceName;
        touch(c.finger, base, c.pressure);
    }
    const std::vector<QJsonObject> inputs = inputsSince(start);
    std::vector<QJsonObject> sent;
    for (const QJsonObject& record : inputs) {
        const QString kind = record["kind"].toString();
        // Mouse records are kept too, so a touch that became mouse input would show up in the
        // comparison below.
        if (kind == "touch" || kind == "pen" || kind.contains("mouse")) {
            sent.push_back(record);
        }
    }
    // Records must match, in order, the cases that have a kind. The last check makes sure nothing
    // more arrived, such as anything from the two touchpads.
    size_t next = 0;
    for (const TouchCase& c : cases) {
        if (c.kind == nullptr) {
            continue;
        }
        SCOPED_TRACE(std::string(c.deviceName) + " finger " + std::to_string(c.finger.finger) + " at " +
                     std::to_string(c.finger.x) + "," + std::to_string(c.finger.y));
        ASSERT_LT(next, sent.size()) << mouseSummary(inputs);
        const QJsonObject r = sent[next++];
        ASSERT_EQ(r["kind"].toString().toStdString(), c.kind);
        EXPECT_EQ(r["event_type"].toInt(), c.eventType);
        EXPECT_FLOAT_EQ(static_cast<float>(r["x"].toDouble()), c.hostX);
        EXPECT_FLOAT_EQ(static_cast<float>(r["y"].toDouble()), c.hostY);
        EXPECT_FLOAT_EQ(static_cast<float>(r["pressure"].toDouble()), c.pressure);
        EXPECT_EQ(r["rotation"].toInt(), 0xFFFF); // unknown
        EXPECT_EQ(r["major"].toDouble(), 0.0);
        EXPECT_EQ(r["minor"].toDouble(), 0.0);
        if (r["kind"].toString() == "pen") {
            EXPECT_EQ(r["tool"].toInt(), 1);
            EXPECT_EQ(r["buttons"].toInt(), 0);
            EXPECT_EQ(r["tilt"].toInt(), 255); // unknown
        } else {
            EXPECT_EQ(static_cast<int>(r["pointer"].toDouble()), c.pointer);
        }
    }
    EXPECT_EQ(next, sent.size()) << mouseSummary(inputs);
}

TEST_F(InputBridgeTest, TrackpadMovesByOneFingerAndClicksByTapsAndHolds)
{
    // Relative touch mode, where the screen acts as a trackpad.
    m_Settings.absoluteTouchMode = false;
    const Uint32 down = SDL_FINGERDOWN;
    const Uint32 up = SDL_FINGERUP;
    const Uint32 motion = SDL_FINGERMOTION;
    struct Gesture
    {
        const char* name;
        std::vector<Finger> fingers;
        const char* expected;
    };
    // dx and dy are fractions of the touch surface, which stands for the whole 1280x720 picture.
    const Gesture gestures[] = {
        {"one finger moves the mouse, and a moved finger is no tap",
         {{down, 1, 0.5f, 0.5f, 0}, {motion, 1, 0.51f, 0.48f, 50, 0.01f, -0.02f}, {up, 1, 0.51f, 0.48f, 100}},
         "move 12,-14"},
        {"a quick tap is a left click",
         {{down, 1, 0.5f, 0.5f, 0}, {up, 1, 0.5f, 0.5f, 120}},
         "press 1; release 1"},
        {"a wobble within the dead zone keeps the tap",
         {{down, 1, 0.5f, 0.5f, 0}, {motion, 1, 0.505f, 0.5f, 50, 0.005f, 0.0f}, {up, 1, 0.505f, 0.5f, 120}},
         "move 6,0; press 1; release 1"},
        {"a slow tap is nothing", {{down, 1, 0.5f, 0.5f, 0}, {up, 1, 0.5f, 0.5f, 300}}, ""},
        {"a two-finger tap is one right click",
         {{down, 1, 0.4f, 0.5f, 0},
          {down, 2, 0.6f, 0.5f, 20},
          {up, 2, 0.6f, 0.5f, 120},
          {up, 1, 0.4f, 0.5f, 130}},
         "press 3; release 3"},
        {"also when the first finger lifts first",
         {{down, 1, 0.4f, 0.5f, 0},
          {down, 2, 0.6f, 0.5f, 20},
          {up, 1, 0.4f, 0.5f, 120},
          {up, 2, 0.6f, 0.5f, 130}},
         "press 3; release 3"},
        {"the second finger does not move the mouse",
         {{down, 1, 0.4f, 0.5f, 0},
          {down, 2, 0.6f, 0.5f, 20},
          {motion, 2, 0.65f, 0.5f, 40, 0.05f, 0.0f},
          {motion, 1, 0.45f, 0.5f, 60, 0.05f, 0.0f},
          {up, 2, 0.65f, 0.5f, 400},
          {up, 1, 0.45f, 0.5f, 410}},
         "move 64,0"},
        {"holding one finger holds the left button",
         {{down, 1, 0.5f, 0.5f, 0}, {up, 1, 0.5f, 0.5f, 1000, 0.0f, 0.0f, 1000}},
         "press 1; release 1"},
        {"holding two fingers holds the right button",
         {{down, 1, 0.4f, 0.5f, 0},
          {down, 2, 0.6f, 0.5f, 20},
          {up, 2, 0.6f, 0.5f, 1000, 0.0f, 0.0f, 1000},
          {up, 1, 0.4f, 0.5f, 1010}},
         "press 3; release 3"},
        {"a moved finger is no hold",
         {{down, 1, 0.5f, 0.5f, 0},
          {motion, 1, 0.55f, 0.5f, 50, 0.05f, 0.0f},
          {up, 1, 0.55f, 0.5f, 1000, 0.0f, 0.0f, 1000}},
         "move 64,0"},
    };
    // Moves are dx×1280 and dy×720 cut toward zero: 0.01,−0.02 gives 12.8,−14.4, sent as 12,−14.
    // 0.005 gives 6, and 0.05 gives 64. Quick taps lift by 120 ms; the one lifted at 300 ms gives
    // nothing. Holds wait a real second before lifting. Buttons 1 and 3 are left and right.
    std::vector<std::vector<Finger>> played;
    for (const Gesture& g : gestures) {
        played.push_back(g.fingers);
    }
    // Each gesture runs on a fresh bridge, with 400 ms afterwards for release timers.
    const std::vector<std::string> seen = playGestures(played);
    for (size_t i = 0; i < seen.size(); i++) {
        // The gesture's name is printed on a failure.
        EXPECT_EQ(seen[i], gestures[i].expected) << gestures[i].name;
    }
}

// ----- gamepads -----

TEST_F(InputBridgeTest, GamepadArrivesAndSendsItsValuesAndTheHostsEffectsReachIt)
{
    PadRequests requests;
    // This pad records the host's effects, and it is attached before the bridge exists.
    VirtualPad pad(&requests);
    ASSERT_TRUE(pad.attached()) << SDL_GetError();
    // The mark comes before makeBridge, so the arrival sent while the bridge is built falls inside
    // the range.
    const int start = mark();
    makeBridge();
    // One pad in slot 0, so mask bit 0 is set.
    EXPECT_EQ(m_Bridge->attachedGamepadMask(), 1);
    pump(100);
    std::vector<QJsonObject> inputs = inputsSince(start);
    std::vector<QJsonObject> arrivals = ofKind(inputs, "controller-arrival");
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0]["controller"].toInt(), 0);
    EXPECT_EQ(arrivals[0]["controller_type"].toInt(), 1); // Xbox family
    EXPECT_EQ(arrivals[0]["capabilities"].toInt(), 0xC7); // analog triggers, both rumbles, LED
    EXPECT_EQ(arrivals[0]["buttons"].toInt(), 0xF7FF);

    int next = mark();
    // Y axes are negated: RIGHTY 100 arrives as −100, and LEFTY −32768 arrives as 32767, the
    // largest int16. A full right trigger of 32767 becomes 255, and A is 0x1000.
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 1234);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);
    pad.axis(SDL_CONTROLLER_AXIS_RIGHTY, 100);
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    pump(100);
    inputs = inputsSince(next);
    std::vector<QJsonObject> states = ofKind(inputs, "controller-state");
    ASSERT_FALSE(states.empty());
    const QJsonObject last = states.back();
    EXPECT_EQ(last["buttons"].toInt(), 0x1000);
    EXPECT_EQ(last["lx"].toInt(), 1234);
    EXPECT_EQ(last["ly"].toInt(), 32767);
    EXPECT_EQ(last["ry"].toInt(), -100);
    EXPECT_EQ(last["rt"].toInt(), 255);
    EXPECT_EQ(last["mask"].toInt(), 1);

    // The host's effects.
    ASSERT_TRUE(s_Host->command("rumble 0 1000 2000"));
    ASSERT_TRUE(s_Host->command("triggers 0 300 400"));
    ASSERT_TRUE(s_Host->command("led 0 10 20 30"));
    ASSERT_TRUE(s_Host->command("rumble 5 1 1")); // no pad 5: nothing happens
    // Waits up to 100 × 20 ms for all three effects. The extra pump afterwards would let a stray
    // second rumble show up in the count.
    for (int i = 0; i < 100 && (requests.rumbles == 0 || requests.triggerRumbles == 0 || requests.leds == 0);
         i++) {
        pump(20);
    }
    pump(100);
    // Exactly one rumble: the one for slot 5 reached no pad.
    EXPECT_EQ(requests.rumbles.load(), 1);
    EXPECT_EQ(requests.rumble.load(), (1000u << 16) | 2000u);
    EXPECT_EQ(requests.triggerRumble.load(), (300u << 16) | 400u);
    EXPECT_EQ(requests.led.load(), (10u << 16) | (20u << 8) | 30u);

    // Start, Back and both shoulders end the stream and leave nothing held at the host.
    next = mark();
    // A is released and pumped first, so the buttons the host holds afterwards come only from the
    // combination.
    pad.button(SDL_CONTROLLER_BUTTON_A, false);
    pump(50);
    pad.button(SDL_CONTROLLER_BUTTON_START, true);
    pad.button(SDL_CONTROLLER_BUTTON_BACK, true);
    pad.button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true);
    pad.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    // The release reaches the host some time after the combination is seen: wait for it (a loaded
    // machine takes longer than any fixed pause).
    for (int i = 0; i < 500; i++) {
        pump(20);
        states = ofKind(inputsSince(next), "controller-state");
        // Stops once the quit has been dispatched and the host's latest state has no buttons held.
        if (m_Quits > 0 && !states.empty() && states.back()["buttons"].toInt() == 0) {
            break;
        }
    }
    pump(100);
    states = ofKind(inputsSince(next), "controller-state");
    std::string seen;
    for (const QJsonObject& state : states) {
        seen += std::to_string(state["buttons"].toInt()) + " ";
    }
    // Exactly one quit, although the four buttons stay held.
    EXPECT_EQ(m_Quits, 1) << seen;
    EXPECT_TRUE(logged("Detected quit gamepad button combo"));
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["buttons"].toInt(), 0) << seen;
}

TEST_F(InputBridgeTest, LongStartPressTurnsTheStickIntoAMouse)
{
    // No effect callbacks are needed here.
    VirtualPad pad;
    ASSERT_TRUE(pad.attached()) << SDL_GetError();
    makeBridge();
    // Lets the bridge handle the pad's arrival before Start is pressed.
    pump(100);
    pad.button(SDL_CONTROLLER_BUTTON_START, true);
    pump(50);
    // 800 ms of real time between press and release makes this a long press. The notice is checked
    // once the release has been pumped.
    SDL_Delay(800);
    pad.button(SDL_CONTROLLER_BUTTON_START, false);
    pump(50);
    ASSERT_EQ(m_Owner.gamepadMouse, 1);
    EXPECT_TRUE(logged("Mouse emulation active"));

    const int start = mark();
    pad.axis(SDL_CONTROLLER_AXIS_RIGHTX, 32767);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 8000); // a quarter: the right stick wins anyway
    // Roughly 300 ms of timer ticks with the right stick fully over.
    pump(300);
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    pump(50);
    pad.button(SDL_CONTROLLER_BUTTON_A, false);
    pad.axis(SDL_CONTROLLER_AXIS_RIGHTX, 0);
    pump(100);
    const std::vector<QJsonObject> inputs = inputsSince(start);
    const std::vector<QJsonObject> moves = ofKind(inputs, "relative-mouse");
    ASSERT_GE(moves.size(), 3u);
    long long total = 0;
    for (const QJsonObject& move : moves) {
        total += move["dx"].toInt();
        EXPECT_EQ(move["dy"].toInt(), 0);
    }
    // With one fixed step per tick, any number of ticks gives a total that is a multiple of 62;
    // three ticks give 186.
    EXPECT_EQ(total % 62, 0) << "full deflection moves 62 per tick";
    const std::vector<QJsonObject> buttons = ofKind(inputs, "mouse-button");
    // A was pressed and released, so two records are expected, the first being the left button.
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0]["button"].toInt(), BUTTON_LEFT);
    EXPECT_TRUE(ofKind(inputs, "controller-state").empty()) << "the pad is a mouse now";
}

TEST_F(InputBridgeTest, SeventeenthGamepadIsRefused)
{
    std::vector<std::unique_ptr<VirtualPad>> pads;
    // All 17 pads are attached before the bridge exists, so it meets them all at construction.
    for (int i = 0; i < 17; i++) {
        pads.push_back(std::make_unique<VirtualPad>());
        ASSERT_TRUE(pads.back()->attached()) << SDL_GetError();
    }
    const int start = mark();
    makeBridge();
    // All 16 bits set: every slot is taken, and the seventeenth pad has none.
    EXPECT_EQ(m_Bridge->attachedGamepadMask(), 0xFFFF);
    pump(300);
    const std::vector<QJsonObject> arrivals = ofKind(inputsSince(start), "controller-arrival");
    ASSERT_EQ(arrivals.size(), 16u);
    std::set<int> numbers;
    for (const QJsonObject& arrival : arrivals) {
        numbers.insert(arrival["controller"].toInt());
    }
    // Sixteen different controller numbers, so no slot was handed out twice.
    EXPECT_EQ(numbers.size(), 16u);
    EXPECT_TRUE(logged("No open gamepad slots found!"));
}

// ----- teardown while timers fire -----

// The bridge goes away while a gamepad-mouse timer runs and stick values change: the timer must never
// run on the freed bridge (AddressSanitizer) nor read sticks unguarded (ThreadSanitizer build).
TEST_F(InputBridgeTest, TeardownWhileMouseEmulationRuns)
{
    VirtualPad pad;
    ASSERT_TRUE(pad.attached()) << SDL_GetError();
    // Twelve rounds, each ending the bridge at a different point of the timer's period.
    for (int round = 0; round < 12; round++) {
        makeBridge();
        pump(30);
        SDL_ControllerButtonEvent start = {};
        // The only pad attached is at device index 0.
        start.which = SDL_JoystickGetDeviceInstanceID(0);
        start.button = SDL_CONTROLLER_BUTTON_START;
        start.type = SDL_CONTROLLERBUTTONDOWN;
        start.state = SDL_PRESSED;
        // The stamps are 1000 ms apart, so the press counts as long without any real wait. Mouse
        // emulation starts inside the second call, as the assertion checks.
        start.timestamp = 1000;
        m_Bridge->onControllerButton(start);
        start.type = SDL_CONTROLLERBUTTONUP;
        start.state = SDL_RELEASED;
        start.timestamp = 2000;
        m_Bridge->onControllerButton(start);
        ASSERT_EQ(m_Owner.gamepadMouse, 1);
        // Sticks change on this thread while the timer reads them on SDL's.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(40 + 9 * round);
        int16_t value = 0;
        while (std::chrono::steady_clock::now() < until) {
            SDL_ControllerAxisEvent axis = {};
            axis.type = SDL_CONTROLLERAXISMOTION;
            axis.which = start.which;
            axis.axis = SDL_CONTROLLER_AXIS_RIGHTX;
            // The value changes by 997 on every event, so the timer keeps seeing new stick values.
            axis.value = value += 997;
            m_Bridge->onControllerAxis(axis);
        }
        // The bridge is destroyed while its timer may be due. It must still send the leaving
        // notice, which brings the counter back to 0.
        m_Bridge.reset();
        EXPECT_EQ(m_Owner.gamepadMouse, 0) << "leaving notice at teardown";
    }
}

// ----- touch on a host without touch -----

// A GFE host takes no touch events; a touch screen in absolute mode drives its mouse instead.
class InputBridgeTouchlessHostTest : public InputBridgeTest
{
protected:
    // As a separate suite it gets its own connection through connectTo, with the gfe profile, and
    // the inherited TearDownTestSuite closes it.
    static void SetUpTestSuite() { connectTo("gfe"); }
};

TEST_F(InputBridgeTouchlessHostTest, TouchClicksTheMouseWhereTheFingerIsAndLongPressRightClicks)
{
    ASSERT_EQ(hostFeatureFlags() & 0x1, 0u) << "this host takes no touch events";
    const Uint32 down = SDL_FINGERDOWN;
    const Uint32 up = SDL_FINGERUP;
    const Uint32 motion = SDL_FINGERMOTION;
    struct Gesture
    {
        const char* name;
        std::vector<Finger> fingers;
        const char* expected;
    };
    // The picture is 1000x563 from y 218 of the 1000x1000 window.
    const Gesture gestures[] = {
        {"a tap clicks where the finger is",
         {{down, 1, 0.5f, 0.5f, 0}, {up, 1, 0.5f, 0.5f, 80}},
         "at 500,282 of 1000x563; press 1; at 500,282 of 1000x563; release 1; release 3"},
        {"a tap in the bar above the picture clicks its top edge",
         {{down, 1, 0.25f, 0.125f, 0}, {up, 1, 0.25f, 0.125f, 80}},
         "at 250,0 of 1000x563; press 1; at 250,0 of 1000x563; release 1; release 3"},
        {"the second tap of a double tap clicks where the first did",
         {{down, 1, 0.5f, 0.5f, 0},
          {up, 1, 0.5f, 0.5f, 80},
          {down, 2, 0.515625f, 0.515625f, 200},
          {up, 2, 0.515625f, 0.515625f, 260}},
         "at 500,282 of 1000x563; press 1; at 500,282 of 1000x563; release 1; release 3; press 1; "
         "at 515,297 of 1000x563; release 1; release 3"},
        {"a second tap elsewhere is no double tap",
         {{down, 1, 0.5f, 0.5f, 0},
          {up, 1, 0.5f, 0.5f, 80},
          {down, 2, 0.75f, 0.5f, 200},
          {up, 2, 0.75f, 0.5f, 260}},
         "at 500,282 of 1000x563; press 1; at 500,282 of 1000x563; release 1; release 3; "
         "at 750,282 of 1000x563; press 1; at 750,282 of 1000x563; release 1; release 3"},
        {"a second tap later than 250 ms is no double tap",
         {{down, 1, 0.5f, 0.5f, 0},
          {up, 1, 0.5f, 0.5f, 80},
          {down, 2, 0.5f, 0.5f, 340},
          {up, 2, 0.5f, 0.5f, 400}},
         "at 500,282 of 1000x563; press 1; at 500,282 of 1000x563; release 1; release 3; "
         "at 500,282 of 1000x563; press 1; at 500,282 of 1000x563; release 1; release 3"},
        {"a second finger is ignored",
         {{down, 1, 0.5f, 0.5f, 0},
          {down, 2, 0.75f, 0.75f, 20},
          {motion, 2, 0.875f, 0.75f, 40},
          {up, 2, 0.875f, 0.75f, 60},
          {up, 1, 0.5f, 0.5f, 80}},
         "at 500,282 of 1000x563; press 1; at 500,282 of 1000x563; release 1; release 3"},
        {"a long press turns into a right click",
         {{down, 1, 0.5f, 0.5f, 0}, {up, 1, 0.5f, 0.5f, 1000, 0.0f, 0.0f, 1000}},
         "at 500,282 of 1000x563; press 1; release 1; press 3; at 500,282 of 1000x563; release 1; release 3"},
        {"a moving finger drags and does not turn into a right click",
         {{down, 1, 0.5f, 0.5f, 0},
          {motion, 1, 0.75f, 0.5f, 100, 0.25f, 0.0f, 100},
          {up, 1, 0.75f, 0.5f, 1000, 0.0f, 0.0f, 900}},
         "at 500,282 of 1000x563; press 1; at 750,282 of 1000x563; at 750,282 of 1000x563; release 1; "
         "release 3"},
    };
    // x is the window fraction times 1000, and y is window y minus 218, both cut toward zero. 0.5
    // gives 500,282. 0.125 is window y 125, above the picture, so y becomes 0. 0.515625 gives
    // 515.625 and 297.6, sent as 515,297. Each click ends with a release of button 3 as well.
    std::vector<std::vector<Finger>> played;
    for (const Gesture& g : gestures) {
        played.push_back(g.fingers);
    }
    // One fresh bridge and one summary per gesture.
    const std::vector<std::string> seen = playGestures(played);
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i], gestures[i].expected) << gestures[i].name;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Google Test takes out the flags it knows first. The QCoreApplication built from what remains
    // then lives for the whole test run.
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
