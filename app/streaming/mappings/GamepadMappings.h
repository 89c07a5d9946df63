#pragma once

#include "GamepadMappingStore.h"

#include <QString>

// Gives SDL the newest mapping list and the user's own mappings before gamepads are opened, and finds
// attached joysticks that still look like unmapped gamepads.
//
// Threads: any thread that may use SDL's joystick functions (the stream loop thread, the launch
// checks, the system-properties probe thread), one at a time. The first load also starts the
// once-per-process download of the mapping list on the application's thread.
class GamepadMappings
{
public:
    // The mapping list among the program's data files; a downloaded copy in the cache comes first.
    static constexpr const char* kMappingFileName = "gamecontrollerdb.txt";

    // The saved mappings with SDL_GAMECONTROLLERCONFIG's lines on top, saved back.
    static GamepadMappingStore loadStoredMappings();
    static void storeMappings(const GamepadMappingStore& store);
    // The mapping list, then the user's mappings. A list with lines that are not mappings is damaged:
    // its cached copy is deleted so that the next registration falls back to the program's own copy
    // (a list that only repeats mappings SDL already has is not).
    static void registerMappingsWithSdl(const GamepadMappingStore& store);
    // Names of joysticks without a mapping that are shaped like gamepads, joined by ", ".
    static QString listUnmappedGamepads();
};
