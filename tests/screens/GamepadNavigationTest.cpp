// Gamepad navigation with an SDL virtual gamepad (in-process: no uinput here): the key events it
// posts to the focused window for buttons, the stick, tab mode and swapped face buttons, presses made
// while the window had no focus, and a pad connected while navigation runs.

#include <preferences/StreamingPreferences.h>
#include <screens/SdlGamepadKeyNavigation.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QThread>
#include <QWindow>

#include <SDL.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// One recorded key event: press or release, the Qt key code, and whether Shift was held.
struct Key
{
    bool press;
    int key;
    bool shift;
    bool operator==(const Key& other) const
    {
        return press == other.press && key == other.key && shift == other.shift;
    }
};

class KeyRecorder : public QObject
{
public:
    std::vector<Key> keys;
    // Returns false so the window still receives every key event recorded here.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            auto* keyEvent = static_cast<QKeyEvent*>(event);
            keys.push_back({event->type() == QEvent::KeyPress, keyEvent->key(),
                            keyEvent->modifiers().testFlag(Qt::ShiftModifier)});
        }
        return false;
    }
};

// Pumps the Qt event loop until ms have passed or done returns true; done is checked before each
// round, and with no done the full time runs. Each round handles events for up to 20 ms and then
// sleeps 5 ms.
void runEventsFor(int ms, const std::function<bool()>& done = nullptr)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired() && !(done && done())) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

class GamepadNavigationTest : public ::testing::Test
{
protected:
    // Runs once for all tests: the application is built on first use, never deleted, and outlives
    // every window; the offscreen platform must be set before it is built.
    static void SetUpTestSuite()
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "gamepad_navigation_test";
        static char* argv[] = {name, nullptr};
        static QGuiApplication* app = new QGuiApplication(argc, argv);
        (void)app;
        // Set before SDL_Init so the hint is already in place when the game controller subsystem
        // starts.
        SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    }

    // Keys go to the focused window, so the test fails here unless this window has the focus
    // within 5 s. The recorder is installed only once focus is settled, and face buttons are reset
    // because the preference is shared by every test.
    void SetUp() override
    {
        window.resize(200, 200);
        window.show();
        window.requestActivate();
        runEventsFor(5000, []() { return QGuiApplication::focusWindow() != nullptr; });
        ASSERT_EQ(QGuiApplication::focusWindow(), &window);
        window.installEventFilter(&recorder);
        StreamingPreferences::sharedInstance()->setSwapFaceButtons(false);
    }

    void TearDown() override
    {
        // The opened joystick is closed before the virtual device it was opened on is detached.
        if (pad != nullptr) {
            SDL_JoystickClose(pad);
            SDL_JoystickDetachVirtual(padIndex);
        }
        window.removeEventFilter(&recorder);
    }

    void attachPad()
    {
        // Declared as a game controller with every controller axis and button, so SDL treats it as
        // one and the navigation can open it.
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = "Virtual Test Pad";
        padIndex = SDL_JoystickAttachVirtualEx(&desc);
        ASSERT_GE(padIndex, 0) << SDL_GetError();
        pad = SDL_JoystickOpen(padIndex);
        ASSERT_NE(pad, nullptr) << SDL_GetError();
        ASSERT_TRUE(SDL_IsGameController(padIndex));
    }

    // A press and release, a poll apart, and the keys they produced.
    std::vector<Key> tap(int button)
    {
        // Earlier keys are cleared; the release waits for the first key so press and release fall
        // in different polls, and whatever arrived is returned, so a comparison with two keys also
        // catches extra or missing ones.
        recorder.keys.clear();
        SDL_JoystickSetVirtualButton(pad, button, 1);
        runEventsFor(10000, [this]() { return !recorder.keys.empty(); });
        SDL_JoystickSetVirtualButton(pad, button, 0);
        runEventsFor(10000, [this]() { return recorder.keys.size() >= 2; });
        return recorder.keys;
    }

    QWindow window;
    KeyRecorder recorder;
    SDL_Joystick* pad = nullptr;
    int padIndex = -1;
};

TEST_F(GamepadNavigationTest, ButtonsBecomeKeysInBothModesAndWithSwappedFaceButtons)
{
    attachPad();
    SdlGamepadKeyNavigation navigation(StreamingPreferences::sharedInstance());
    navigation.enable();
    navigation.notifyWindowFocus(true);
    EXPECT_EQ(navigation.getConnectedGamepads(), 1);
    // The first poll drops whatever was pressed before it.
    runEventsFor(300);

    struct Case
    {
        bool uiMode;
        bool swapped;
        int button;
        int key;
        bool shift;
    };
    // Each row: with that mode and swap setting, the button must give exactly one press and one
    // release of key, with Shift as given; in ui mode up and down become Shift+Tab and Tab.
    const Case cases[] = {
        {false, false, SDL_CONTROLLER_BUTTON_A, Qt::Key_Return, false},
        {false, false, SDL_CONTROLLER_BUTTON_B, Qt::Key_Escape, false},
        {false, false, SDL_CONTROLLER_BUTTON_X, Qt::Key_Menu, false},
        {false, false, SDL_CONTROLLER_BUTTON_Y, Qt::Key_Hangup, false},
        {false, false, SDL_CONTROLLER_BUTTON_START, Qt::Key_Hangup, false},
        {false, false, SDL_CONTROLLER_BUTTON_DPAD_UP, Qt::Key_Up, false},
        {false, false, SDL_CONTROLLER_BUTTON_DPAD_DOWN, Qt::Key_Down, false},
        {false, false, SDL_CONTROLLER_BUTTON_DPAD_LEFT, Qt::Key_Left, false},
        {false, false, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, Qt::Key_Right, false},
        {true, false, SDL_CONTROLLER_BUTTON_A, Qt::Key_Space, false},
        {true, false, SDL_CONTROLLER_BUTTON_DPAD_UP, Qt::Key_Tab, true},
        {true, false, SDL_CONTROLLER_BUTTON_DPAD_DOWN, Qt::Key_Tab, false},
        {false, true, SDL_CONTROLLER_BUTTON_B, Qt::Key_Return, false},
        {false, true, SDL_CONTROLLER_BUTTON_A, Qt::Key_Escape, false},
        {false, true, SDL_CONTROLLER_BUTTON_X, Qt::Key_Hangup, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "button " << c.button << " ui " << c.uiMode << " swapped " << c.swapped);
        // Both settings change between taps without the navigation being disabled or enabled
        // again.
        navigation.setUiNavMode(c.uiMode);
        StreamingPreferences::sharedInstance()->setSwapFaceButtons(c.swapped);
        const std::vector<Key> keys = tap(c.button);
        const std::vector<Key> expected{{true, c.key, c.shift}, {false, c.key, c.shift}};
        EXPECT_EQ(keys, expected);
    }
    // Other buttons do nothing; a mapped one after them shows the polls went on meanwhile.
    navigation.setUiNavMode(false);
    StreamingPreferences::sharedInstance()->setSwapFaceButtons(false);
    recorder.keys.clear();
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 1);
    runEventsFor(200);
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0);
    runEventsFor(200);
    const std::vector<Key> afterShoulder{{true, Qt::Key_Escape, false}, {false, Qt::Key_Escape, false}};
    EXPECT_EQ(tap(SDL_CONTROLLER_BUTTON_B), afterShoulder);
    navigation.disable();
}

TEST_F(GamepadNavigationTest, HeldStickRepeatsAndPressesWithoutFocusAreDropped)
{
    attachPad();
    SdlGamepadKeyNavigation navigation(StreamingPreferences::sharedInstance());
    navigation.enable();
    navigation.notifyWindowFocus(true);

    // A held stick walks on: each step is a press and its release.
    recorder.keys.clear();
    // 32767 is the full downward deflection; the wait ends once six events arrived, three repeated
    // Down presses with their releases.
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTY, 32767);
    runEventsFor(20000, [this]() { return recorder.keys.size() >= 6; });
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTY, 0);
    ASSERT_GE(recorder.keys.size(), 6u);
    // Even positions must be presses and odd ones releases, all of Key_Down without Shift.
    for (size_t i = 0; i < recorder.keys.size(); i++) {
        EXPECT_EQ(recorder.keys[i], (Key{i % 2 == 0, Qt::Key_Down, false})) << i;
    }
    // Lets the stick's return to centre be polled before the next step.
    runEventsFor(300);

    // Pressed while another window had the focus: not for this one.
    navigation.notifyWindowFocus(false);
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 1);
    // SDL_JoystickUpdate makes SDL take in each state change at once, while focus is off, rather
    // than at the navigation's next poll.
    SDL_JoystickUpdate();
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 0);
    SDL_JoystickUpdate();
    recorder.keys.clear();
    navigation.notifyWindowFocus(true);
    runEventsFor(500);
    // Nothing from the press and release made without focus may reach the window once focus is
    // back.
    EXPECT_TRUE(recorder.keys.empty());
    navigation.disable();
}

TEST_F(GamepadNavigationTest, PadConnectedWhileEnabledIsUsable)
{
    SdlGamepadKeyNavigation navigation(StreamingPreferences::sharedInstance());
    navigation.enable();
    navigation.notifyWindowFocus(true);
    // No pad is attached yet in this test.
    EXPECT_EQ(navigation.getConnectedGamepads(), 0);
    attachPad();
    // The pad attached after enable must be picked up while the navigation runs; the wait ends
    // when the count reaches 1, or after 10 s.
    runEventsFor(10000, [&navigation]() { return navigation.getConnectedGamepads() == 1; });
    // Gives the first poll after connection time to pass, so the tap below is not dropped with it.
    runEventsFor(300);
    const std::vector<Key> expected{{true, Qt::Key_Return, false}, {false, Qt::Key_Return, false}};
    EXPECT_EQ(tap(SDL_CONTROLLER_BUTTON_A), expected);
    navigation.disable();
}

} // namespace
