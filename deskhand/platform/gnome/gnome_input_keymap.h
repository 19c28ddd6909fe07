#pragma once

// The edge between the home platform's keyboard vocabulary (virtual key codes, modifier flags)
// and the keysyms a Mutter remote-desktop session takes. Pure tables.

#include <cstdint>
#include <vector>

#include "deskhand/platform/keysyms/key_symbols.h"

namespace deskhand::gnome {

using keysyms::Keysym;
using keysyms::kNoSymbol;
using keysyms::kFlagCapsLock;
using keysyms::kFlagShift;
using keysyms::kFlagControl;
using keysyms::kFlagOption;
using keysyms::kFlagCommand;
using keysyms::keysymForKeyCode;
using keysyms::isModifierKeyCode;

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
