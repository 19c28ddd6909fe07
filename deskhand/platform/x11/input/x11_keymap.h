#pragma once

// The edge between the home platform's keyboard vocabulary (virtual key codes, modifier flags)
// and X11's (keysyms, modifier masks). Pure tables: no connection needed.

#include <cstdint>
#include <optional>

namespace deskhand::x11 {

using Keysym = uint32_t;
constexpr Keysym kNoSymbol = 0;

// The virtual key code reported for a key that has no home-platform code (a key of another
// layout, a multimedia key without a counterpart).
constexpr uint16_t kUnknownKeyCode = 0xFFFF;

// Modifier flags of the home platform's events.
constexpr uint64_t kFlagCapsLock = 0x10000;
constexpr uint64_t kFlagShift = 0x20000;
constexpr uint64_t kFlagControl = 0x40000;
constexpr uint64_t kFlagOption = 0x80000;
constexpr uint64_t kFlagCommand = 0x100000;

// The keysym a virtual key code presses: letters, digits and punctuation by their place on
// the US ANSI layout (unshifted), the other keys by name (command is Super, option is Alt).
// kNoSymbol for codes that name no key (the function key, unassigned codes).
Keysym keysymForKeyCode(uint16_t keyCode);

// The virtual key code of the key that produces a keysym at its first level; kUnknownKeyCode
// when the home platform has no such key.
uint16_t keyCodeForKeysym(Keysym keysym);

// True for the codes of the modifier keys (command, shift, caps lock, option, control, their
// right-hand twins and the function key).
bool isModifierKeyCode(uint16_t keyCode);

// The keysym that types one Unicode scalar value: Latin-1 keysyms for U+0020..U+007E and
// U+00A0..U+00FF, Return, Tab, BackSpace, Escape and Delete for their control characters, the
// Unicode keysym range for everything else. kNoSymbol for the other control characters and
// for values that are not scalar values.
Keysym keysymForCodePoint(char32_t c);

}  // namespace deskhand::x11
