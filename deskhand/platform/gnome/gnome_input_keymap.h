#pragma once

// The edge between the home platform's keyboard vocabulary (virtual key codes, modifier flags)
// and the keysyms a Mutter remote-desktop session takes. Pure tables.

#include <cstdint>
#include <vector>

namespace deskhand::gnome {

using Keysym = uint32_t;
constexpr Keysym kNoSymbol = 0;

// Modifier flags of the home platform's events.
constexpr uint64_t kFlagCapsLock = 0x10000;
constexpr uint64_t kFlagShift = 0x20000;
constexpr uint64_t kFlagControl = 0x40000;
constexpr uint64_t kFlagOption = 0x80000;
constexpr uint64_t kFlagCommand = 0x100000;

// The keysym a virtual key code presses: letters, digits and punctuation by their place on
// the US ANSI layout (unshifted), the other keys by name (command is Super, option is Alt).
// kNoSymbol for codes that name no key.
Keysym keysymForKeyCode(uint16_t keyCode);

// True for the codes of the modifier keys (command, shift, caps lock, option, control, their
// right-hand twins and the function key).
bool isModifierKeyCode(uint16_t keyCode);

// The modifier keysyms to hold for the flags (shift, control, option, command; caps lock is a
// lock, not held), in pressing order.
std::vector<Keysym> modifierKeysymsForFlags(uint64_t flags);

// How one character is typed: the keysyms to tap in order, each pressed then released, or
// pressed around the rest when it is a modifier in `held`. ASCII printing characters and the
// control characters with keys (return, tab, backspace, escape, delete) are their own keysym;
// any other scalar value goes through the Unicode entry of the input method (Ctrl+Shift+U, the
// lower-case hexadecimal digits, space). Empty for the other control characters.
struct Keystrokes {
  std::vector<Keysym> held;  // pressed before taps[0], released after it
  std::vector<Keysym> taps;
};
std::vector<Keystrokes> keystrokesForCharacter(char32_t c);

}  // namespace deskhand::gnome
