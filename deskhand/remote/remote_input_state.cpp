#include "deskhand/remote/remote_input_state.h"

#include <chrono>
#include <optional>
#include <string>

#include <unicode/utf16.h>

#include "deskhand/core/params.h"
#include "deskhand/core/service_error.h"
#include "deskhand/core/unicode_text.h"
#include "deskhand/platform/events.h"
#include "deskhand/remote/remote_errors.h"

namespace deskhand {

namespace {

constexpr double kWatchdogSilenceSeconds = 10.0;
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
[[noreturn]] void eventCreationFailed() { throw ServiceError(kRemoteEventNotCreated); }
[[noreturn]] void invalidRemoteInput() { throw ServiceError(kInvalidRemoteInput); }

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

RemoteInput::RemoteInput(platform::Platform& platform, asio::io_context& mainLoop)
    : platform_(platform), remoteInputWatchdog(mainLoop) {
  scheduleWatchdog();
}

void RemoteInput::scheduleWatchdog() {
  remoteInputWatchdog.expires_after(std::chrono::milliseconds(2000));
  remoteInputWatchdog.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    remoteInputWatchdogTick();
    scheduleWatchdog();
  });
}

double RemoteInput::wallClockSeconds() { return platform_.system.nowMilliseconds() / 1000.0; }

void RemoteInput::postKey(const JsonObject& params) {
  platform::Events& events = platform_.events;
  std::optional<uint16_t> code = integerParam<uint16_t>(params, "keyCode");
  if (!code) invalidRemoteInput();
  bool down = boolParam(params, "down").value_or(false);
  if (down) {
    remoteKeys.insert(*code);
  } else {
    remoteKeys.erase(*code);
  }
  std::unique_ptr<platform::Event> event = events.createKeyboardEvent(*code, down);
  if (!event) eventCreationFailed();
  events.setFlags(*event, remoteModifierFlags(remoteKeys));
  events.postToHidTap(*event);
}

void RemoteInput::postText(const JsonObject& params) {
  platform::Events& events = platform_.events;
  std::u16string text = toUtf16(stringParam(params, "text").value_or(""));
  if (text.size() > kMaxRemoteTextUnits) invalidRemoteInput();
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

void RemoteInput::postWheel(const JsonObject& params) {
  platform::Events& events = platform_.events;
  std::optional<int32_t> dy = integerParam<int32_t>(params, "dy");
  std::optional<int32_t> dx = integerParam<int32_t>(params, "dx");
  if (!dy || !dx) invalidRemoteInput();
  std::unique_ptr<platform::Event> event = events.createScrollWheelEvent(platform::kScrollUnitPixel, 2, *dy, *dx, 0);
  if (!event) eventCreationFailed();
  events.setFlags(*event, remoteModifierFlags(remoteKeys));
  events.postToHidTap(*event);
}

void RemoteInput::postPointer(const JsonObject& params) {
  platform::Events& events = platform_.events;
  std::string phase = stringParam(params, "phase").value_or("");
  std::optional<int64_t> button = integerParam<int64_t>(params, "button");
  bool isDown = phase == "down";
  bool isUp = phase == "up";
  bool isMove = phase == "move";
  if (!(isDown || isUp || isMove) || !button || *button < 0 || *button > 2) invalidRemoteInput();

  // Left wins over right, right over middle.
  std::optional<int64_t> held;
  for (int64_t b : {0, 2, 1}) {
    if (remoteButtons.count(b)) {
      held = b;
      break;
    }
  }
  const ButtonEvents& own = kButtons[*button];
  uint32_t type = isDown ? own.press : isUp ? own.release : held ? kButtons[*held].drag : platform::kEventMouseMoved;
  uint32_t platformButton = isMove && held ? kButtons[*held].platformButton : own.platformButton;
  if (isDown) remoteButtons.insert(*button);

  double x = number(params, "x");
  double y = number(params, "y");
  RemoteClickSequence& clicks = remoteClicks;
  // The lock is held here; the sequence is handed to the check rather than captured.
  auto nearLastPress = [x, y](const RemoteClickSequence& last) {
    double dx = x - last.x;
    double dy = y - last.y;
    return dx * dx + dy * dy <= kSameSpotDistanceSquared;
  };
  if (isDown) {
    double now = platform_.system.uptimeSeconds();
    double interval = platform_.system.doubleClickInterval();
    int64_t count = 1;
    if (clicks.button == *button && now >= clicks.time && now - clicks.time <= interval && nearLastPress(clicks)) {
      count = clicks.clickCount == 1 || clicks.clickCount == 2 ? clicks.clickCount + 1 : 1;
    }
    clicks = RemoteClickSequence{*button, x, y, now, count};
    remotePressedClickCounts[*button] = count;
  } else if (isMove && !nearLastPress(clicks)) {
    clicks.clickCount = 0;  // the next press starts a new sequence
  }

  std::unique_ptr<platform::Event> event = events.createMouseEvent(type, platform::Point{x, y}, platformButton);
  if (!event) eventCreationFailed();
  if (!isMove) {
    auto pressed = remotePressedClickCounts.find(*button);
    int64_t clickState = pressed == remotePressedClickCounts.end() ? 1 : pressed->second;
    events.setIntegerValueField(*event, platform::kEventFieldMouseClickState, clickState);
  }
  events.setFlags(*event, remoteModifierFlags(remoteKeys));
  events.postToHidTap(*event);
  if (isUp) {
    remoteButtons.erase(*button);
    remotePressedClickCounts.erase(*button);
  }
}

JsonValue RemoteInput::remoteDesktopInput(const JsonObject& params) {
  MutexLock lock(remoteInputLock);
  std::string type = stringParam(params, "type").value_or("");
  if (type == "release") {
    releaseRemoteInputLocked();
    return postedResult();
  }
  if (type == "heartbeat") {
    remoteInputAt = wallClockSeconds();
    return postedResult();
  }
  if (!platform_.accessibility.isProcessTrusted()) {
    throw ServiceError(kRemoteInputNotTrusted);
  }
  remoteInputAt = wallClockSeconds();
  if (type == "key") {
    postKey(params);
  } else if (type == "text") {
    postText(params);
  } else if (type == "wheel") {
    postWheel(params);
  } else if (type == "pointer") {
    postPointer(params);
  } else {
    throw ServiceError(kInvalidRemoteInput, "Invalid remote desktop input");
  }
  return postedResult();
}

void RemoteInput::releaseRemoteInput() {
  MutexLock lock(remoteInputLock);
  releaseRemoteInputLocked();
}

void RemoteInput::releaseRemoteInputLocked() {
  platform::Events& events = platform_.events;
  if (!remoteButtons.empty() || !remoteKeys.empty()) {
    platform::Point pointer = platform::pointerLocation(events).value_or(platform::Point{0, 0});
    for (int64_t button : remoteButtons) {
      const ButtonEvents& b = kButtons[button];
      if (auto event = events.createMouseEvent(b.release, pointer, b.platformButton)) events.postToHidTap(*event);
    }
    for (uint16_t key : remoteKeys) {
      if (auto event = events.createKeyboardEvent(key, false)) events.postToHidTap(*event);
    }
  }
  remoteKeys.clear();
  remoteButtons.clear();
  remoteClicks = RemoteClickSequence{};
  remotePressedClickCounts.clear();
}

void RemoteInput::remoteInputWatchdogTick() {
  MutexLock lock(remoteInputLock);
  if (wallClockSeconds() - remoteInputAt > kWatchdogSilenceSeconds) releaseRemoteInputLocked();
}

bool RemoteInput::holdsNothing() {
  MutexLock lock(remoteInputLock);
  return remoteKeys.empty() && remoteButtons.empty() && remotePressedClickCounts.empty() && remoteClicks.button == -1;
}

}  // namespace deskhand
