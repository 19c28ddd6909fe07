// "postKey", "postScroll" and "postMouse": synthetic input posted straight to one process,
// paced by fixed pauses that give the target time to handle each event. A pause holds no
// thread: the method goes on after a timer, on a worker.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "deskhand/core/async_method.h"
#include "deskhand/core/params.h"
#include "deskhand/core/service_error.h"
#include "deskhand/input/event_targeting.h"
#include "deskhand/input/synthetic_input.h"
#include "deskhand/input/interaction_snapshot.h"
#include "deskhand/guard/window_guard.h"
#include "deskhand/input/input_errors.h"

namespace deskhand {

namespace {

using platform::Point;
using std::chrono::milliseconds;

// Pauses after each event.
constexpr milliseconds kKeyPause{20};
constexpr milliseconds kScrollPause{20};
constexpr milliseconds kPointerMovePause{60};
constexpr milliseconds kMoveEndPause{20};
constexpr milliseconds kButtonDownPause{30};
constexpr milliseconds kDragStepPause{12};
constexpr milliseconds kButtonUpPause{20};
constexpr int kDragSteps = 8;

struct ClickKind {
  uint32_t button;
  uint32_t downType;
  uint32_t upType;
};

ClickKind clickKind(const std::string& kind) {
  if (kind == "right_click") return {platform::kMouseButtonRight, platform::kEventRightMouseDown, platform::kEventRightMouseUp};
  if (kind == "middle_click") return {platform::kMouseButtonCenter, platform::kEventOtherMouseDown, platform::kEventOtherMouseUp};
  return {platform::kMouseButtonLeft, platform::kEventLeftMouseDown, platform::kEventLeftMouseUp};
}

// "clickCount" clamped to 1..3; values beyond the integer range clamp the same way.
int64_t clickCountParam(const JsonObject& params) {
  double value = number(params, "clickCount");
  if (std::optional<int64_t> count = truncatedInteger<int64_t>(value)) return std::clamp<int64_t>(*count, 1, 3);
  return value > 0 ? 3 : 1;
}

template <class Int>
Int requireInteger(const JsonObject& params, std::string_view key, const ErrorCode& code) {
  std::optional<Int> value = integerParam<Int>(params, key);
  if (!value) throw ServiceError(code);
  return *value;
}

}  // namespace

AsyncMethod postKey(InputContext& input, JsonObject params, Reply reply) {
  auto pid = requireInteger<int32_t>(params, "pid", kInvalidKeyboardEvent);
  auto keyCode = requireInteger<uint16_t>(params, "keyCode", kInvalidKeyboardEvent);
  auto flags = requireInteger<uint64_t>(params, "flags", kInvalidKeyboardEvent);
  if (pid < 1) throw ServiceError(kInvalidKeyboardEvent);

  platform::Events& events = input.platform.events;
  std::unique_ptr<platform::Event> down = events.createKeyboardEvent(keyCode, true);
  std::unique_ptr<platform::Event> up = events.createKeyboardEvent(keyCode, false);
  if (!down || !up) throw ServiceError(kInvalidKeyboardEvent);

  JsonObject before = interactionSnapshot(input.platform);
  events.setFlags(*down, flags);
  events.setFlags(*up, flags);
  events.postToPid(pid, *down);
  co_await pauseFor(reply, kKeyPause);
  events.postToPid(pid, *up);
  co_await pauseFor(reply, kKeyPause);
  co_return inputReceipt(input.platform, pid, before);
}

AsyncMethod postScroll(InputContext& input, JsonObject params, Reply reply) {
  auto pid = requireInteger<int32_t>(params, "pid", kInvalidScrollEvent);
  Point point{number(params, "x"), number(params, "y")};
  auto dy = requireInteger<int32_t>(params, "dy", kInvalidScrollEvent);
  auto dx = requireInteger<int32_t>(params, "dx", kInvalidScrollEvent);
  if (pid < 1) throw ServiceError(kInvalidScrollEvent);

  platform::Events& events = input.platform.events;
  std::unique_ptr<platform::Event> scroll = events.createScrollWheelEvent(platform::kScrollUnitLine, 2, dy, dx, 0);
  if (!scroll) throw ServiceError(kInvalidScrollEvent);

  JsonObject before = interactionSnapshot(input.platform);
  std::optional<EventTarget> target = eventWindow(input, params, pid);
  events.setLocation(*scroll, point);
  addressEvent(input, *scroll, target, point);
  events.postToPid(pid, *scroll);
  co_await pauseFor(reply, kScrollPause);

  JsonObject receipt = inputReceipt(input.platform, pid, before);
  receipt["windowAddressed"] = target.has_value();
  co_return receipt;
}

AsyncMethod postMouse(InputContext& input, JsonObject params, Reply reply) {
  std::optional<int32_t> pid = integerParam<int32_t>(params, "pid");
  const std::string kind = stringParam(params, "kind").value_or("click");
  const Point from{number(params, "x"), number(params, "y")};
  const Point to{number(params, "toX"), number(params, "toY")};
  const int64_t clickCount = clickCountParam(params);
  if (!pid || *pid < 1) throw ServiceError(kMouseEventNeedsPid);

  platform::Events& events = input.platform.events;
  JsonObject before = interactionSnapshot(input.platform);
  std::optional<EventTarget> target = eventWindow(input, params, *pid);

  // Creates, stamps and posts one mouse event (the caller pauses after it).
  auto postAt = [&](uint32_t type, Point point, uint32_t button, std::optional<int64_t> clickState) {
    std::unique_ptr<platform::Event> event = events.createMouseEvent(type, point, button);
    if (!event) throw ServiceError(kCannotCreateMouseEvent);
    if (clickState) events.setIntegerValueField(*event, platform::kEventFieldMouseClickState, *clickState);
    addressEvent(input, *event, target, point);
    events.postToPid(*pid, *event);
  };
  auto receipt = [&] {
    JsonObject result = inputReceipt(input.platform, *pid, before);
    result["windowAddressed"] = target.has_value();
    return result;
  };

  postAt(platform::kEventMouseMoved, from, platform::kMouseButtonLeft, std::nullopt);
  co_await pauseFor(reply, kPointerMovePause);
  if (kind == "move") {
    co_await pauseFor(reply, kMoveEndPause);
    co_return receipt();
  }
  // The window may have changed while the pointer moved: then nothing but the move goes out.
  if (!observedWindowMatches(input.platform.windowList, params)) co_return staleWindowResult();

  if (kind == "drag") {
    postAt(platform::kEventLeftMouseDown, from, platform::kMouseButtonLeft, std::nullopt);
    co_await pauseFor(reply, kButtonDownPause);
    for (int i = 1; i <= kDragSteps; ++i) {
      Point step{from.x + (to.x - from.x) * i / kDragSteps, from.y + (to.y - from.y) * i / kDragSteps};
      postAt(platform::kEventLeftMouseDragged, step, platform::kMouseButtonLeft, std::nullopt);
      co_await pauseFor(reply, kDragStepPause);
    }
    postAt(platform::kEventLeftMouseUp, to, platform::kMouseButtonLeft, std::nullopt);
    co_await pauseFor(reply, kButtonUpPause);
  } else {
    const ClickKind click = clickKind(kind);
    for (int64_t n = 1; n <= clickCount; ++n) {
      postAt(click.downType, from, click.button, n);
      co_await pauseFor(reply, kButtonDownPause);
      postAt(click.upType, from, click.button, n);
      co_await pauseFor(reply, kButtonUpPause);
    }
  }
  co_return receipt();
}

}  // namespace deskhand
