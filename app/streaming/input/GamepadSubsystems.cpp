/*
 * Prepares SDL's joystick and game-controller subsystems for a stream and undoes the changes
 * afterwards. The constructor sets background-event and rumble hints. It also saves the current
 * device-ignore hints, replaces them from environment variables and starts the joystick subsystem.
 * startGameControllers starts the game-controller subsystem once. The destructor stops what was
 * started and restores the saved ignore hints.
 */
#include "GamepadSubsystems.h"

#include <SDL.h>

namespace {

std::string envText(const char* name)
{
    const char* value = SDL_getenv(name);
    return value != nullptr ? value : "";
}

} // namespace

GamepadSubsystems::GamepadSubsystems(bool backgroundGamepad)
{
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", backgroundGamepad ? "1" : "0");
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS4_RUMBLE", "1");
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5_RUMBLE", "1");

    const char* ignore = SDL_GetHint(SDL_HINT_GAMECONTROLLER_IGNORE_DEVICES);
    // Whether each hint was set is kept apart from its text, so the destructor can reset an unset
    // hint instead of setting it to an empty string.
    m_SavedIgnoreDevicesSet = ignore != nullptr;
    m_SavedIgnoreDevices = ignore != nullptr ? ignore : "";
    const char* except = SDL_GetHint(SDL_HINT_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT);
    m_SavedIgnoreDevicesExceptSet = except != nullptr;
    m_SavedIgnoreDevicesExcept = except != nullptr ? except : "";

    // The environment list goes in front of the saved hint, with a comma added unless the list
    // already ends in one: "X" and a saved "Y" give "X,Y".
    std::string ignoreList = envText("STREAM_GAMECONTROLLER_IGNORE_DEVICES");
    if (!ignoreList.empty() && ignoreList.back() != ',') {
        ignoreList += ',';
    }
    ignoreList += m_SavedIgnoreDevices;
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_IGNORE_DEVICES, ignoreList.c_str());
    // The except hint is replaced outright, becoming empty when its variable is unset.
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT,
                envText("STREAM_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT").c_str());

    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_JOYSTICK) failed: %s",
                     SDL_GetError());
    }
}

void GamepadSubsystems::startGameControllers()
{
    if (m_GameControllersStarted) {
        return;
    }
    m_GameControllersStarted = true;
    // Controller add and remove events queued before the subsystem starts are discarded, so only
    // those posted from here on are handled.
    SDL_FlushEvents(SDL_CONTROLLERDEVICEADDED, SDL_CONTROLLERDEVICEREMOVED);
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) failed: %s",
                     SDL_GetError());
    }
}

GamepadSubsystems::~GamepadSubsystems()
{
    if (m_GameControllersStarted) {
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    // Background events are switched off here rather than restored to their earlier value.
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "0");
    if (m_SavedIgnoreDevicesSet) {
        SDL_SetHint(SDL_HINT_GAMECONTROLLER_IGNORE_DEVICES, m_SavedIgnoreDevices.c_str());
    } else {
        SDL_ResetHint(SDL_HINT_GAMECONTROLLER_IGNORE_DEVICES);
    }
    if (m_SavedIgnoreDevicesExceptSet) {
        SDL_SetHint(SDL_HINT_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT, m_SavedIgnoreDevicesExcept.c_str());
    } else {
        SDL_ResetHint(SDL_HINT_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT);
    }
}
