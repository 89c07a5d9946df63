#pragma once

#include <QElapsedTimer>
#include <QEvent>
#include <QList>
#include <QObject>
#include <QTimer>

#include <SDL_gamecontroller.h>

class StreamingPreferences;

// Lets a gamepad drive the screens: while enabled and the window has focus, it polls SDL's game
// controllers every 50 ms and turns buttons and the left stick into key presses for the focused
// window. A QML singleton; GUI thread only. The stream page disables it while SDL belongs to the
// stream.
class SdlGamepadKeyNavigation : public QObject
{
    Q_OBJECT

public:
    explicit SdlGamepadKeyNavigation(StreamingPreferences* preferences, QObject* parent = nullptr);
    ~SdlGamepadKeyNavigation() override;

    Q_INVOKABLE void enable();
    Q_INVOKABLE void disable();
    Q_INVOKABLE void notifyWindowFocus(bool hasFocus);
    // Tab mode for pages of controls: up and down move with Tab, A presses Space.
    Q_INVOKABLE void setUiNavMode(bool settingsMode);
    Q_INVOKABLE bool getUiNavMode() const;
    Q_INVOKABLE int getConnectedGamepads();

    static constexpr int kPollIntervalMs = 50;
    static constexpr int kStickRepeatMs = 150;
    static constexpr int kStickThreshold = 30000;

private slots:
    void onPollingTimerFired();

private:
    void updateTimerState();
    void handleButton(int button, bool pressed);
    void sendKey(QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void openController(int deviceIndex);

    StreamingPreferences* m_Prefs;
    QTimer* m_PollingTimer;
    QList<SDL_GameController*> m_Gamepads;
    bool m_Enabled = false;
    bool m_HasFocus = false;
    bool m_UiNavMode = false;
    bool m_FirstPoll = false;
    QElapsedTimer m_LastAxisNavigation;
};
