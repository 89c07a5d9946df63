#pragma once

#include <SDL_scancode.h>

#include <cstdint>

// The host's Windows virtual-key code for an SDL scan code. Any thread.
struct VirtualKey
{
    uint16_t code;    // 0: the scan code has no counterpart
    bool extended;    // the key carries the extended-key modifier bit
    uint8_t keyFlags; // the international keys set 1
    bool windowsKey;  // left or right Windows key, sent only while system keys are captured
};

VirtualKey virtualKeyForScancode(SDL_Scancode scancode);
