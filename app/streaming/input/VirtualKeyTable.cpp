/*
 * Translates SDL scan codes for the host in three steps. Runs of keys numbered in step are
 * computed by offset, and the two international keys are special-cased. Every other known key is
 * found by a linear search of single entries, and anything else comes back as all zeros. The
 * tables are constant, so lookups share no changing state.
 */
#include "VirtualKeyTable.h"

namespace {

// An inclusive span of scan codes that SDL numbers consecutively: the key at firstScancode gets
// firstCode, and each later key adds its distance from it.
struct Range
{
    int firstScancode;
    int lastScancode;
    uint16_t firstCode;
    bool extended;
};

// Runs of scan codes whose virtual keys count up with them.
const Range kRanges[] = {
    {SDL_SCANCODE_A, SDL_SCANCODE_Z, 65, false},      {SDL_SCANCODE_1, SDL_SCANCODE_9, 49, false},
    {SDL_SCANCODE_F1, SDL_SCANCODE_F12, 112, false},  {SDL_SCANCODE_KP_1, SDL_SCANCODE_KP_9, 97, false},
    {SDL_SCANCODE_F13, SDL_SCANCODE_F24, 124, false},
};

// One scan code with a fixed code, for keys whose codes do not follow SDL's numbering.
struct Single
{
    int scancode;
    uint16_t code;
    bool extended;
};

// Each scan code appears once, so search order does not matter here; Return and keypad Enter share
// code 13 and differ only in the extended flag.
const Single kSingles[] = {
    {SDL_SCANCODE_0, 48, false},
    {SDL_SCANCODE_RETURN, 13, false},
    {SDL_SCANCODE_ESCAPE, 27, false},
    {SDL_SCANCODE_BACKSPACE, 8, false},
    {SDL_SCANCODE_TAB, 9, false},
    {SDL_SCANCODE_SPACE, 32, false},
    {SDL_SCANCODE_MINUS, 189, false},
    {SDL_SCANCODE_EQUALS, 187, false},
    {SDL_SCANCODE_LEFTBRACKET, 219, false},
    {SDL_SCANCODE_RIGHTBRACKET, 221, false},
    {SDL_SCANCODE_BACKSLASH, 220, false},
    {SDL_SCANCODE_SEMICOLON, 186, false},
    {SDL_SCANCODE_APOSTROPHE, 222, false},
    {SDL_SCANCODE_GRAVE, 192, false},
    {SDL_SCANCODE_COMMA, 188, false},
    {SDL_SCANCODE_PERIOD, 190, false},
    {SDL_SCANCODE_SLASH, 191, false},
    {SDL_SCANCODE_CAPSLOCK, 20, false},
    {SDL_SCANCODE_PRINTSCREEN, 44, true},
    {SDL_SCANCODE_SCROLLLOCK, 145, false},
    {SDL_SCANCODE_PAUSE, 19, false},
    {SDL_SCANCODE_INSERT, 45, true},
    {SDL_SCANCODE_HOME, 36, true},
    {SDL_SCANCODE_PAGEUP, 33, true},
    {SDL_SCANCODE_DELETE, 46, true},
    {SDL_SCANCODE_END, 35, true},
    {SDL_SCANCODE_PAGEDOWN, 34, true},
    {SDL_SCANCODE_RIGHT, 39, true},
    {SDL_SCANCODE_LEFT, 37, true},
    {SDL_SCANCODE_DOWN, 40, true},
    {SDL_SCANCODE_UP, 38, true},
    {SDL_SCANCODE_NUMLOCKCLEAR, 144, false},
    {SDL_SCANCODE_KP_DIVIDE, 111, true},
    {SDL_SCANCODE_KP_MULTIPLY, 106, false},
    {SDL_SCANCODE_KP_MINUS, 109, false},
    {SDL_SCANCODE_KP_PLUS, 107, false},
    {SDL_SCANCODE_KP_ENTER, 13, true},
    {SDL_SCANCODE_KP_0, 96, false},
    {SDL_SCANCODE_KP_PERIOD, 110, false},
    {SDL_SCANCODE_NONUSBACKSLASH, 226, false},
    {SDL_SCANCODE_APPLICATION, 93, true},
    {SDL_SCANCODE_EXECUTE, 43, false},
    {SDL_SCANCODE_HELP, 47, false},
    {SDL_SCANCODE_SELECT, 41, false},
    {SDL_SCANCODE_KP_COMMA, 108, false},
    {SDL_SCANCODE_LANG1, 28, false},
    {SDL_SCANCODE_LANG2, 29, false},
    {SDL_SCANCODE_CLEAR, 12, false},
    {SDL_SCANCODE_LCTRL, 162, false},
    {SDL_SCANCODE_LSHIFT, 160, false},
    {SDL_SCANCODE_LALT, 164, false},
    {SDL_SCANCODE_LGUI, 91, true},
    {SDL_SCANCODE_RCTRL, 163, true},
    {SDL_SCANCODE_RSHIFT, 161, false},
    {SDL_SCANCODE_RALT, 165, true},
    {SDL_SCANCODE_RGUI, 92, true},
    {SDL_SCANCODE_AC_SEARCH, 170, true},
    {SDL_SCANCODE_AC_HOME, 172, true},
    {SDL_SCANCODE_AC_BACK, 166, true},
    {SDL_SCANCODE_AC_FORWARD, 167, true},
    {SDL_SCANCODE_AC_STOP, 169, true},
    {SDL_SCANCODE_AC_REFRESH, 168, true},
    {SDL_SCANCODE_AC_BOOKMARKS, 171, true},
};

} // namespace

VirtualKey virtualKeyForScancode(SDL_Scancode scancode)
{
    const int value = static_cast<int>(scancode);
    for (const Range& range : kRanges) {
        if (value >= range.firstScancode && value <= range.lastScancode) {
            // For example D, three scan codes past A, gives 65 + 3 = 68, with no key flag and no
            // Windows-key mark.
            return {static_cast<uint16_t>(range.firstCode + (value - range.firstScancode)), range.extended, 0,
                    false};
        }
    }
    // International 1 and 3 share their virtual keys with other keys; the key flag tells them apart.
    if (scancode == SDL_SCANCODE_INTERNATIONAL1) {
        return {226, false, 1, false};
    }
    if (scancode == SDL_SCANCODE_INTERNATIONAL3) {
        return {220, false, 1, false};
    }
    for (const Single& single : kSingles) {
        if (single.scancode == value) {
            // The Windows-key mark comes from the scan code itself, not from the table, so only
            // the two GUI entries set it.
            const bool windowsKey = scancode == SDL_SCANCODE_LGUI || scancode == SDL_SCANCODE_RGUI;
            return {single.code, single.extended, 0, windowsKey};
        }
    }
    // A zero code marks a scan code found in neither table nor among the special cases.
    return {0, false, 0, false};
}
