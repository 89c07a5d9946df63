/*
 * Turns game-controller input into Qt key events for whichever window has the focus, so the UI can
 * be driven by a pad. enable starts SDL's game-controller subsystem, registers the stored mappings
 * and opens the controllers present. A timer then polls SDL, but only while navigation is enabled
 * and the window has focus. Each poll drains SDL's event queue for hotplug, quit and button
 * events, then turns the left stick into at most one key per repeat period. m_UiNavMode changes
 * vertical moves to Tab and Shift+Tab and A to Space. disable closes every handle and shuts the
 * subsystem down, and the destructor calls it.
 */
#include "SdlGamepadKeyNavigation.h"

#include <preferences/StreamingPreferences.h>
#include <streaming/mappings/GamepadMappings.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>

#include <SDL.h>

SdlGamepadKeyNavigation::SdlGamepadKeyNavigation(StreamingPreferences* preferences, QObject* parent)
    : QObject(parent), m_Prefs(preferences), m_PollingTimer(new QTimer(this))
{
    m_PollingTimer->setInterval(kPollIntervalMs);
    connect(m_PollingTimer, &QTimer::timeout, this, &SdlGamepadKeyNavigation::onPollingTimerFired);
}

SdlGamepadKeyNavigation::~SdlGamepadKeyNavigation()
{
    disable();
}

void SdlGamepadKeyNavigation::enable()
{
    if (m_Enabled) {
        return;
    }
    // On failure m_Enabled stays false, so a later enable tries again.
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) failed: %s",
                     SDL_GetError());
        return;
    }
    // Registered before the loop below so that devices described only by stored mappings count as
    // game controllers there.
    GamepadMappings::registerMappingsWithSdl(GamepadMappings::loadStoredMappings());

    // The controllers present now are opened below; their added events would open them twice.
    SDL_JoystickUpdate();
    SDL_FlushEvent(SDL_CONTROLLERDEVICEADDED);
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (SDL_IsGameController(i)) {
            openController(i);
        }
    }

    m_Enabled = true;
    updateTimerState();
}

void SdlGamepadKeyNavigation::disable()
{
    if (!m_Enabled) {
        return;
    }
    m_Enabled = false;
    updateTimerState();
    // Every handle is closed before the subsystem is quit; one quit per successful enable keeps
    // SDL's subsystem count balanced.
    for (SDL_GameController* gamepad : std::as_const(m_Gamepads)) {
        SDL_GameControllerClose(gamepad);
    }
    m_Gamepads.clear();
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

void SdlGamepadKeyNavigation::notifyWindowFocus(bool hasFocus)
{
    m_HasFocus = hasFocus;
    updateTimerState();
}

void SdlGamepadKeyNavigation::setUiNavMode(bool settingsMode)
{
    m_UiNavMode = settingsMode;
}

bool SdlGamepadKeyNavigation::getUiNavMode() const
{
    return m_UiNavMode;
}

int SdlGamepadKeyNavigation::getConnectedGamepads()
{
    int count = 0;
    // While the subsystem is not initialised, SDL's device list is not queried and the count is 0;
    // otherwise it counts controllers SDL sees, opened or not.
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) == 0) {
        return 0;
    }
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (SDL_IsGameController(i)) {
            count++;
        }
    }
    return count;
}

void SdlGamepadKeyNavigation::updateTimerState()
{
    const bool shouldPoll = m_Enabled && m_HasFocus;
    // Polling needs both flags, so losing focus stops the timer, and regaining it restarts the
    // timer with a first-poll flush.
    if (shouldPoll && !m_PollingTimer->isActive()) {
        // Presses made while another window had the focus were meant for that window.
        m_FirstPoll = true;
        m_PollingTimer->start();
    } else if (!shouldPoll && m_PollingTimer->isActive()) {
        m_PollingTimer->stop();
    }
}

void SdlGamepadKeyNavigation::openController(int deviceIndex)
{
    SDL_GameController* gamepad = SDL_GameControllerOpen(deviceIndex);
    if (gamepad == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_GameControllerOpen(%d) failed: %s", deviceIndex,
                    SDL_GetError());
        return;
    }
    // Opening a controller that is already open gives the same handle with one more reference.
    if (m_Gamepads.contains(gamepad)) {
        SDL_GameControllerClose(gamepad);
        return;
    }
    m_Gamepads.append(gamepad);
}

void SdlGamepadKeyNavigation::onPollingTimerFired()
{
    SDL_JoystickUpdate();
    if (m_FirstPoll) {
        // The flush comes after the update has pumped events in, so button presses queued while
        // polling was stopped are dropped rather than replayed.
        SDL_FlushEvents(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLERBUTTONUP);
        m_FirstPoll = false;
    }

    SDL_Event event;
    // Every queued SDL event is taken each tick; any type not listed below is discarded.
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
        switch (event.type) {
        case SDL_QUIT:
            QCoreApplication::instance()->quit();
            break;
        case SDL_CONTROLLERDEVICEADDED:
            openController(event.cdevice.which);
            break;
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
            handleButton(event.cbutton.button, event.type == SDL_CONTROLLERBUTTONDOWN);
            break;
        default:
            break;
        }
    }

    // One stick key per repeat period across all pads, so a held stick walks the focus steadily.
    if (m_LastAxisNavigation.isValid() && m_LastAxisNavigation.elapsed() < kStickRepeatMs) {
        return;
    }
    for (SDL_GameController* gamepad : std::as_const(m_Gamepads)) {
        const Sint16 x = SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_LEFTX);
        const Sint16 y = SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_LEFTY);
        Qt::Key key = Qt::Key_unknown;
        Qt::KeyboardModifiers modifiers = Qt::NoModifier;
        // Vertical wins over horizontal when both axes pass the threshold, and the first pad past
        // it wins for the tick; up in nav mode is Shift+Tab.
        if (y < -kStickThreshold) {
            key = m_UiNavMode ? Qt::Key_Tab : Qt::Key_Up;
            modifiers = m_UiNavMode ? Qt::ShiftModifier : Qt::NoModifier;
        } else if (y > kStickThreshold) {
            key = m_UiNavMode ? Qt::Key_Tab : Qt::Key_Down;
        } else if (x < -kStickThreshold) {
            key = Qt::Key_Left;
        } else if (x > kStickThreshold) {
            key = Qt::Key_Right;
        }
        if (key != Qt::Key_unknown) {
            // Press and release go out together, so a held stick gives separate taps, one per
            // period, and never a held key.
            sendKey(QEvent::KeyPress, key, modifiers);
            sendKey(QEvent::KeyRelease, key, modifiers);
            m_LastAxisNavigation.start();
            break;
        }
    }
}

void SdlGamepadKeyNavigation::handleButton(int button, bool pressed)
{
    // The swap happens before mapping; e.g. with it on, a B press is handled as A and sends
    // Return, or Space in nav mode.
    if (m_Prefs != nullptr && m_Prefs->swapFaceButtons()) {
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

    Qt::Key key = Qt::Key_unknown;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    switch (button) {
    case SDL_CONTROLLER_BUTTON_A:
        key = m_UiNavMode ? Qt::Key_Space : Qt::Key_Return;
        break;
    case SDL_CONTROLLER_BUTTON_B:
        key = Qt::Key_Escape;
        break;
    case SDL_CONTROLLER_BUTTON_X:
        key = Qt::Key_Menu;
        break;
    case SDL_CONTROLLER_BUTTON_Y:
    case SDL_CONTROLLER_BUTTON_START:
        key = Qt::Key_Hangup;
        break;
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
        key = m_UiNavMode ? Qt::Key_Tab : Qt::Key_Up;
        modifiers = m_UiNavMode ? Qt::ShiftModifier : Qt::NoModifier;
        break;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
        key = m_UiNavMode ? Qt::Key_Tab : Qt::Key_Down;
        break;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
        key = Qt::Key_Left;
        break;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
        key = Qt::Key_Right;
        break;
    // Any other button, such as the shoulders or Back, sends nothing.
    default:
        return;
    }
    sendKey(pressed ? QEvent::KeyPress : QEvent::KeyRelease, key, modifiers);
}

void SdlGamepadKeyNavigation::sendKey(QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    // With no focused window (the app in the background) the key is dropped; otherwise it is
    // posted and arrives in event-loop order.
    QWindow* focusWindow = QGuiApplication::focusWindow();
    if (focusWindow == nullptr) {
        return;
    }
    QGuiApplication::postEvent(focusWindow, new QKeyEvent(type, key, modifiers));
}
