// The X11 events facility's keys: strokes, spare keycodes, pings, and posting keyboard events.

#include "deskhand/platform/x11/input/x11_events_internal.h"

namespace deskhand::x11::detail {

void X11Events::sendKey(xcb_window_t window, xcb_keycode_t keycode, bool press, uint16_t state) {
  xcb_key_press_event_t key{};
  key.response_type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
  key.detail = keycode;
  key.time = connection_.serverTime();
  key.root = connection_.root();
  key.event = window;
  key.child = XCB_WINDOW_NONE;
  key.state = state;
  key.same_screen = 1;
  sendTo(connection_.xcb(), window, key);
}

std::vector<Keysym> X11Events::keysymsOf(const X11Event& event) {
  std::vector<Keysym> keysyms;
  if (event.unicode) {
    for (char32_t c : scalarsOf(*event.unicode)) {
      Keysym keysym = keysymForCodePoint(c);
      if (keysym != kNoSymbol) keysyms.push_back(keysym);
    }
  } else if (Keysym keysym = keysymForKeyCode(event.keyCode); keysym != kNoSymbol) {
    keysyms.push_back(keysym);
  }
  return keysyms;
}

// The key to press for a keysym. exact: the keysym itself must come out whatever modifiers
// `state` holds (typed text through the server's input stream): a key whose level does not
// match the shift state, or any key while caps lock is on, is replaced by a spare mapped to
// the keysym alone. Otherwise the layout's key is pressed as it is.
std::optional<X11Events::Stroke> X11Events::strokeLocked(Keysym keysym, bool exact, uint16_t state, uint16_t flagsMask,
                                                         const std::function<xcb_window_t()>& recipient) {
  const KeyboardMap& map = mapLocked();
  std::optional<KeyboardMap::Key> key = map.find(keysym);
  for (const Spare& spare : spares_) {
    if (key && spare.keycode == key->keycode) key.reset();  // a spare of ours is no key of the layout
  }
  const bool shiftHeld = (state & XCB_MOD_MASK_SHIFT) != 0;
  if (key && key->level == 1 && map.numLockSelectsLevel(key->keycode)) {
    // A keypad number (KP_1 beside KP_End): NumLock selects it, and shift turns it back into
    // the other keysym. With NumLock on and no shift the key is pressed as it is; otherwise
    // a spare mapped to the number alone types it whatever the locks (NumLock is left as the
    // person set it).
    const uint16_t numLock = map.numLockMask();
    if (numLock && (state & numLock) && !shiftHeld && !(flagsMask & XCB_MOD_MASK_SHIFT)) {
      return Stroke{key->keycode, false, keysym, numLock};
    }
    key.reset();
  }
  if (key) {
    const bool lockOn = (state & XCB_MOD_MASK_LOCK) != 0;
    if (!exact || (!lockOn && (key->level == 1 || !shiftHeld))) {
      return Stroke{key->keycode, key->level == 1, keysym};
    }
  }
  xcb_keycode_t spare = spareLocked(keysym, recipient());
  if (spare == 0) return std::nullopt;
  return Stroke{spare, false, keysym, 0};
}

xcb_keycode_t X11Events::spareLocked(Keysym keysym, xcb_window_t recipient) {
  mapLocked();
  const Clock::time_point now = Clock::now();
  for (Spare& spare : spares_) {
    if (spare.keysym == keysym) {
      spare.lastUse = now;
      if (recipient != XCB_WINDOW_NONE) spare.pending.insert(recipient);
      return spare.keycode;
    }
  }
  if (spares_.empty()) return 0;
  Spare* chosen = nullptr;
  for (Spare& spare : spares_) {
    if (spare.keysym == kNoSymbol) {
      chosen = &spare;
      break;
    }
    if (!chosen || spare.lastUse < chosen->lastUse) chosen = &spare;
  }
  // The least recently used spare is taken over: whoever read its old keysym must have read
  // it before the mapping changes under them.
  if (chosen->keysym != kNoSymbol && !chosen->pending.empty()) {
    bool confirmed = true;
    for (xcb_window_t client : chosen->pending) confirmed = caughtUp(client) && confirmed;
    if (!confirmed) {
      const Clock::time_point safe = chosen->lastUse + kUnconfirmedReuseDelay;
      if (Clock::now() < safe) std::this_thread::sleep_until(safe);
    }
  }
  const Keysym row[2] = {keysym, keysym};
  xcb_change_keyboard_mapping(connection_.xcb(), 1, chosen->keycode, 2, row);
  // The reader takes the new mapping in before the key comes: GTK 4 would otherwise read the
  // key with the keymap it had.
  caughtUp(recipient);
  chosen->keysym = keysym;
  chosen->lastUse = Clock::now();
  chosen->pending.clear();
  if (recipient != XCB_WINDOW_NONE) chosen->pending.insert(recipient);
  restoreWake_.notify_all();
  return chosen->keycode;
}

bool X11Events::supportsPing(xcb_window_t toplevel) {
  {
    MutexLock lock(pingMutex_);
    if (auto it = unanswered_.find(toplevel); it != unanswered_.end()) {
      if (Clock::now() < it->second) return false;
      unanswered_.erase(it);
    }
    auto it = pingSupport_.find(toplevel);
    if (it != pingSupport_.end()) return it->second;
  }
  bool supported = false;
  if (auto protocols = connection_.x11().property(toplevel, wmProtocols_, XCB_ATOM_ATOM)) {
    for (uint32_t atom : protocols->items32()) supported = supported || atom == netWmPing_;
  }
  MutexLock lock(pingMutex_);
  pingSupport_[toplevel] = supported;
  return supported;
}

// Pings the client of a top-level window and waits for its answer: once it answers, it has
// read every event sent to it before the ping, keys and mapping changes included.
bool X11Events::caughtUp(xcb_window_t toplevel) {
  if (toplevel == XCB_WINDOW_NONE || !supportsPing(toplevel)) return false;
  uint32_t stamp = 0;
  {
    MutexLock lock(pingMutex_);
    stamp = std::max<uint32_t>(connection_.serverTime(), lastPing_ + 1);
    lastPing_ = stamp;
  }
  xcb_client_message_event_t ping{};
  ping.response_type = XCB_CLIENT_MESSAGE;
  ping.format = 32;
  ping.window = toplevel;
  ping.type = wmProtocols_;
  ping.data.data32[0] = netWmPing_;
  ping.data.data32[1] = stamp;
  ping.data.data32[2] = toplevel;
  sendTo(connection_.xcb(), toplevel, ping);
  xcb_flush(connection_.xcb());
  MutexLock lock(pingMutex_);
  const auto deadline = Clock::now() + kPingTimeout;
  while (pongs_.count(stamp) == 0) {
    if (!lock.waitUntil(pongArrived_, deadline) && pongs_.count(stamp) == 0) {
      if (unanswered_.size() > 256) unanswered_.clear();
      unanswered_[toplevel] = Clock::now() + kUnansweredPingHold;
      return false;
    }
  }
  pongs_.erase(stamp);
  return true;
}

// Gives spare keycodes back to NoSymbol once they have been idle for a while and their
// readers have caught up.
void X11Events::restoreLoop() {
  MutexLock lock(mutex_);
  if (finished_) return;
  for (;;) {
    Clock::time_point lastUse{};
    bool mapped = false;
    for (const Spare& spare : spares_) {
      if (spare.keysym != kNoSymbol) {
        mapped = true;
        lastUse = std::max(lastUse, spare.lastUse);
      }
    }
    if (!stopping_) {
      if (!mapped) {
        lock.wait(restoreWake_);
        continue;
      }
      if (Clock::now() < lastUse + kSpareIdleBeforeRestore) {
        lock.waitUntil(restoreWake_, lastUse + kSpareIdleBeforeRestore);
        continue;
      }
    }
    if (!mapped) return;
    std::vector<Spare> snapshot;
    std::set<xcb_window_t> readers;
    for (const Spare& spare : spares_) {
      if (spare.keysym == kNoSymbol) continue;
      snapshot.push_back(spare);
      readers.insert(spare.pending.begin(), spare.pending.end());
    }
    lock.unlock();
    for (xcb_window_t reader : readers) caughtUp(reader);
    lock.lock();
    for (Spare& spare : spares_) {
      for (const Spare& seen : snapshot) {
        if (spare.keycode != seen.keycode || spare.lastUse != seen.lastUse || spare.keysym == kNoSymbol) continue;
        if (keysDown_.count(spare.keycode) && !stopping_) {
          spare.lastUse = Clock::now();  // held down: kept while it is
          continue;
        }
        const Keysym row[2] = {kNoSymbol, kNoSymbol};
        xcb_change_keyboard_mapping(connection_.xcb(), 1, spare.keycode, 2, row);
        spare.keysym = kNoSymbol;
        spare.pending.clear();
      }
    }
    xcb_flush(connection_.xcb());
    if (stopping_) return;
  }
}

// Presses the modifier keys of `wanted` that `state` lacks, runs action, releases them.
void X11Events::pressWithModifiersLocked(uint16_t wanted, uint16_t state, const std::function<void()>& action) {
  std::vector<xcb_keycode_t> pressed;
  const KeyboardMap& map = mapLocked();
  for (uint16_t bit = 1; bit < 0x100; bit <<= 1) {
    if (bit == XCB_MOD_MASK_LOCK || !(wanted & bit) || (state & bit)) continue;
    if (xcb_keycode_t keycode = map.keycodeForMask(bit)) {
      xtest(XCB_KEY_PRESS, keycode);
      pressed.push_back(keycode);
    }
  }
  action();
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) xtest(XCB_KEY_RELEASE, *it);
}

void X11Events::postKeyboard(std::optional<int32_t> pid, const X11Event& event) {
  std::vector<Keysym> keysyms = keysymsOf(event);
  if (keysyms.empty()) return;
  MutexLock lock(mutex_);

  // The keys to press, chosen for the server's input stream (typed text comes out as it is
  // whatever modifiers are held); they serve a sent event as well. Who reads the key matters
  // only when a spare keycode is mapped for it, and is looked up then.
  const uint16_t state = typingStateLocked();
  const uint16_t flagsMask = event.unicode.has_value() ? 0 : mapLocked().maskForFlags(event.flags);
  std::optional<xcb_window_t> reader;
  auto recipient = [&] {
    if (!reader) {
      ClientWindows::Focus focus = windows_.focus();
      reader = !pid || focus.pid == *pid ? focus.toplevel : windows_.frontmostOf(*pid);
    }
    return *reader;
  };
  std::vector<Stroke> strokes;
  auto pressedKey = event.unicode.has_value() ? pressedKeys_.end() : pressedKeys_.find(event.keyCode);
  if (!event.keyDown && pressedKey != pressedKeys_.end()) {
    // A release lets go of the key its press used (a spare may have been mapped for it).
    strokes.push_back(pressedKey->second);
    pressedKeys_.erase(pressedKey);
  } else if (event.unicode.has_value() && !event.keyDown) {
    // A release of text lets go of the key its press used.
    auto it = pressedText_.find(keysyms.back());
    if (it != pressedText_.end()) {
      strokes.push_back(it->second);
      pressedText_.erase(it);
    } else if (std::optional<Stroke> stroke = strokeLocked(keysyms.back(), true, state, 0, recipient)) {
      strokes.push_back(*stroke);
    }
  } else {
    for (Keysym keysym : keysyms) {
      if (std::optional<Stroke> stroke = strokeLocked(keysym, event.unicode.has_value(), state, flagsMask, recipient)) {
        strokes.push_back(*stroke);
      }
    }
    if (event.unicode.has_value() && !strokes.empty()) pressedText_[strokes.back().keysym] = strokes.back();
    if (!event.unicode.has_value() && event.keyDown && !strokes.empty()) pressedKeys_[event.keyCode] = strokes.front();
  }
  if (strokes.empty()) return;

  if (!pid) {
    postKeyboardLocked(KeyRoute{}, event, strokes, state);
    xcb_flush(connection_.xcb());
    return;
  }
  // A process's key goes to its focus when it has the focus, else to its frontmost window.
  // While another application is active, sending it is: it can reach no other process, and it
  // costs no round trip. Otherwise the focus is read with the server held, so that it cannot
  // move to another process before the key is in.
  if (std::optional<int32_t> active = activePidLocked(); active && *active != *pid) {
    if (xcb_window_t window = windows_.frontmostOf(*pid); window != XCB_WINDOW_NONE) {
      postKeyboardLocked(KeyRoute{false, window}, event, strokes, 0);
      xcb_flush(connection_.xcb());
    }
    return;
  }
  xcb_grab_server(connection_.xcb());
  if (windows_.focus().pid == *pid) {
    postKeyboardLocked(KeyRoute{}, event, strokes, state);
  } else if (xcb_window_t window = windows_.frontmostOf(*pid); window != XCB_WINDOW_NONE) {
    postKeyboardLocked(KeyRoute{false, window}, event, strokes, 0);
  }
  xcb_ungrab_server(connection_.xcb());
  xcb_flush(connection_.xcb());
}

void X11Events::postKeyboardLocked(const KeyRoute& route, const X11Event& event, const std::vector<Stroke>& strokes,
                                   uint16_t state) {
  const KeyboardMap& map = mapLocked();
  if (!route.xtest) {
    // Text carries no flags; a key carries the flags as its modifier state.
    const uint16_t modifiers = event.unicode.has_value() ? 0 : map.maskForFlags(event.flags);
    for (size_t i = 0; i < strokes.size(); ++i) {
      const Stroke& s = strokes[i];
      const uint16_t keyState = modifiers | (s.shift ? XCB_MOD_MASK_SHIFT : 0) | s.lockMask;
      const bool last = i + 1 == strokes.size();
      if (!last || event.keyDown) sendKey(route.window, s.keycode, true, keyState);
      if (!last || !event.keyDown) sendKey(route.window, s.keycode, false, keyState);
    }
    return;
  }
  if (!event.unicode.has_value()) {
    const Stroke& s = strokes.front();
    const uint16_t ownModifier = map.modifierMaskOf(s.keycode);
    if (!event.keyDown) {
      xtest(XCB_KEY_RELEASE, s.keycode);
      heldByUs_ &= static_cast<uint16_t>(~ownModifier);
      return;
    }
    heldByUs_ |= ownModifier;
    uint16_t wanted = map.maskForFlags(event.flags);
    // A modifier key's own flag is the key itself.
    if (isModifierKeyCode(event.keyCode)) wanted = 0;
    if (s.shift) wanted |= XCB_MOD_MASK_SHIFT;
    pressWithModifiersLocked(wanted, state, [&] { xtest(XCB_KEY_PRESS, s.keycode); });
    return;
  }
  for (size_t i = 0; i < strokes.size(); ++i) {
    const Stroke& s = strokes[i];
    const bool last = i + 1 == strokes.size();
    if (!last || event.keyDown) {
      pressWithModifiersLocked(s.shift ? XCB_MOD_MASK_SHIFT : 0, state, [&] { xtest(XCB_KEY_PRESS, s.keycode); });
    }
    if (!last || !event.keyDown) xtest(XCB_KEY_RELEASE, s.keycode);
  }
}

std::optional<int32_t> X11Events::activePidLocked() {
  if (!activeKnown_.exchange(true)) {
    std::optional<Property> active =
        connection_.x11().property(connection_.root(), activeWindow_, XCB_ATOM_WINDOW);
    std::vector<uint32_t> windows = active ? active->items32() : std::vector<uint32_t>{};
    if (windows.empty()) {
      activePid_.reset();
    } else {
      xcb_window_t toplevel = windows.front() == XCB_WINDOW_NONE ? xcb_window_t{XCB_WINDOW_NONE}
                                                                  : windows_.toplevelOf(windows.front());
      activePid_ = toplevel == XCB_WINDOW_NONE ? 0 : windows_.pidOf(toplevel).value_or(0);
    }
  }
  return activePid_;
}
}  // namespace deskhand::x11::detail
