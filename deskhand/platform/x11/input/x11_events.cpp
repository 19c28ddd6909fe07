#include "deskhand/platform/x11/input/x11_events.h"

#include <xcb/xtest.h>
// The XKB header names a member "explicit"; C++ needs another spelling for it.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/base/utf8.h"
#include "deskhand/platform/event_record.h"
#include "deskhand/platform/x11/input/x11_client_windows.h"
#include "deskhand/platform/x11/input/x11_input_connection.h"
#include "deskhand/platform/x11/input/x11_keyboard_map.h"
#include "deskhand/platform/x11/input/x11_keymap.h"

namespace deskhand::x11 {

namespace {

using platform::Point;
using Clock = std::chrono::steady_clock;

// A spare keycode is given back once it has been idle this long.
constexpr auto kSpareIdleBeforeRestore = std::chrono::milliseconds(1000);
// How long to wait for an application to answer a ping before going on.
constexpr auto kPingTimeout = std::chrono::milliseconds(500);
// A window that let a ping go unanswered is not pinged for this long: FeatherPad (Qt 5), while
// text is typed into it, answered none of the pings sent at its new spares within the time-out
// (idle, it answers in 5-20 ms, a remap just before included), and waiting 500 ms at every new
// spare made typing it crawl. Meanwhile a spare it may have read is reused only after
// kUnconfirmedReuseDelay; its keys still come after the mapping change in its event stream.
constexpr auto kUnansweredPingHold = std::chrono::seconds(30);
// Without a ping to ask, a spare used this recently is not remapped yet.
constexpr auto kUnconfirmedReuseDelay = std::chrono::milliseconds(250);
// Pixel scrolling becomes wheel clicks (buttons 4 to 7) at this many pixels a click.
constexpr int kPixelsPerLine = 10;

// The events are their records: what was set is what is posted.
using X11Event = platform::RecordedEvent;
using platform::EventRecord;

X11Event& x11Event(platform::Event& event) { return platform::recordedEvent(event); }
const X11Event& x11Event(const platform::Event& event) { return platform::recordedEvent(event); }

// UTF-16 code units as scalar values; an unpaired surrogate becomes U+FFFD.
std::u32string scalarsOf(const std::u16string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) out.push_back(nextScalarOfUtf16(text, i));
  return out;
}

// The X button of a platform mouse button: left 1, right 3, centre 2, then 8, 9, ...
uint8_t xButton(uint32_t button) {
  switch (button) {
    case platform::kMouseButtonLeft:
      return 1;
    case platform::kMouseButtonRight:
      return 3;
    case platform::kMouseButtonCenter:
      return 2;
    default:
      return static_cast<uint8_t>(std::min<uint32_t>(button, 250) + 5);
  }
}

uint16_t buttonMask(uint8_t button) {
  return button >= 1 && button <= 5 ? static_cast<uint16_t>(XCB_BUTTON_MASK_1 << (button - 1)) : 0;
}

enum class MouseAction { move, press, release };

MouseAction actionOf(uint32_t type) {
  switch (type) {
    case platform::kEventLeftMouseDown:
    case platform::kEventRightMouseDown:
    case platform::kEventOtherMouseDown:
      return MouseAction::press;
    case platform::kEventLeftMouseUp:
    case platform::kEventRightMouseUp:
    case platform::kEventOtherMouseUp:
      return MouseAction::release;
    default:
      return MouseAction::move;
  }
}

int16_t coordinate(double v) { return static_cast<int16_t>(std::clamp(std::floor(v), -32768.0, 32767.0)); }

// Sends one 32-byte event to the client that created the window (event mask 0).
template <class E>
void sendTo(xcb_connection_t* c, xcb_window_t window, const E& event) {
  static_assert(sizeof(E) == 32);
  xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
}

}  // namespace

class X11Events final : public X11EventsFacility {
 public:
  explicit X11Events(const std::string& displayName);
  ~X11Events() override;

  void finish() override EXCLUDES(mutex_);
  bool healthy() const override { return connection_.healthy(); }

  std::unique_ptr<platform::Event> createKeyboardEvent(uint16_t keyCode, bool keyDown) override;
  std::unique_ptr<platform::Event> createMouseEvent(uint32_t type, Point point, uint32_t button) override;
  std::unique_ptr<platform::Event> createScrollWheelEvent(platform::ScrollUnit units, uint32_t wheelCount,
                                                          int32_t wheel1, int32_t wheel2, int32_t wheel3) override;
  std::unique_ptr<platform::Event> createEvent() override;

  Point location(const platform::Event& event) override { return x11Event(event).location; }
  void setLocation(platform::Event& event, Point point) override { x11Event(event).location = point; }
  void setFlags(platform::Event& event, uint64_t flags) override { x11Event(event).flags = flags; }
  void setIntegerValueField(platform::Event&, uint32_t, int64_t) override {}
  void keyboardSetUnicodeString(platform::Event& event, const std::u16string& text) override;
  void setWindowLocation(const platform::PrivateSymbol&, platform::Event&, Point) override {}

  void postToPid(int32_t pid, const platform::Event& event) override;
  void postToHidTap(const platform::Event& event) override;

 private:
  // How a key reaches its application.
  struct KeyRoute {
    bool xtest = true;                      // the server's input stream, to the focus
    xcb_window_t window = XCB_WINDOW_NONE;  // else: the window the key is sent to
  };
  struct Stroke {
    xcb_keycode_t keycode = 0;
    bool shift = false;  // the key's second level: shift must be held
    Keysym keysym = kNoSymbol;
    // A locked modifier the key's level relies on (NumLock for a keypad number): a sent key
    // carries it in its state.
    uint16_t lockMask = 0;
  };
  struct Spare {
    xcb_keycode_t keycode = 0;
    Keysym keysym = kNoSymbol;
    Clock::time_point lastUse{};
    std::set<xcb_window_t> pending;  // clients that may not have read the key yet
  };
  // The pointer as one process has been told about it through sent events.
  struct PointerSession {
    xcb_window_t entered = XCB_WINDOW_NONE;
    xcb_window_t grab = XCB_WINDOW_NONE;  // where a pressed button's events go
    uint16_t buttons = 0;
  };

  void onEvent(const xcb_generic_event_t& event);
  const KeyboardMap& mapLocked() REQUIRES(mutex_);
  // The modifiers in effect as far as typing goes: those the service holds through the
  // server's input stream, and the locked ones (caps lock) the server reported last.
  uint16_t typingStateLocked() const REQUIRES(mutex_) { return static_cast<uint16_t>(heldByUs_ | lockedMods_.load()); }

  std::vector<Keysym> keysymsOf(const X11Event& event);
  std::optional<Stroke> strokeLocked(Keysym keysym, bool exact, uint16_t state, uint16_t flagsMask,
                                     const std::function<xcb_window_t()>& recipient) REQUIRES(mutex_);
  xcb_keycode_t spareLocked(Keysym keysym, xcb_window_t recipient) REQUIRES(mutex_);
  bool caughtUp(xcb_window_t toplevel) EXCLUDES(pingMutex_);
  bool supportsPing(xcb_window_t toplevel) EXCLUDES(pingMutex_);
  void restoreLoop() EXCLUDES(mutex_);

  void postKeyboard(std::optional<int32_t> pid, const X11Event& event) EXCLUDES(mutex_);
  void pressWithModifiersLocked(uint16_t wanted, uint16_t state, const std::function<void()>& action)
      REQUIRES(mutex_);
  // One XTest event; what it presses is remembered until released (finish lets go of it).
  // Called with mutex_ held, also from lambdas run under it, which the analysis cannot follow.
  void xtest(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) NO_THREAD_SAFETY_ANALYSIS;
  void stopRestorer() EXCLUDES(mutex_);
  void sendKey(xcb_window_t window, xcb_keycode_t keycode, bool press, uint16_t state);
  void postKeyboardLocked(const KeyRoute& route, const X11Event& event, const std::vector<Stroke>& strokes,
                          uint16_t state) REQUIRES(mutex_);

  void postMouseHid(const X11Event& event) EXCLUDES(mutex_);
  void postScrollHid(const X11Event& event) EXCLUDES(mutex_);
  void postPointerToPid(int32_t pid, const X11Event& event) EXCLUDES(mutex_);
  std::vector<uint8_t> scrollButtonsLocked(const X11Event& event) REQUIRES(mutex_);
  // The process owning the window manager's active window, read again after it changes;
  // nullopt when there is no window manager that says.
  std::optional<int32_t> activePidLocked() REQUIRES(mutex_);

  InputConnection connection_;
  ClientWindows windows_;
  xcb_atom_t wmProtocols_;
  xcb_atom_t netWmPing_;
  xcb_atom_t clientList_;
  xcb_atom_t clientListStacking_;
  xcb_atom_t activeWindow_;
  std::optional<uint8_t> xkbEvent_;  // the XKB extension's first event code
  std::array<std::atomic<bool>, 256> isSpare_{};  // keycodes taken as spares
  std::atomic<uint16_t> lockedMods_{0};

  Mutex mutex_;  // posts, the keyboard map, spares, pressed text and pointer sessions
  KeyboardMap map_ GUARDED_BY(mutex_);
  std::atomic<bool> mapStale_{true};
  std::vector<Spare> spares_ GUARDED_BY(mutex_);
  bool sparesFound_ GUARDED_BY(mutex_) = false;
  std::map<Keysym, Stroke> pressedText_ GUARDED_BY(mutex_);
  std::map<uint16_t, Stroke> pressedKeys_ GUARDED_BY(mutex_);  // by virtual key code
  std::map<int32_t, PointerSession> sessions_ GUARDED_BY(mutex_);
  std::atomic<bool> activeKnown_{false};  // false once _NET_ACTIVE_WINDOW changed
  std::optional<int32_t> activePid_ GUARDED_BY(mutex_);
  uint16_t heldByUs_ GUARDED_BY(mutex_) = 0;  // modifier masks of the modifier keys pressed and not yet released
  int pixelRemainder_[2] GUARDED_BY(mutex_) = {0, 0};
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;  // finish() ran: posts do nothing
  // Keys and buttons pressed through XTest and not yet released.
  std::set<xcb_keycode_t> keysDown_ GUARDED_BY(mutex_);
  std::set<uint8_t> buttonsDown_ GUARDED_BY(mutex_);
  std::condition_variable restoreWake_;

  Mutex pingMutex_;  // taken after mutex_ when both are held
  std::condition_variable pongArrived_;
  std::set<uint32_t> pongs_ GUARDED_BY(pingMutex_);
  uint32_t lastPing_ GUARDED_BY(pingMutex_) = 0;
  std::map<xcb_window_t, bool> pingSupport_ GUARDED_BY(pingMutex_);
  // Windows whose last ping went unanswered, and until when they are not pinged again.
  std::map<xcb_window_t, Clock::time_point> unanswered_ GUARDED_BY(pingMutex_);

  std::thread restorer_;
};

X11Events::X11Events(const std::string& displayName) : connection_(displayName), windows_(connection_) {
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
    Reply<xcb_xkb_use_extension_reply_t> use(
        xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
    if (use && use->supported) {
      xkbEvent_ = xcb_get_extension_data(c, &xcb_xkb_id)->first_event;
      xcb_xkb_select_events_details_t details{};
      xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0,
                            XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0, 0, &details);
      Reply<xcb_xkb_get_state_reply_t> state(
          xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr));
      if (state) lockedMods_ = state->lockedMods;
    }
  }
  // Client-list changes invalidate the window look-ups; pongs come to the root.
  const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
  xcb_change_window_attributes(connection_.xcb(), connection_.root(), XCB_CW_EVENT_MASK, mask);
  connection_.startEvents([this](const xcb_generic_event_t& event) { onEvent(event); });
  restorer_ = std::thread([this] { restoreLoop(); });
}

X11Events::~X11Events() {
  stopRestorer();
  connection_.stopEvents();
}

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
  if (xkbEvent_ && (event.response_type & 0x7f) == *xkbEvent_) {
    const auto& notify = reinterpret_cast<const xcb_xkb_state_notify_event_t&>(event);
    if (notify.xkbType == XCB_XKB_STATE_NOTIFY) lockedMods_ = notify.lockedMods;
    return;
  }
  switch (event.response_type & 0x7f) {
    case XCB_MAPPING_NOTIFY: {
      // A change of one spare is ours, and the spare table knows it already.
      const auto& notify = reinterpret_cast<const xcb_mapping_notify_event_t&>(event);
      if (notify.request == XCB_MAPPING_KEYBOARD && notify.count == 1 && isSpare_[notify.first_keycode]) break;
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
        pongs_.insert(message.data.data32[1]);
        pongArrived_.notify_all();
      }
      break;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto& destroyed = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
      MutexLock lock(pingMutex_);
      pingSupport_.erase(destroyed.window);
      break;
    }
    default:
      break;
  }
}

const KeyboardMap& X11Events::mapLocked() {
  if (mapStale_.exchange(false)) {
    map_ = KeyboardMap::load(connection_);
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
  if (!probe) return nullptr;
  auto event = std::make_unique<X11Event>(EventRecord::scroll(units, wheelCount, wheel1, wheel2, wheel3));
  event->location = x11Event(*probe).location;
  return event;
}

std::unique_ptr<platform::Event> X11Events::createEvent() {
  Reply<xcb_query_pointer_reply_t> reply(
      xcb_query_pointer_reply(connection_.xcb(), xcb_query_pointer(connection_.xcb(), connection_.root()), nullptr));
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

void X11Events::xtest(uint8_t type, uint8_t detail, int16_t x, int16_t y) {
  switch (type) {
    case XCB_KEY_PRESS: keysDown_.insert(detail); break;
    case XCB_KEY_RELEASE: keysDown_.erase(detail); break;
    case XCB_BUTTON_PRESS: buttonsDown_.insert(detail); break;
    case XCB_BUTTON_RELEASE: buttonsDown_.erase(detail); break;
    default: break;
  }
  xcb_test_fake_input(connection_.xcb(), type, detail, XCB_CURRENT_TIME,
                      type == XCB_MOTION_NOTIFY ? connection_.root() : xcb_window_t{XCB_WINDOW_NONE}, x, y, 0);
}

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

std::vector<uint8_t> X11Events::scrollButtonsLocked(const X11Event& event) {
  std::vector<uint8_t> buttons;
  for (int wheel = 0; wheel < 2; ++wheel) {
    int64_t clicks = event.wheels[wheel];
    if (event.units == platform::kScrollUnitPixel) {
      int& remainder = pixelRemainder_[wheel];
      if ((remainder < 0) != (event.wheels[wheel] < 0)) remainder = 0;  // a turn starts afresh
      const int64_t total = static_cast<int64_t>(remainder) + event.wheels[wheel];
      clicks = total / kPixelsPerLine;
      remainder = static_cast<int>(total - clicks * kPixelsPerLine);
    }
    // Positive deltas scroll up (wheel 1) and left (wheel 2).
    const uint8_t button = wheel == 0 ? (clicks > 0 ? 4 : 5) : (clicks > 0 ? 6 : 7);
    const int64_t count = std::min<int64_t>(std::llabs(clicks), 1000);
    for (int64_t i = 0; i < count; ++i) buttons.push_back(button);
  }
  return buttons;
}

void X11Events::postMouseHid(const X11Event& event) {
  MutexLock lock(mutex_);
  if (finished_) return;
  const int16_t x = coordinate(event.location.x);
  const int16_t y = coordinate(event.location.y);
  xtest(XCB_MOTION_NOTIFY, 0, x, y);
  const MouseAction action = actionOf(event.type);
  const uint8_t button = xButton(event.button);
  if (action == MouseAction::press) {
    const uint16_t wanted = mapLocked().maskForFlags(event.flags);
    pressWithModifiersLocked(wanted, typingStateLocked(), [&] { xtest(XCB_BUTTON_PRESS, button); });
  } else if (action == MouseAction::release) {
    xtest(XCB_BUTTON_RELEASE, button);
  }
  xcb_flush(connection_.xcb());
}

void X11Events::postScrollHid(const X11Event& event) {
  MutexLock lock(mutex_);
  if (finished_) return;
  for (uint8_t button : scrollButtonsLocked(event)) {
    xtest(XCB_BUTTON_PRESS, button);
    xtest(XCB_BUTTON_RELEASE, button);
  }
  xcb_flush(connection_.xcb());
}

// Mouse and scroll events sent to one process's window. The window sees what a real pointer
// would have caused: a crossing into it, a motion to the point, then the event; while a
// button is held, everything goes to the window that took the press.
void X11Events::postPointerToPid(int32_t pid, const X11Event& event) {
  MutexLock lock(mutex_);
  if (finished_) return;
  xcb_connection_t* c = connection_.xcb();
  PointerSession& session = sessions_[pid];
  const int16_t rootX = coordinate(event.location.x);
  const int16_t rootY = coordinate(event.location.y);

  std::optional<PointTarget> target;
  if (session.buttons != 0 && session.grab != XCB_WINDOW_NONE) {
    Reply<xcb_translate_coordinates_reply_t> reply(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, connection_.root(), session.grab, rootX, rootY), nullptr));
    if (reply) {
      target = PointTarget{session.grab, session.grab, reply->dst_x, reply->dst_y};
    } else {
      session = PointerSession{};  // the window went away
    }
  }
  if (!target) target = windows_.windowAt(pid, event.location);
  if (!target) return;

  const uint16_t modifiers = mapLocked().maskForFlags(event.flags);
  const xcb_timestamp_t time = connection_.serverTime();
  auto fill = [&](auto& e, uint8_t type, uint8_t detail, uint16_t state) {
    e.response_type = type;
    e.detail = detail;
    e.time = time;
    e.root = connection_.root();
    e.event = target->window;
    e.child = XCB_WINDOW_NONE;
    e.root_x = rootX;
    e.root_y = rootY;
    e.event_x = target->x;
    e.event_y = target->y;
    e.state = state;
  };
  auto crossing = [&](xcb_window_t window, uint8_t type) {
    xcb_enter_notify_event_t e{};
    fill(e, type, XCB_NOTIFY_DETAIL_NONLINEAR, modifiers | session.buttons);
    e.event = window;
    e.mode = XCB_NOTIFY_MODE_NORMAL;
    e.same_screen_focus = 0x02;  // same screen
    sendTo(c, window, e);
  };
  auto motion = [&] {
    xcb_motion_notify_event_t e{};
    fill(e, XCB_MOTION_NOTIFY, XCB_MOTION_NORMAL, modifiers | session.buttons);
    e.same_screen = 1;
    sendTo(c, target->window, e);
  };
  auto button = [&](uint8_t b, bool press) {
    xcb_button_press_event_t e{};
    fill(e, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b, modifiers | session.buttons);
    e.same_screen = 1;
    sendTo(c, target->window, e);
  };

  if (target->window != session.entered) {
    if (session.entered != XCB_WINDOW_NONE) crossing(session.entered, XCB_LEAVE_NOTIFY);
    crossing(target->window, XCB_ENTER_NOTIFY);
    session.entered = target->window;
  }
  motion();
  if (event.kind == X11Event::Kind::scroll) {
    for (uint8_t b : scrollButtonsLocked(event)) {
      button(b, true);
      button(b, false);
    }
  } else {
    const uint8_t b = xButton(event.button);
    switch (actionOf(event.type)) {
      case MouseAction::press:
        button(b, true);
        session.buttons |= buttonMask(b);
        session.grab = target->window;
        break;
      case MouseAction::release:
        button(b, false);
        session.buttons &= static_cast<uint16_t>(~buttonMask(b));
        if (session.buttons == 0) session.grab = XCB_WINDOW_NONE;
        break;
      case MouseAction::move:
        break;
    }
  }
  xcb_flush(c);
}

std::unique_ptr<X11EventsFacility> makeX11Events(const std::string& displayName) {
  return std::make_unique<X11Events>(displayName);
}

}  // namespace deskhand::x11
