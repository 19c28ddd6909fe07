#include "deskhand/platform/gnome/gnome_input.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/base/utf8.h"
#include "deskhand/platform/gnome/gnome_input_keymap.h"

namespace deskhand::gnome {

namespace {

using platform::Point;

// evdev button codes.
constexpr int32_t kButtonLeft = 0x110;
constexpr int32_t kButtonRight = 0x111;
constexpr int32_t kButtonMiddle = 0x112;
// Axis of NotifyPointerAxisDiscrete.
constexpr uint32_t kAxisVertical = 0;
constexpr uint32_t kAxisHorizontal = 1;
// Key calls sent ahead of the compositor's answers. The compositor chooses the modifiers of a
// keysym's level from the keyboard's state as it is when the call is handled, which lags
// behind a long run of calls: 256 ahead typed characters at wrong levels (control held, the
// third level), 16 typed 1,000 characters right at about 1,000 a second.
constexpr size_t kKeysAhead = 16;
// And they leave no faster than this apart: at 3,500 characters a second 16 ahead went wrong
// the same way, at about 1,000 they did not.
constexpr std::chrono::microseconds kKeyCallSpacing{350};
// A few frames of the compositor at 60 Hz (35 ms lost clicks on a loaded machine).
constexpr std::chrono::milliseconds kRepickPause{80};
// A wheel step in pixels, for pixel scrolling.
constexpr double kPixelsPerStep = 10;

class GnomeEvent final : public platform::Event {
 public:
  enum class Kind { keyboard, mouse, scroll, plain };
  Kind kind = Kind::plain;
  uint32_t type = platform::kEventNull;
  Point location;
  bool hasLocation = false;
  uint32_t button = 0;
  uint64_t flags = 0;
  uint16_t keyCode = 0;
  bool keyDown = false;
  platform::ScrollUnit units = platform::kScrollUnitLine;
  int32_t wheels[3] = {0, 0, 0};
  bool hasText = false;
  std::u32string text;
};

GnomeEvent& gnomeEvent(platform::Event& event) { return static_cast<GnomeEvent&>(event); }
const GnomeEvent& gnomeEvent(const platform::Event& event) { return static_cast<const GnomeEvent&>(event); }

int32_t evdevButton(uint32_t button) {
  switch (button) {
    case platform::kMouseButtonLeft:
      return kButtonLeft;
    case platform::kMouseButtonRight:
      return kButtonRight;
    case platform::kMouseButtonCenter:
      return kButtonMiddle;
    default:
      return kButtonMiddle + static_cast<int32_t>(std::min<uint32_t>(button, 12)) - 2;  // side, extra, ...
  }
}

using platform::MouseAction;

SessionCall keysymCall(Keysym keysym, bool down) {
  return {"NotifyKeyboardKeysym", [keysym, down](sd_bus_message* m) {
            return sd_bus_message_append(m, "ub", keysym, static_cast<int>(down));
          }};
}

SessionCall buttonCall(int32_t button, bool down) {
  return {"NotifyPointerButton", [button, down](sd_bus_message* m) {
            return sd_bus_message_append(m, "ib", button, static_cast<int>(down));
          }};
}

}  // namespace

class GnomeEvents final : public GnomeEventsFacility {
 public:
  GnomeEvents(MutterSession& session, FrontPid frontPid) : session_(session), frontPid_(std::move(frontPid)) {}

  void finish() override EXCLUDES(mutex_);
  uint64_t failedCalls() const override { return failed_.load(); }

  std::unique_ptr<platform::Event> createKeyboardEvent(uint16_t keyCode, bool keyDown) override {
    auto event = std::make_unique<GnomeEvent>();
    event->kind = GnomeEvent::Kind::keyboard;
    event->type = keyDown ? platform::kEventKeyDown : platform::kEventKeyUp;
    event->keyCode = keyCode;
    event->keyDown = keyDown;
    return event;
  }
  std::unique_ptr<platform::Event> createMouseEvent(uint32_t type, Point point, uint32_t button) override {
    if (!platform::isMouseEventType(type)) return nullptr;
    auto event = std::make_unique<GnomeEvent>();
    event->kind = GnomeEvent::Kind::mouse;
    event->type = type;
    event->location = point;
    event->hasLocation = true;
    event->button = button;
    return event;
  }
  std::unique_ptr<platform::Event> createScrollWheelEvent(platform::ScrollUnit units, uint32_t wheelCount,
                                                          int32_t wheel1, int32_t wheel2, int32_t wheel3) override {
    if (wheelCount < 1 || wheelCount > 3) return nullptr;
    auto event = std::make_unique<GnomeEvent>();
    event->kind = GnomeEvent::Kind::scroll;
    event->type = platform::kEventScrollWheel;
    if (std::optional<Point> at = lastPointer()) event->location = *at;
    event->units = units;
    event->wheels[0] = wheel1;
    event->wheels[1] = wheelCount >= 2 ? wheel2 : 0;
    event->wheels[2] = wheelCount >= 3 ? wheel3 : 0;
    return event;
  }
  std::unique_ptr<platform::Event> createEvent() override {
    std::optional<Point> at = lastPointer();
    if (!at) return nullptr;
    auto event = std::make_unique<GnomeEvent>();
    event->location = *at;
    return event;
  }

  Point location(const platform::Event& event) override { return gnomeEvent(event).location; }
  void setLocation(platform::Event& event, Point point) override {
    gnomeEvent(event).location = point;
    gnomeEvent(event).hasLocation = true;
  }
  void setFlags(platform::Event& event, uint64_t flags) override { gnomeEvent(event).flags = flags; }
  void setIntegerValueField(platform::Event&, uint32_t, int64_t) override {}
  void keyboardSetUnicodeString(platform::Event& event, const std::u16string& text) override {
    GnomeEvent& e = gnomeEvent(event);
    if (e.kind != GnomeEvent::Kind::keyboard) return;
    e.hasText = true;
    e.text.clear();
    for (size_t i = 0; i < text.size();) e.text.push_back(nextScalarOfUtf16(text, i));
  }
  void setWindowLocation(const platform::PrivateSymbol&, platform::Event&, Point) override {}

  void postToPid(int32_t pid, const platform::Event& event) override EXCLUDES(mutex_);
  void postToHidTap(const platform::Event& event) override EXCLUDES(mutex_) { post(gnomeEvent(event)); }

 private:
  std::optional<Point> lastPointer() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return pointer_;
  }
  void post(const GnomeEvent& event) EXCLUDES(mutex_);
  void keyboardCallsLocked(const GnomeEvent& event, std::vector<SessionCall>& calls) REQUIRES(mutex_);
  void pointerCallsLocked(const GnomeEvent& event, std::vector<SessionCall>& calls) REQUIRES(mutex_);
  void scrollCallsLocked(const GnomeEvent& event, std::vector<SessionCall>& calls) REQUIRES(mutex_);
  void motionCallLocked(Point point, std::vector<SessionCall>& calls) REQUIRES(mutex_);
  // A left-hand modifier keysym, or its right-hand twin (the next keysym), is held down.
  bool modifierHeldLocked(Keysym modifier) REQUIRES(mutex_) {
    return keysDown_.count(modifier) > 0 || keysDown_.count(modifier + 1) > 0;
  }
  // A key press or release, remembered while the key is down.
  void keyLocked(Keysym keysym, bool down, std::vector<SessionCall>& calls) REQUIRES(mutex_);

  MutterSession& session_;
  FrontPid frontPid_;
  std::atomic<uint64_t> failed_{0};

  Mutex mutex_;  // posts, what is held, the pointer
  bool finished_ GUARDED_BY(mutex_) = false;
  std::optional<Point> pointer_ GUARDED_BY(mutex_);
  std::map<Keysym, int> keysDown_ GUARDED_BY(mutex_);   // keysym -> presses not yet released
  std::map<uint16_t, Keysym> pressedKeys_ GUARDED_BY(mutex_);  // virtual key code -> its keysym
  std::vector<Keysym> pressedText_ GUARDED_BY(mutex_);  // the last tap of a text pressed, not yet released
  std::map<int32_t, int> buttonsDown_ GUARDED_BY(mutex_);
  int32_t holder_ GUARDED_BY(mutex_) = 0;  // the process whose posts hold keys or buttons
  double pixelRemainder_[2] GUARDED_BY(mutex_) = {0, 0};
  std::chrono::steady_clock::time_point nextKeyCall_ GUARDED_BY(mutex_){};  // the earliest the next key call leaves
};

void GnomeEvents::keyLocked(Keysym keysym, bool down, std::vector<SessionCall>& calls) {
  if (down) {
    ++keysDown_[keysym];
  } else {
    auto it = keysDown_.find(keysym);
    if (it != keysDown_.end() && --it->second <= 0) keysDown_.erase(it);
  }
  calls.push_back(keysymCall(keysym, down));
}

void GnomeEvents::keyboardCallsLocked(const GnomeEvent& event, std::vector<SessionCall>& calls) {
  if (event.hasText) {
    // A press types every character; the last key of the last one stays down until the
    // release of the same text.
    if (!event.keyDown) {
      for (Keysym keysym : pressedText_) keyLocked(keysym, false, calls);
      pressedText_.clear();
      return;
    }
    for (size_t i = 0; i < event.text.size(); ++i) {
      std::vector<Keystrokes> strokes = keystrokesForCharacter(event.text[i]);
      for (size_t s = 0; s < strokes.size(); ++s) {
        const Keystrokes& k = strokes[s];
        for (Keysym held : k.held) keyLocked(held, true, calls);
        for (size_t t = 0; t < k.taps.size(); ++t) {
          keyLocked(k.taps[t], true, calls);
          const bool lastOfAll = i + 1 == event.text.size() && s + 1 == strokes.size() && t + 1 == k.taps.size();
          if (lastOfAll && k.held.empty()) {
            pressedText_.push_back(k.taps[t]);
          } else {
            keyLocked(k.taps[t], false, calls);
          }
        }
        for (auto it = k.held.rbegin(); it != k.held.rend(); ++it) keyLocked(*it, false, calls);
      }
    }
    return;
  }
  if (!event.keyDown) {
    auto it = pressedKeys_.find(event.keyCode);
    Keysym keysym = it != pressedKeys_.end() ? it->second : keysymForKeyCode(event.keyCode);
    if (it != pressedKeys_.end()) pressedKeys_.erase(it);
    if (keysym != kNoSymbol) keyLocked(keysym, false, calls);
    return;
  }
  const Keysym keysym = keysymForKeyCode(event.keyCode);
  if (keysym == kNoSymbol) return;
  // The flags' modifiers that are not held already are pressed around the key.
  std::vector<Keysym> around;
  if (!isModifierKeyCode(event.keyCode)) {
    for (Keysym modifier : modifierKeysymsForFlags(event.flags)) {
      if (!modifierHeldLocked(modifier)) around.push_back(modifier);
    }
  }
  for (Keysym modifier : around) keyLocked(modifier, true, calls);
  keyLocked(keysym, true, calls);
  pressedKeys_[event.keyCode] = keysym;
  for (auto it = around.rbegin(); it != around.rend(); ++it) keyLocked(*it, false, calls);
}

void GnomeEvents::motionCallLocked(Point point, std::vector<SessionCall>& calls) {
  const double x = std::isfinite(point.x) ? point.x : 0;
  const double y = std::isfinite(point.y) ? point.y : 0;
  pointer_ = Point{x, y};
  std::string stream = session_.monitorStream();
  calls.push_back({"NotifyPointerMotionAbsolute", [stream, x, y](sd_bus_message* m) {
                     return sd_bus_message_append(m, "sdd", stream.c_str(), x, y);
                   }});
}

void GnomeEvents::pointerCallsLocked(const GnomeEvent& event, std::vector<SessionCall>& calls) {
  const MouseAction action = platform::mouseActionOf(event.type);
  const bool moved = !pointer_ || pointer_->x != event.location.x || pointer_->y != event.location.y;
  if (!pointer_) {
    // The first motion of the session's pointer device only places it: the surface under it
    // sees neither an entry nor the motion (a first click was lost). A step beside the point
    // comes first.
    motionCallLocked(Point{event.location.x + 1, event.location.y + 1}, calls);
    session_.send(std::move(calls));
    failed_ = session_.settle(0);
    calls.clear();
    std::this_thread::sleep_for(kRepickPause);
  }
  motionCallLocked(event.location, calls);
  if (action == MouseAction::move) return;
  if (moved) {
    // The compositor finds the surface under the pointer again only when it draws its next
    // frame: a button sent with the move went to the surface that was under the pointer
    // before (clicks on a new window were lost). The move goes first, a frame ahead.
    session_.send(std::move(calls));
    failed_ = session_.settle(0);
    calls.clear();
    std::this_thread::sleep_for(kRepickPause);
  }
  const int32_t button = evdevButton(event.button);
  if (action == MouseAction::release) {
    auto it = buttonsDown_.find(button);
    if (it != buttonsDown_.end() && --it->second <= 0) buttonsDown_.erase(it);
    calls.push_back(buttonCall(button, false));
    return;
  }
  std::vector<Keysym> around;
  for (Keysym modifier : modifierKeysymsForFlags(event.flags)) {
    if (!modifierHeldLocked(modifier)) around.push_back(modifier);
  }
  for (Keysym modifier : around) keyLocked(modifier, true, calls);
  ++buttonsDown_[button];
  calls.push_back(buttonCall(button, true));
  for (auto it = around.rbegin(); it != around.rend(); ++it) keyLocked(*it, false, calls);
}

void GnomeEvents::scrollCallsLocked(const GnomeEvent& event, std::vector<SessionCall>& calls) {
  if (event.hasLocation) motionCallLocked(event.location, calls);
  // Positive deltas scroll up (wheel 1) and left (wheel 2); the compositor's axes grow down
  // and right.
  for (int wheel = 0; wheel < 2; ++wheel) {
    const uint32_t axis = wheel == 0 ? kAxisVertical : kAxisHorizontal;
    if (event.units == platform::kScrollUnitLine) {
      const int32_t steps = static_cast<int32_t>(-std::clamp<int64_t>(event.wheels[wheel], -1000, 1000));
      if (steps == 0) continue;
      calls.push_back({"NotifyPointerAxisDiscrete",
                       [axis, steps](sd_bus_message* m) { return sd_bus_message_append(m, "ui", axis, steps); }});
    } else {
      double& remainder = pixelRemainder_[wheel];
      if ((remainder < 0) != (event.wheels[wheel] < 0)) remainder = 0;
      const double total = remainder + event.wheels[wheel];
      const double steps = std::trunc(total / kPixelsPerStep);
      remainder = total - steps * kPixelsPerStep;
      const int32_t discrete = static_cast<int32_t>(-std::clamp(steps, -1000.0, 1000.0));
      if (discrete == 0) continue;
      calls.push_back({"NotifyPointerAxisDiscrete", [axis, discrete](sd_bus_message* m) {
                         return sd_bus_message_append(m, "ui", axis, discrete);
                       }});
    }
  }
}

void GnomeEvents::post(const GnomeEvent& event) {
  MutexLock lock(mutex_);
  if (finished_) return;
  std::vector<SessionCall> calls;
  switch (event.kind) {
    case GnomeEvent::Kind::keyboard:
      keyboardCallsLocked(event, calls);
      break;
    case GnomeEvent::Kind::mouse:
      pointerCallsLocked(event, calls);
      break;
    case GnomeEvent::Kind::scroll:
      scrollCallsLocked(event, calls);
      break;
    case GnomeEvent::Kind::plain:
      break;
  }
  if (calls.empty()) return;
  // Sent with the lock held: posts reach the compositor in the order they were made. Keys
  // leave without waiting for the compositor's answers, a bounded number ahead (it answers a
  // call only at its next main-loop turn); a click, a scroll or a move waits for all of them.
  const bool keys = event.kind == GnomeEvent::Kind::keyboard;
  const size_t count = calls.size();
  if (keys && nextKeyCall_ > std::chrono::steady_clock::now()) std::this_thread::sleep_until(nextKeyCall_);
  session_.send(std::move(calls));
  failed_ = session_.settle(keys ? kKeysAhead : 0);
  if (keys) nextKeyCall_ = std::chrono::steady_clock::now() + kKeyCallSpacing * count;
}

void GnomeEvents::postToPid(int32_t pid, const platform::Event& event) {
  {
    MutexLock lock(mutex_);
    const bool holding = !keysDown_.empty() || !buttonsDown_.empty();
    if (!(holding && holder_ == pid)) {
      std::optional<int32_t> front = frontPid_ ? frontPid_() : std::nullopt;
      if (!front || *front != pid) {
        throw BackgroundInputRefused(
            "Input to a process that is not in front is not possible on this desktop (GNOME on Wayland gives "
            "input only to the window in front)");
      }
    }
    holder_ = pid;
  }
  post(gnomeEvent(event));
}

void GnomeEvents::finish() {
  MutexLock lock(mutex_);
  if (finished_) return;
  finished_ = true;
  std::vector<SessionCall> calls;
  for (const auto& [button, count] : buttonsDown_) calls.push_back(buttonCall(button, false));
  for (const auto& [keysym, count] : keysDown_) calls.push_back(keysymCall(keysym, false));
  buttonsDown_.clear();
  keysDown_.clear();
  pressedKeys_.clear();
  pressedText_.clear();
  if (session_.open()) {
    session_.send(std::move(calls));
    failed_ = session_.settle(0);
  }
}

std::unique_ptr<GnomeEventsFacility> makeGnomeEvents(MutterSession& session, FrontPid frontPid) {
  return std::make_unique<GnomeEvents>(session, std::move(frontPid));
}

}  // namespace deskhand::gnome
