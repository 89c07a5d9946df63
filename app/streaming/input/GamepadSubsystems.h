#pragma once

#include <string>

// SDL's joystick and game-controller subsystems for one stream, with the client's gamepad hints
// (input while in the background, the pads to ignore, host-driven rumble on PlayStation pads). The
// session builds it, registers the gamepad mappings between the two starts, and only then builds the
// input bridge, which finds the pads already attached. Destroyed after the bridge: it takes both
// subsystems down and puts the hints back as they were.
//
// Threads: the session's event-loop thread.
class GamepadSubsystems
{
public:
    // Sets the hints, then starts the joystick subsystem. The mappings go in after this: SDL drops
    // every mapping when the joystick subsystem stops, and loads its own when it starts.
    explicit GamepadSubsystems(bool backgroundGamepad);
    ~GamepadSubsystems();
    GamepadSubsystems(const GamepadSubsystems&) = delete;
    GamepadSubsystems& operator=(const GamepadSubsystems&) = delete;

    // Starts the game-controller subsystem once the mappings are registered, so that it reports the
    // attached pads with them.
    void startGameControllers();

private:
    std::string m_SavedIgnoreDevices;
    std::string m_SavedIgnoreDevicesExcept;
    bool m_SavedIgnoreDevicesSet = false;
    bool m_SavedIgnoreDevicesExceptSet = false;
    bool m_GameControllersStarted = false;
};
