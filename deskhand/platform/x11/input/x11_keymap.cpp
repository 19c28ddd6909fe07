/*
 * Finds the home platform's key code for a keysym, and the keysym for a Unicode code point. The
 * first search folds capitals, then tries the main key table and after it the table of other
 * names; the second works by ranges alone. Neither keeps state, so calls need no order.
 */
#include "deskhand/platform/x11/input/x11_keymap.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace deskhand::x11 {

namespace {

// Other names of the same keys: they only map back.
constexpr keysyms::KeyName kOtherNames[] = {
    {0x36, XK_Meta_R}, {0x37, XK_Meta_L}, {0x37, XK_Hyper_L}, {0x36, XK_Hyper_R},
    {0x3D, XK_ISO_Level3_Shift}, {0x3D, XK_Mode_switch}, {0x30, XK_ISO_Left_Tab}, {0x72, XK_Help},
    {0x47, XK_Num_Lock}, {0x59, XK_KP_Home}, {0x5B, XK_KP_Up}, {0x5C, XK_KP_Prior}, {0x56, XK_KP_Left},
    {0x57, XK_KP_Begin}, {0x58, XK_KP_Right}, {0x53, XK_KP_End}, {0x54, XK_KP_Down}, {0x55, XK_KP_Next},
    {0x52, XK_KP_Insert}, {0x41, XK_KP_Delete}, {0x31, XK_KP_Space}, {0x30, XK_KP_Tab},
};

// Upper-case Latin letters and keypad keys map back like their first-level forms.
Keysym firstLevelForm(Keysym keysym) {
  // Only A to Z change here: XK_Q (0x51) becomes XK_q (0x71).
  if (keysym >= XK_A && keysym <= XK_Z) return keysym - XK_A + XK_a;
  return keysym;
}

}  // namespace

uint16_t keyCodeForKeysym(Keysym keysym) {
  keysym = firstLevelForm(keysym);
  for (const keysyms::KeyName& key : keysyms::keyNames()) {
    if (key.keysym == keysym) return key.keyCode;
  }
  // The main table wins: a name listed here counts only when no key there has the keysym.
  for (const keysyms::KeyName& key : kOtherNames) {
    if (key.keysym == keysym) return key.keyCode;
  }
  return kUnknownKeyCode;
}

Keysym keysymForCodePoint(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kNoSymbol;
  switch (c) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case 0x08:
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<Keysym>(c);
  if (c < 0x20 || (c >= 0x80 && c < 0xA0)) return kNoSymbol;
  // Beyond Latin-1 the code point sits in the low 24 bits: U+20AC gives 0x010020AC.
  return 0x01000000 | static_cast<Keysym>(c);
}

}  // namespace deskhand::x11
