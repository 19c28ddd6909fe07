#pragma once

// Internal to the X11 events facility: the facility's class and the helpers its parts share.
// The parts: x11_events.cpp (set-up, endings, creating events, entry points),
// x11_events_keys.cpp (keys, spare keycodes and pings), x11_events_pointer.cpp (mouse and scroll).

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

namespace deskhand::x11::detail {

using platform::Point;
using Clock = std::chrono::steady_clock;

// A spare keycode is given back once it has been idle this long.
inline constexpr auto kSpareIdleBeforeRestore = std::chrono::milliseconds(1000);
// How long to wait for an application to answer a ping before going on.
inline constexpr auto kPingTimeout = std::chrono::milliseconds(500);
// A window that let a ping go unanswered is not pinged for this long: FeatherPad (Qt 5), while
// text is typed into it, answered none of the pings sent at its new spares within the time-out
// (idle, it answers in 5-20 ms, a remap just before included), and waiting 500 ms at every new
// spare made typing it crawl. Meanwhile a spare it may have read is reused only after
// kUnconfirmedReuseDelay; its keys still come after the mapping change in its event stream.
inline constexpr auto kUnansweredPingHold = std::chrono::seconds(30);
// Without a ping to ask, a spare used this recently is not remapped yet.
inline constexpr auto kUnconfirmedReuseDelay = std::chrono::milliseconds(250);
// Pixel scrolling becomes wheel clicks (buttons 4 to 7) at this many pixels a click.
inline constexpr int kPixelsPerLine = 10;

// The events are their records: what was set is what is posted.
using X11Event = platform::RecordedEvent;
using platform::EventRecord;

inline X11Event& x11Event(platform::Event& event) { return platform::recordedEvent(event); }
inline const X11Event& x11Event(const platform::Event& event) { return platform::recordedEvent(event); }

// UTF-16 code units as scalar values; an unpaired surrogate becomes U+FFFD.
inline std::u32string scalarsOf(const std::u16string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) out.push_back(nextScalarOfUtf16(text, i));
  return out;
}

// The X button of a platform mouse button: left 1, right 3, centre 2, then 8, 9, ...
inline uint8_t xButton(uint32_t button) {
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

inline uint16_t buttonMask(uint8_t button) {
  return button >= 1 && button <= 5 ? static_cast<uint16_t>(XCB_BUTTON_MASK_1 << (button - 1)) : 0;
}

using platform::MouseAction;

inline int16_t coordinate(double v) { return static_cast<int16_t>(std::clamp(std::floor(v), -32768.0, 32767.0)); }

// Sends one 32-byte event to the client that created the window (event mask 0).
template <class E>
inline void sendTo(xcb_connection_t* c, xcb_window_t window, const E& event) {
  static_assert(sizeof(E) == 32);
  xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
}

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

}  // namespace deskhand::x11::detail
