/*
 * Translates modifier flags and single characters into the X keysyms that the input side presses
 * and releases, keeping no state between calls.
 */
#include "deskhand/platform/gnome/gnome_input_keymap.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace deskhand::gnome {

std::vector<Keysym> modifierKeysymsForFlags(uint64_t flags) {
  std::vector<Keysym> keys;
  if (flags & kFlagControl) keys.push_back(XK_Control_L);
  if (flags & kFlagOption) keys.push_back(XK_Alt_L);
  if (flags & kFlagShift) keys.push_back(XK_Shift_L);
  if (flags & kFlagCommand) keys.push_back(XK_Super_L);
  return keys;
}

std::vector<Keystrokes> keystrokesForCharacter(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
  switch (c) {
    case U'\n':
    case U'\r':
      return {{{}, {XK_Return}}};
    case U'\t':
      return {{{}, {XK_Tab}}};
    case 0x08:
      return {{{}, {XK_BackSpace}}};
    case 0x1B:
      return {{{}, {XK_Escape}}};
    case 0x7F:
      return {{{}, {XK_Delete}}};
    default:
      break;
  }
  if (c >= 0x20 && c <= 0x7E) return {{{}, {static_cast<Keysym>(c)}}};
  if (c < 0x20 || (c >= 0x80 && c < 0xA0)) return {};
  // Ctrl+Shift+U, then the digits and a space that ends the entry.
  Keystrokes digits;
  static constexpr char kHex[] = "0123456789abcdef";
  char buffer[8];
  int n = 0;
  // Digits come out lowest first, so they are tapped from the end of the buffer: U+00E9 stores 9,
  // e and is tapped e, 9, space.
  for (uint32_t v = static_cast<uint32_t>(c); v != 0; v >>= 4) buffer[n++] = kHex[v & 0xF];
  while (n > 0) digits.taps.push_back(static_cast<Keysym>(buffer[--n]));
  digits.taps.push_back(XK_space);
  // Two separate strokes, so that Ctrl and Shift are released after the u and before the digits
  // are tapped.
  return {{{XK_Control_L, XK_Shift_L}, {XK_u}}, std::move(digits)};
}

}  // namespace deskhand::gnome
