// The X11 events facility: set-up, endings (held input released), creating events, posting entry points.

#include "deskhand/platform/x11/input/x11_events_internal.h"

namespace deskhand::x11::detail {

X11Events::X11Events(const std::string& displayName) : connection_(displayName), windows_(connection_) {
  // xtest() posts through this extension, so without it construction fails.
  if (!connection_.x11().hasExtension(&xcb_test_id)) throw DisplayError("the X display has no XTEST extension");
  connection_.x11().atoms({"WM_PROTOCOLS", "_NET_WM_PING"});
  wmProtocols_ = connection_.atom("WM_PROTOCOLS");
  netWmPing_ = connection_.atom("_NET_WM_PING");
  clientList_ = connection_.atom("_NET_CLIENT_LIST");
  clientListStacking_ = connection_.atom("_NET_CLIENT_LIST_STACKING");
  activeWindow_ = connection_.atom("_NET_ACTIVE_WINDOW");
  // Caps lock changes the case of typed letters: its state is followed through XKB.
  if (connection_.x11().hasExtension(&xcb_xkb_id)) {
    xcb_connection_t* c = connection_.xcb();
    // XKB requires this exchange before a client's other XKB requests.
    Reply<xcb_xkb_use_extension_reply_t> use(
        xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
    if (use && use->supported) {
      // The server assigns extension event codes at run time. Without XKB, xkbEvent_ stays unset
      // and onEvent() skips its XKB branch.
      xkbEvent_ = xcb_get_extension_data(c, &xcb_xkb_id)->first_event;
      xcb_xkb_select_events_details_t details{};
      xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0,
                            XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0, 0, &details);
      // Read after selecting the events, so a change in between still arrives as an event instead
      // of being lost.
      Reply<xcb_xkb_get_state_reply_t> state(
          xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr));
      if (state) lockedMods_ = state->lockedMods;
    }
  }
  // Client-list changes invalidate the window look-ups; pongs come to the root.
  const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
  xcb_change_window_attributes(connection_.xcb(), connection_.root(), XCB_CW_EVENT_MASK, mask);
  // From here on onEvent() may run, so the atoms and the XKB event code it compares with are set
  // before.
  connection_.startEvents([this](const xcb_generic_event_t& event) { onEvent(event); });
  restorer_ = std::thread([this] { restoreLoop(); });
}

X11Events::~X11Events() {
  // The restorer ends while events still arrive, because the pongs it waits for come in through
  // onEvent().
  stopRestorer();
  connection_.stopEvents();
}

// The flag is set under mutex_, so a thread that checks it under that mutex before sleeping cannot
// miss the wake. The lock is dropped before the join, since the restorer may need it to end. A
// second call, as from the destructor after finish(), finds nothing to join.
void X11Events::stopRestorer() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  restoreWake_.notify_all();
  if (restorer_.joinable()) restorer_.join();
}

void X11Events::finish() {
  // The spares go back first (the restorer pings their readers, a bounded wait).
  stopRestorer();
  MutexLock lock(mutex_);
  finished_ = true;
  xcb_connection_t* c = connection_.xcb();
  // Walks copies, because xtest() erases each released button or key from the very set being
  // walked.
  for (uint8_t button : std::set<uint8_t>(buttonsDown_)) xtest(XCB_BUTTON_RELEASE, button);
  for (xcb_keycode_t key : std::set<xcb_keycode_t>(keysDown_)) xtest(XCB_KEY_RELEASE, key);
  heldByUs_ = 0;
  pressedText_.clear();
  pressedKeys_.clear();
  // The reply of a request sent after the releases: the server has read and carried out
  // every request before it (XTest events take effect as the request is processed).
  Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void X11Events::onEvent(const xcb_generic_event_t& event) {
  // Handled before the switch because the code is known only at run time and cannot be a case
  // label. All XKB events share it, hence the check of xkbType.
  if (xkbEvent_ && (event.response_type & 0x7f) == *xkbEvent_) {
    const auto& notify = reinterpret_cast<const xcb_xkb_state_notify_event_t&>(event);
    if (notify.xkbType == XCB_XKB_STATE_NOTIFY) lockedMods_ = notify.lockedMods;
    return;
  }
  // The mask drops the bit that marks events sent by another client. Pongs come that way: 161
  // becomes 33, XCB_CLIENT_MESSAGE.
  switch (event.response_type & 0x7f) {
    case XCB_MAPPING_NOTIFY: {
      // A change of one spare is ours, and the spare table knows it already.
      const auto& notify = reinterpret_cast<const xcb_mapping_notify_event_t&>(event);
      if (notify.request == XCB_MAPPING_KEYBOARD && notify.count == 1 && isSpare_[notify.first_keycode]) break;
      // Only marks the map; mapLocked() reloads it at its next use, so a burst of changes costs
      // one reload.
      mapStale_ = true;
      break;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (notify.window == connection_.root() && (notify.atom == clientList_ || notify.atom == clientListStacking_)) {
        windows_.invalidate();
      }
      if (notify.window == connection_.root() && notify.atom == activeWindow_) activeKnown_ = false;
      break;
    }
    case XCB_CLIENT_MESSAGE: {
      const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
      if (message.window == connection_.root() && message.type == wmProtocols_ && message.format == 32 &&
          message.data.data32[0] == netWmPing_) {
        MutexLock lock(pingMutex_);
        // A pong is the ping sent back, and this word is its timestamp, which tells one ping's
        // answer from another's. It is stored before the notify, so a woken waiter finds it.
        pongs_.insert(message.data.data32[1]);
        pongArrived_.notify_all();
      }
      break;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto& destroyed = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
      MutexLock lock(pingMutex_);
      // The id may be given to a new window, which must not inherit the old one's answer.
      pingSupport_.erase(destroyed.window);
      break;
    }
    default:
      break;
  }
}

const KeyboardMap& X11Events::mapLocked() {
  // The flag is cleared before loading, so a change that arrives during the load sets it again and
  // the next call reloads. Clearing it afterwards would lose that change.
  if (mapStale_.exchange(false)) {
    map_ = KeyboardMap::load(connection_);
    // The spares are collected once, from the first map that has keysyms; an empty map leaves the
    // search open for a later reload. Reloads after that replace map_ but keep the spare table.
    if (!sparesFound_ && map_.keysymsPerKeycode() > 0) {
      for (xcb_keycode_t keycode : map_.spareKeycodes()) {
        Spare spare;
        spare.keycode = keycode;
        isSpare_[keycode] = true;
        spares_.push_back(std::move(spare));
      }
      sparesFound_ = true;
    }
  }
  return map_;
}

// ---- creating events ----

std::unique_ptr<platform::Event> X11Events::createKeyboardEvent(uint16_t keyCode, bool keyDown) {
  if (!connection_.healthy()) return nullptr;
  return std::make_unique<X11Event>(EventRecord::keyboard(keyCode, keyDown));
}

std::unique_ptr<platform::Event> X11Events::createMouseEvent(uint32_t type, Point point, uint32_t button) {
  if (!platform::isMouseEventType(type) || !connection_.healthy()) return nullptr;
  return std::make_unique<X11Event>(EventRecord::mouse(type, point, button));
}

std::unique_ptr<platform::Event> X11Events::createScrollWheelEvent(platform::ScrollUnit units, uint32_t wheelCount,
                                                                   int32_t wheel1, int32_t wheel2, int32_t wheel3) {
  if (wheelCount < 1 || wheelCount > 3) return nullptr;
  // A source-less event starts where the pointer is.
  std::unique_ptr<platform::Event> probe = createEvent();
  // Without a pointer position there is no place to scroll at, so the caller gets null.
  if (!probe) return nullptr;
  auto event = std::make_unique<X11Event>(EventRecord::scroll(units, wheelCount, wheel1, wheel2, wheel3));
  event->location = x11Event(*probe).location;
  return event;
}

std::unique_ptr<platform::Event> X11Events::createEvent() {
  Reply<xcb_query_pointer_reply_t> reply(
      xcb_query_pointer_reply(connection_.xcb(), xcb_query_pointer(connection_.xcb(), connection_.root()), nullptr));
  // With the pointer on another screen, the coordinates would belong to that screen's root and not
  // to this one.
  if (!reply || !reply->same_screen) return nullptr;
  auto event = std::make_unique<X11Event>();
  event->location = Point{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
  return event;
}

void X11Events::keyboardSetUnicodeString(platform::Event& event, const std::u16string& text) {
  x11Event(event).setUnicode(text);
}

// ---- posting ----

void X11Events::postToHidTap(const platform::Event& event) {
  const X11Event& e = x11Event(event);
  switch (e.kind) {
    case X11Event::Kind::keyboard:
      // No pid means the input goes to the whole display; postToPid() uses the same method with a
      // pid.
      postKeyboard(std::nullopt, e);
      break;
    case X11Event::Kind::mouse:
      postMouseHid(e);
      break;
    case X11Event::Kind::scroll:
      postScrollHid(e);
      break;
    case X11Event::Kind::plain:
      break;
  }
}

// Mouse and scroll events share one path here, while postToHidTap() has one for each. A plain
// event carries only a location, so both drop it.
void X11Events::postToPid(int32_t pid, const platform::Event& event) {
  const X11Event& e = x11Event(event);
  switch (e.kind) {
    case X11Event::Kind::keyboard:
      postKeyboard(pid, e);
      break;
    case X11Event::Kind::mouse:
    case X11Event::Kind::scroll:
      postPointerToPid(pid, e);
      break;
    case X11Event::Kind::plain:
      break;
  }
}

// Records what is held down before queueing the request, so finish() can release what is left.
// Pressing key 38 twice keeps one entry, and one release removes it; motion changes neither set.
void X11Events::xtest(uint8_t type, uint8_t detail, int16_t x, int16_t y) {
  switch (type) {
    case XCB_KEY_PRESS: keysDown_.insert(detail); break;
    case XCB_KEY_RELEASE: keysDown_.erase(detail); break;
    case XCB_BUTTON_PRESS: buttonsDown_.insert(detail); break;
    case XCB_BUTTON_RELEASE: buttonsDown_.erase(detail); break;
    default: break;
  }
  // Motion names the root so that x and y count from this screen's origin; with no window the
  // server would take the screen the pointer is on. The request is only queued and goes out with a
  // flush or when a reply is awaited.
  xcb_test_fake_input(connection_.xcb(), type, detail, XCB_CURRENT_TIME,
                      type == XCB_MOTION_NOTIFY ? connection_.root() : xcb_window_t{XCB_WINDOW_NONE}, x, y, 0);
}
}  // namespace deskhand::x11::detail

namespace deskhand::x11 {

// Does not return null: a display without XTEST ends in the constructor's DisplayError, which
// passes through to the caller.
std::unique_ptr<X11EventsFacility> makeX11Events(const std::string& displayName) {
  return std::make_unique<detail::X11Events>(displayName);
}

}  // namespace deskhand::x11
