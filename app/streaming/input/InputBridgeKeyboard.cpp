// Keyboard input and the client's own key combinations.

#include "InputBridge.h"
#include "VirtualKeyTable.h"

#include <StreamProtocol.h>

#include <SDL.h>

#include <string>

namespace {

// Each enumerator is the position in m_KeyCombos that handleKeyCombo passes to runKeyCombo, so the
// order here must match the order of the m_KeyCombos entries or a combination will run the wrong
// action.
enum KeyComboIndex
{
    KC_QUIT,
    KC_CAPTURE,
    KC_FULL_SCREEN,
    KC_STATS,
    KC_MOUSE_MODE,
    KC_SHOW_CURSOR,
    KC_MINIMIZE,
    KC_PASTE,
    KC_POINTER_LOCK,
    KC_QUIT_AND_EXIT,
    KC_KEYBOARD_GRAB,
};

// Posts a synthetic SDL_QUIT to SDL's queue instead of acting at once, so the quit is handled by
// whatever loop drains events, in order with the events already queued.
void pushQuitEvent()
{
    SDL_Event event = {};
    event.type = SDL_QUIT;
    event.quit.timestamp = SDL_GetTicks();
    SDL_PushEvent(&event);
}

} // namespace

void InputBridge::onKeyboardEvent(const SDL_KeyboardEvent& event)
{
    // Auto-repeat is dropped, so the host receives one down and one up for each physical press.
    if (event.repeat != 0) {
        return;
    }
    const bool down = event.state == SDL_PRESSED;
    // Combinations are checked only on key down; the combination key's release is not intercepted
    // and still goes to the host below, where erasing a value never inserted into m_PressedKeys
    // does nothing.
    if (down && handleKeyCombo(event)) {
        return;
    }

    // The modifiers as they were when the key went down, not as they are when the loop gets to it.
    const SDL_Keymod held = static_cast<SDL_Keymod>(event.keysym.mod);
    uint8_t modifiers = 0;
    if (held & KMOD_SHIFT) {
        modifiers |= MODIFIER_SHIFT;
    }
    if (held & KMOD_CTRL) {
        modifiers |= MODIFIER_CTRL;
    }
    if (held & KMOD_ALT) {
        modifiers |= MODIFIER_ALT;
    }
    const bool sysKeys = systemKeysCaptured();
    // The GUI key reaches the host as a modifier only while system keys are captured; otherwise
    // the local system keeps it.
    if ((held & KMOD_GUI) && sysKeys) {
        modifiers |= MODIFIER_META;
    }

    const VirtualKey key = virtualKeyForScancode(event.keysym.scancode);
    // A code of 0 means the scancode has no entry in the virtual key table.
    if (key.code == 0) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Unhandled button event: %d", event.keysym.scancode);
        return;
    }
    if (key.windowsKey && !sysKeys) {
        return;
    }
    if (key.extended) {
        // Extended keys set bit 0x10, which is the only modifier bit kept in the packed value
        // below.
        modifiers |= 0x10;
    }
    const uint16_t keyCode = key.code | 0x8000;
    // Layout: bits 0-15 keyCode, bits 16-23 only the 0x10 bit of modifiers, bits 24-31 keyFlags;
    // for example code 0x41 with the high bit and the extended bit gives 0x00108041. Shift, Ctrl
    // and Alt are left out, so a key pressed with Shift and released without it still erases the
    // same entry.
    const uint32_t packed = keyCode | (static_cast<uint32_t>(modifiers & 0x10) << 16) |
                            (static_cast<uint32_t>(key.keyFlags) << 24);
    if (down) {
        m_PressedKeys.insert(packed);
    } else {
        m_PressedKeys.erase(packed);
    }
    queueKeyboardEvent(static_cast<short>(keyCode), down ? KEY_ACTION_DOWN : KEY_ACTION_UP,
                       static_cast<char>(modifiers), static_cast<char>(key.keyFlags));
}

// Sends an up for every key recorded as down, rebuilding each event from its packed value; the
// rebuilt modifiers hold only the 0x10 bit. Clearing afterwards means a later physical release
// finds nothing to erase but is still sent.
void InputBridge::releaseAllKeys()
{
    if (m_PressedKeys.empty()) {
        return;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Raising %d keys", static_cast<int>(m_PressedKeys.size()));
    for (uint32_t packed : m_PressedKeys) {
        queueKeyboardEvent(static_cast<short>(packed & 0xFFFF), KEY_ACTION_UP,
                           static_cast<char>((packed >> 16) & 0xFF), static_cast<char>(packed >> 24));
    }
    m_PressedKeys.clear();
}

// Needs Ctrl, Alt and Shift all held (either side); with any one missing the key goes to the host
// as normal.
bool InputBridge::handleKeyCombo(const SDL_KeyboardEvent& event)
{
    const SDL_Keymod held = static_cast<SDL_Keymod>(event.keysym.mod);
    if (!(held & KMOD_SHIFT) || !(held & KMOD_CTRL) || !(held & KMOD_ALT)) {
        return false;
    }
    // By key code first, then by scan code, so that the combinations work on any layout.
    for (size_t i = 0; i < m_KeyCombos.size(); i++) {
        // The first enabled match wins and the key is consumed; disabled entries never match.
        if (m_KeyCombos[i].enabled && m_KeyCombos[i].keyCode == event.keysym.sym) {
            runKeyCombo(static_cast<int>(i));
            return true;
        }
    }
    for (size_t i = 0; i < m_KeyCombos.size(); i++) {
        if (m_KeyCombos[i].enabled && m_KeyCombos[i].scanCode == event.keysym.scancode) {
            runKeyCombo(static_cast<int>(i));
            return true;
        }
    }
    return false;
}

// An index outside the enumerators falls to default and does nothing.
void InputBridge::runKeyCombo(int combo)
{
    switch (combo) {
    case KC_QUIT:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected quit key combo");
        pushQuitEvent();
        break;
    case KC_CAPTURE:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected mouse capture toggle combo");
        setMouseCaptured(!isMouseCaptured());
        // Releasing every tracked key stops the host keeping the combination's Ctrl, Alt and Shift
        // down after capture changes.
        releaseAllKeys();
        break;
    case KC_FULL_SCREEN:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected full-screen toggle combo");
        m_Owner->switchFullScreen();
        releaseAllKeys();
        break;
    case KC_STATS:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected stats toggle combo");
        m_Owner->togglePerformanceOverlay();
        break;
    case KC_MOUSE_MODE:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected mouse mode toggle combo");
        // Capture is dropped before the mode flips and taken again after, so capturing is redone
        // under the new mode.
        setMouseCaptured(false);
        m_AbsoluteMouseMode = !m_AbsoluteMouseMode;
        setMouseCaptured(true);
        break;
    case KC_SHOW_CURSOR:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected show mouse combo");
        // In relative mode the cursor stays hidden, so the toggle is refused rather than flipping
        // m_CursorShownByUser.
        if (SDL_GetRelativeMouseMode() == SDL_TRUE) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "Cursor can only be shown in remote desktop mouse mode");
            break;
        }
        m_CursorShownByUser = !m_CursorShownByUser;
        SDL_ShowCursor(m_CursorShownByUser ? SDL_ENABLE : SDL_DISABLE);
        break;
    case KC_MINIMIZE:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected minimize combo");
        if (m_Window != nullptr) {
            SDL_MinimizeWindow(m_Window);
        }
        break;
    case KC_PASTE:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected type clipboard text combo");
        pasteClipboardText();
        break;
    case KC_POINTER_LOCK:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected pointer region lock toggle combo");
        m_PointerLockUserSet = true;
        m_PointerLockWanted = !m_PointerLockWanted;
        applyPointerConfinement();
        break;
    case KC_QUIT_AND_EXIT:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected quitAndExit key combo");
        m_Owner->quitAndExit(true);
        pushQuitEvent();
        break;
    case KC_KEYBOARD_GRAB:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected keyboard grab toggle combo");
        // The new mode comes from the current state: captured becomes CSK_OFF, anything else
        // becomes CSK_ALWAYS.
        m_CaptureSysKeysMode = systemKeysCaptured() ? CSK_OFF : CSK_ALWAYS;
        applyKeyboardGrab();
        break;
    default:
        break;
    }
}

void InputBridge::pasteClipboardText()
{
    // The combination's own keys are down at the host; they must not modify what is typed.
    releaseAllKeys();
    // SDL_GetClipboardText returns a heap string that must go back through SDL_free; an empty
    // clipboard is treated like no text.
    char* clipboard = SDL_HasClipboardText() ? SDL_GetClipboardText() : nullptr;
    if (clipboard == nullptr || *clipboard == '\0') {
        SDL_free(clipboard);
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No text in clipboard to paste!");
        return;
    }
    std::string text;
    for (const char* c = clipboard; *c != '\0'; c++) {
        // Only a '\r' directly before '\n' is dropped, so "a\r\nb" becomes "a\nb" while a lone
        // '\r' is kept; reading c[1] stays in bounds because c[0] is not the terminator.
        if (!(c[0] == '\r' && c[1] == '\n')) {
            text += *c;
        }
    }
    SDL_free(clipboard);
    // The length is in bytes of UTF-8, not characters.
    queueUtf8Text(text.data(), static_cast<unsigned int>(text.size()));
}
