#pragma once

// The home platform's keyboard vocabulary (virtual key codes, modifier flags) and the keysyms
// they stand for: the vocabulary of X11 and of a Wayland compositor's remote-desktop input alike.
// Pure tables.

#include <cstdint>
#include <span>

namespace deskhand::keysyms {

using Keysym = uint32_t;
constexpr Keysym kNoSymbol = 0;

// Modifier flags of the home platform's events.
constexpr uint64_t kFlagCapsLock = 0x10000;
constexpr uint64_t kFlagShift = 0x20000;
constexpr uint64_t kFlagControl = 0x40000;
constexpr uint64_t kFlagOption = 0x80000;
constexpr uint64_t kFlagCommand = 0x100000;

struct KeyName {
  uint16_t keyCode;
  Keysym keysym;
};

// Every virtual key code that names a key, with the keysym it presses.
std::span<const KeyName> keyNames();

// The keysym a virtual key code presses: letters, digits and punctuation by their place on
// the US ANSI layout (unshifted), the other keys by name (command is Super, option is Alt).
// kNoSymbol for codes that name no key (the function key, unassigned codes).
Keysym keysymForKeyCode(uint16_t keyCode);

// True for the codes of the modifier keys (command, shift, caps lock, option, control, their
// right-hand twins and the function key).
bool isModifierKeyCode(uint16_t keyCode);

}  // namespace deskhand::keysyms
