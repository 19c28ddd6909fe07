#include "deskhand/platform/x11/input/x11_keyboard_map.h"

#include <X11/keysym.h>

#include <algorithm>

namespace deskhand::x11 {

KeyboardMap KeyboardMap::load(InputConnection& connection) {
  KeyboardMap map;
  xcb_connection_t* c = connection.xcb();
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto keysCookie = xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(count));
  auto modifiersCookie = xcb_get_modifier_mapping(c);
  Reply<xcb_get_keyboard_mapping_reply_t> keys(xcb_get_keyboard_mapping_reply(c, keysCookie, nullptr));
  Reply<xcb_get_modifier_mapping_reply_t> modifiers(xcb_get_modifier_mapping_reply(c, modifiersCookie, nullptr));
  if (!keys || !modifiers) return map;

  map.minKeycode_ = setup->min_keycode;
  map.maxKeycode_ = setup->max_keycode;
  map.perKeycode_ = keys->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(keys.get());
  map.keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(keys.get()));

  const xcb_keycode_t* modifierKeys = xcb_get_modifier_mapping_keycodes(modifiers.get());
  const int perModifier = modifiers->keycodes_per_modifier;
  for (int m = 0; m < 8; ++m) {
    for (int i = 0; i < perModifier; ++i) {
      xcb_keycode_t keycode = modifierKeys[m * perModifier + i];
      if (keycode != 0) map.modifiers_[m].push_back(keycode);
    }
  }
  // Which of Mod1..Mod5 hold Alt and Super.
  for (int m = 3; m < 8; ++m) {
    for (xcb_keycode_t keycode : map.modifiers_[m]) {
      Keysym sym = map.keysym(keycode, 0);
      if (sym == XK_Alt_L || sym == XK_Alt_R) map.optionMask_ = static_cast<uint16_t>(1u << m);
      if (sym == XK_Super_L || sym == XK_Super_R) map.commandMask_ = static_cast<uint16_t>(1u << m);
      if (sym == XK_Num_Lock) map.numLockMask_ = static_cast<uint16_t>(1u << m);
    }
  }

  for (int level = 1; level >= 0; --level) {  // a plain key wins over a shifted one
    for (int k = count - 1; k >= 0; --k) {   // and a lower keycode over a higher one
      const auto keycode = static_cast<xcb_keycode_t>(setup->min_keycode + k);
      Keysym sym = map.keysym(keycode, level);
      if (sym != kNoSymbol) map.index_[sym] = Key{keycode, level};
    }
  }
  return map;
}

Keysym KeyboardMap::keysym(xcb_keycode_t keycode, int level) const {
  if (keycode < minKeycode_ || keycode > maxKeycode_ || level < 0 || level >= perKeycode_) return kNoSymbol;
  const size_t i = static_cast<size_t>(keycode - minKeycode_) * static_cast<size_t>(perKeycode_) + level;
  if (i >= keysyms_.size()) return kNoSymbol;
  Keysym sym = keysyms_[i];
  // A letter listed alone stands for its lower case plain and its upper case shifted.
  if (level == 1 && sym == kNoSymbol) {
    Keysym plain = keysyms_[i - 1];
    if (plain >= XK_a && plain <= XK_z) return plain - XK_a + XK_A;
  }
  return sym;
}

bool KeyboardMap::numLockSelectsLevel(xcb_keycode_t keycode) const {
  const Keysym plain = keysym(keycode, 0);
  const Keysym second = keysym(keycode, 1);
  return second >= XK_KP_Space && second <= XK_KP_Equal && plain != second;
}

std::optional<KeyboardMap::Key> KeyboardMap::find(Keysym keysym) const {
  auto it = index_.find(keysym);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::vector<xcb_keycode_t> KeyboardMap::spareKeycodes() const {
  std::vector<xcb_keycode_t> spares;
  if (perKeycode_ == 0) return spares;
  // Keycode 8 is skipped: some clients take it for "no key".
  for (int keycode = std::max<int>(minKeycode_, 9); keycode <= maxKeycode_; ++keycode) {
    bool empty = true;
    for (int level = 0; level < perKeycode_ && empty; ++level) {
      const size_t i = static_cast<size_t>(keycode - minKeycode_) * static_cast<size_t>(perKeycode_) + level;
      empty = i < keysyms_.size() && keysyms_[i] == kNoSymbol;
    }
    if (empty && !isModifier(static_cast<xcb_keycode_t>(keycode))) spares.push_back(static_cast<xcb_keycode_t>(keycode));
  }
  return spares;
}

bool KeyboardMap::isModifier(xcb_keycode_t keycode) const { return modifierMaskOf(keycode) != 0; }

uint16_t KeyboardMap::modifierMaskOf(xcb_keycode_t keycode) const {
  uint16_t mask = 0;
  for (int m = 0; m < 8; ++m) {
    for (xcb_keycode_t k : modifiers_[m]) {
      if (k == keycode) mask |= static_cast<uint16_t>(1u << m);
    }
  }
  return mask;
}

uint16_t KeyboardMap::maskForFlags(uint64_t flags) const {
  uint16_t mask = 0;
  if (flags & kFlagShift) mask |= XCB_MOD_MASK_SHIFT;
  if (flags & kFlagCapsLock) mask |= XCB_MOD_MASK_LOCK;
  if (flags & kFlagControl) mask |= XCB_MOD_MASK_CONTROL;
  if (flags & kFlagOption) mask |= optionMask_;
  if (flags & kFlagCommand) mask |= commandMask_;
  return mask;
}

uint64_t KeyboardMap::flagsForMask(uint16_t mask) const {
  uint64_t flags = 0;
  if (mask & XCB_MOD_MASK_SHIFT) flags |= kFlagShift;
  if (mask & XCB_MOD_MASK_LOCK) flags |= kFlagCapsLock;
  if (mask & XCB_MOD_MASK_CONTROL) flags |= kFlagControl;
  if (mask & optionMask_) flags |= kFlagOption;
  if (mask & commandMask_) flags |= kFlagCommand;
  return flags;
}

xcb_keycode_t KeyboardMap::keycodeForMask(uint16_t maskBit) const {
  for (int m = 0; m < 8; ++m) {
    if (maskBit == (1u << m) && !modifiers_[m].empty()) return modifiers_[m].front();
  }
  return 0;
}

}  // namespace deskhand::x11
