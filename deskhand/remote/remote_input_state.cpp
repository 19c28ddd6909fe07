#include "deskhand/remote/remote_input_state.h"

#include <mutex>
#include <optional>
#include <string>

#include <unicode/utf16.h>

#include "deskhand/core/params.h"
#include "deskhand/core/service.h"
#include "deskhand/core/service_error.h"
#include "deskhand/core/unicode_text.h"
#include "deskhand/platform/events.h"

namespace deskhand {

namespace {

constexpr double kWatchdogSilenceSeconds = 10.0;
constexpr size_t kMaxTextUnits = 4096;        // UTF-16 code units
constexpr double kSameSpotDistanceSquared = 16;  // 4 points

// The platform events of one request button.
struct ButtonEvents {
  uint32_t press;
  uint32_t release;
  uint32_t drag;
  uint32_t platformButton;
};

// Request buttons 0 (left), 1 (middle), 2 (right).
constexpr ButtonEvents kButtons[] = {
    {platform::kEventLeftMouseDown, platform::kEventLeftMouseUp, platform::kEventLeftMouseDragged,
     platform::kMouseButtonLeft},
    {platform::kEventOtherMouseDown, platform::kEventOtherMouseUp, platform::kEventOtherMouseDragged,
     platform::kMouseButtonCenter},
    {platform::kEventRightMouseDown, platform::kEventRightMouseUp, platform::kEventRightMouseDragged,
     platform::kMouseButtonRight},
};

const JsonObject& postedResult() {
  static const JsonObject result{{"posted", true}};
  return result;
}

// Failures without a message of their own.
[[noreturn]] void eventCreationFailed() { throw ServiceError(kComputerUseDomain, 41); }
[[noreturn]] void invalidRemoteInput() { throw ServiceError(kComputerUseDomain, 42); }

double wallClockSeconds(Service& service) { return service.platform().system.nowMilliseconds() / 1000.0; }

void postKey(Service& service, const JsonObject& params) {
  platform::Events& events = service.platform().events;
  std::optional<uint16_t> code = integerParam<uint16_t>(params, "keyCode");
  if (!code) invalidRemoteInput();
  bool down = boolParam(params, "down").value_or(false);
  if (down) {
    service.remoteKeys.insert(*code);
  } else {
    service.remoteKeys.erase(*code);
  }
  std::unique_ptr<platform::Event> event = events.createKeyboardEvent(*code, down);
  if (!event) eventCreationFailed();
  events.setFlags(*event, remoteModifierFlags(service.remoteKeys));
  events.postToHidTap(*event);
}

void postText(Service& service, const JsonObject& params) {
  platform::Events& events = service.platform().events;
  std::u16string text = toUtf16(stringParam(params, "text").value_or(""));
  if (text.size() > kMaxTextUnits) invalidRemoteInput();
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    UChar32 scalar = 0;
    U16_NEXT(text.data(), i, text.size(), scalar);
    (void)scalar;
    std::u16string units = text.substr(start, i - start);
    std::unique_ptr<platform::Event> down = events.createKeyboardEvent(0, true);
    std::unique_ptr<platform::Event> up = events.createKeyboardEvent(0, false);
    if (!down || !up) eventCreationFailed();
    for (platform::Event* event : {down.get(), up.get()}) {
      events.setFlags(*event, 0);
      events.keyboardSetUnicodeString(*event, units);
    }
    events.postToHidTap(*down);
    events.postToHidTap(*up);
  }
}

void postWheel(Service& service, const JsonObject& params) {
  platform::Events& events = service.platform().events;
  std::optional<int32_t> dy = integerParam<int32_t>(params, "dy");
  std::optional<int32_t> dx = integerParam<int32_t>(params, "dx");
  if (!dy || !dx) invalidRemoteInput();
  std::unique_ptr<platform::Event> event = events.createScrollWheelEvent(platform::kScrollUnitPixel, 2, *dy, *dx, 0);
  if (!event) eventCreationFailed();
  events.setFlags(*event, remoteModifierFlags(service.remoteKeys));
  events.postToHidTap(*event);
}

void postPointer(Service& service, const JsonObject& params) {
  platform::Events& events = service.platform().events;
  std::string phase = stringParam(params, "phase").value_or("");
  std::optional<int64_t> button = integerParam<int64_t>(params, "button");
  bool isDown = phase == "down";
  bool isUp = phase == "up";
  bool isMove = phase == "move";
  if (!(isDown || isUp || isMove) || !button || *button < 0 || *button > 2) invalidRemoteInput();

  // Left wins over right, right over middle.
  std::optional<int64_t> held;
  for (int64_t b : {0, 2, 1}) {
    if (service.remoteButtons.count(b)) {
      held = b;
      break;
    }
  }
  const ButtonEvents& own = kButtons[*button];
  uint32_t type = isDown ? own.press : isUp ? own.release : held ? kButtons[*held].drag : platform::kEventMouseMoved;
  uint32_t platformButton = isMove && held ? kButtons[*held].platformButton : own.platformButton;
  if (isDown) service.remoteButtons.insert(*button);

  double x = number(params, "x");
  double y = number(params, "y");
  RemoteClickSequence& clicks = service.remoteClicks;
  auto nearLastPress = [&] {
    double dx = x - clicks.x;
    double dy = y - clicks.y;
    return dx * dx + dy * dy <= kSameSpotDistanceSquared;
  };
  if (isDown) {
    double now = service.platform().system.uptimeSeconds();
    double interval = service.platform().system.doubleClickInterval();
    int64_t count = 1;
    if (clicks.button == *button && now >= clicks.time && now - clicks.time <= interval && nearLastPress()) {
      count = clicks.clickCount == 1 || clicks.clickCount == 2 ? clicks.clickCount + 1 : 1;
    }
    clicks = RemoteClickSequence{*button, x, y, now, count};
    service.remotePressedClickCounts[*button] = count;
  } else if (isMove && !nearLastPress()) {
    clicks.clickCount = 0;  // the next press starts a new sequence
  }

  std::unique_ptr<platform::Event> event = events.createMouseEvent(type, platform::Point{x, y}, platformButton);
  if (!event) eventCreationFailed();
  if (!isMove) {
    auto pressed = service.remotePressedClickCounts.find(*button);
    int64_t clickState = pressed == service.remotePressedClickCounts.end() ? 1 : pressed->second;
    events.setIntegerValueField(*event, platform::kEventFieldMouseClickState, clickState);
  }
  events.setFlags(*event, remoteModifierFlags(service.remoteKeys));
  events.postToHidTap(*event);
  if (isUp) {
    service.remoteButtons.erase(*button);
    service.remotePressedClickCounts.erase(*button);
  }
}

}  // namespace

uint64_t remoteModifierFlags(const std::set<uint16_t>& keys) {
  auto held = [&](uint16_t a, uint16_t b) { return keys.count(a) || keys.count(b); };
  uint64_t flags = 0;
  if (held(56, 60)) flags |= 0x20000;   // shift
  if (held(59, 62)) flags |= 0x40000;   // control
  if (held(58, 61)) flags |= 0x80000;   // option
  if (held(54, 55)) flags |= 0x100000;  // command
  return flags;
}

JsonValue remoteDesktopInput(Service& service, const JsonObject& params) {
  std::lock_guard<std::mutex> lock(service.remoteInputLock);
  std::string type = stringParam(params, "type").value_or("");
  if (type == "release") {
    releaseRemoteInputLocked(service);
    return postedResult();
  }
  if (type == "heartbeat") {
    service.remoteInputAt = wallClockSeconds(service);
    return postedResult();
  }
  if (!service.platform().accessibility.isProcessTrusted()) {
    throw ServiceError(40, "Remote desktop requires Accessibility permission");
  }
  service.remoteInputAt = wallClockSeconds(service);
  if (type == "key") {
    postKey(service, params);
  } else if (type == "text") {
    postText(service, params);
  } else if (type == "wheel") {
    postWheel(service, params);
  } else if (type == "pointer") {
    postPointer(service, params);
  } else {
    throw ServiceError(42, "Invalid remote desktop input");
  }
  return postedResult();
}

void releaseRemoteInputLocked(Service& service) {
  platform::Events& events = service.platform().events;
  if (!service.remoteButtons.empty() || !service.remoteKeys.empty()) {
    platform::Point pointer = platform::pointerLocation(events).value_or(platform::Point{0, 0});
    for (int64_t button : service.remoteButtons) {
      const ButtonEvents& b = kButtons[button];
      if (auto event = events.createMouseEvent(b.release, pointer, b.platformButton)) events.postToHidTap(*event);
    }
    for (uint16_t key : service.remoteKeys) {
      if (auto event = events.createKeyboardEvent(key, false)) events.postToHidTap(*event);
    }
  }
  service.remoteKeys.clear();
  service.remoteButtons.clear();
  service.remoteClicks = RemoteClickSequence{};
  service.remotePressedClickCounts.clear();
}

void remoteInputWatchdogTick(Service& service) {
  std::lock_guard<std::mutex> lock(service.remoteInputLock);
  if (wallClockSeconds(service) - service.remoteInputAt > kWatchdogSilenceSeconds) releaseRemoteInputLocked(service);
}

}  // namespace deskhand
