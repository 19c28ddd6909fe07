#pragma once

// The edge between the home platform's keyboard vocabulary (virtual key codes, modifier flags)
// and X11's (keysyms, modifier masks). Pure tables: no connection needed.

#include <cstdint>
#include <optional>

#include "deskhand/platform/keysyms/key_symbols.h"

namespace deskhand::x11 {

using keysyms::Keysym;
using keysyms::kNoSymbol;
using keysyms::kFlagCapsLock;
using keysyms::kFlagShift;
using keysyms::kFlagControl;
using keysyms::kFlagOption;
using keysyms::kFlagCommand;
using keysyms::keysymForKeyCode;
using keysyms::isModifierKeyCode;

// The virtual key code reported for a key that has no home-platform code (a key of another
// layout, a multimedia key without a counterpart).
constexpr uint16_t kUnknownKeyCode = 0xFFFF;

// The virtual key code of the key that produces a keysym at its first level; kUnknownKeyCode
// when the home platform has no such key.
uint16_t keyCodeForKeysym(Keysym keysym);

// The keysym that types one Unicode scalar value: Latin-1 keysyms for U+0020..U+007E and
// U+00A0..U+00FF, Return, Tab, BackSpace, Escape and Delete for their control characters, the
// Unicode keysym range for everything else. kNoSymbol for the other control characters and
// for values that are not scalar values.
Keysym keysymForCodePoint(char32_t c);

}  // namespace deskhand::x11
