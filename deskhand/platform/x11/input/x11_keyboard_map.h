#pragma once

// The server's core keyboard mapping and modifier mapping, read once and looked up without
// round trips. A value: reload it when the server announces a mapping change.

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "deskhand/platform/x11/input/x11_input_connection.h"
#include "deskhand/platform/x11/input/x11_keymap.h"

namespace deskhand::x11 {

class KeyboardMap {
 public:
  // Reads both mappings (two round trips); an empty map when the server does not answer.
  static KeyboardMap load(InputConnection& connection);

  // The keysym of a key at a level (0: plain, 1: shifted); kNoSymbol when none.
  Keysym keysym(xcb_keycode_t keycode, int level) const;

  struct Key {
    xcb_keycode_t keycode = 0;
    int level = 0;  // 0: plain, 1: shifted
  };
  // The key that produces a keysym at its first or second level, preferring a plain one.
  std::optional<Key> find(Keysym keysym) const;

  // Keycodes without any keysym and outside the modifier mapping: the spares a client may
  // map for keysyms the layout lacks.
  std::vector<xcb_keycode_t> spareKeycodes() const;

  // True when the keycode is in the modifier mapping (shift, lock, control, mod1..mod5).
  bool isModifier(xcb_keycode_t keycode) const;
  // The modifier masks a key sets while it is down (0 for an ordinary key).
  uint16_t modifierMaskOf(xcb_keycode_t keycode) const;

  // The modifier masks of the home platform's flags: shift, lock and control by the protocol,
  // option and command by the modifier that holds Alt and Super (Mod1 and Mod4 by default).
  uint16_t maskForFlags(uint64_t flags) const;
  uint64_t flagsForMask(uint16_t mask) const;
  // The keycode to press for each modifier mask bit of maskForFlags; 0 when none.
  xcb_keycode_t keycodeForMask(uint16_t maskBit) const;

  // The modifier mask NumLock locks (the Mod1..Mod5 that holds Num_Lock); 0 when none does.
  uint16_t numLockMask() const { return numLockMask_; }
  // Whether NumLock, not shift, selects the key's second level: a keypad key whose second
  // keysym is a keypad one and differs from the first (KP_End / KP_1), which XKB gives the
  // KEYPAD type.
  bool numLockSelectsLevel(xcb_keycode_t keycode) const;

  xcb_keycode_t minKeycode() const { return minKeycode_; }
  int keysymsPerKeycode() const { return perKeycode_; }

 private:
  xcb_keycode_t minKeycode_ = 8;
  xcb_keycode_t maxKeycode_ = 7;  // empty
  int perKeycode_ = 0;
  std::vector<Keysym> keysyms_;
  std::array<std::vector<xcb_keycode_t>, 8> modifiers_;
  std::unordered_map<Keysym, Key> index_;
  uint16_t optionMask_ = XCB_MOD_MASK_1;
  uint16_t commandMask_ = XCB_MOD_MASK_4;
  uint16_t numLockMask_ = 0;
};

}  // namespace deskhand::x11
