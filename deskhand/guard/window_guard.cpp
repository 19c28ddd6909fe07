/*
 * Decides whether the window a request was planned on is still there unchanged. The comparison
 * looks up the live record by window number, then requires the same owner and the same rounded
 * frame; the check wraps that comparison in a callable that gives no value when the request may go
 * on and the stale-window result otherwise. Anything unreadable, in the expectation or in the live
 * record, counts as a change.
 */
#include "deskhand/guard/window_guard.h"

#include <cmath>

#include "deskhand/core/params.h"

namespace deskhand {

using platform::windowFieldNumber;
using platform::windowFieldRect;

bool observedWindowMatches(platform::WindowList& windowList, const JsonObject& params) {
  const JsonObject* expected = objectParam(params, "expectedWindow");
  if (!expected) return true;

  // A window number outside the unsigned 32-bit range names no window.
  std::optional<uint32_t> windowId = integerParam<uint32_t>(*expected, "windowId");
  if (!windowId || *windowId == 0) return false;
  const double pid = number(*expected, "pid");
  // The negated form also rejects NaN, which a test for pid <= 0 would let through.
  if (!(pid > 0)) return false;

  auto list = windowList.copyWindowInfo(platform::kWindowListOptionIncludingWindow, *windowId);
  if (!list) return false;
  for (const auto& record : *list) {
    auto number = windowFieldNumber(record.number);
    // A record with another or an unreadable number is passed over; once the number matches, that
    // record alone decides.
    if (!number || truncatedInteger<uint32_t>(*number) != windowId) continue;
    auto owner = windowFieldNumber(record.ownerPid);
    // The owner is compared without truncation, so an expected pid of 300.5 does not match 300.
    if (!owner || *owner != pid) return false;
    auto bounds = windowFieldRect(record.bounds);
    if (!bounds) return false;
    // std::round rounds halves away from zero.
    return std::round(bounds->origin.x) == deskhand::number(*expected, "x") &&
        std::round(bounds->origin.y) == deskhand::number(*expected, "y") &&
        std::round(bounds->size.width) == deskhand::number(*expected, "w") &&
        std::round(bounds->size.height) == deskhand::number(*expected, "h");
  }
  return false;
}

}  // namespace deskhand

namespace deskhand {

JsonObject staleWindowResult() {
  return JsonObject{{"status", "stale-window"}, {"posted", false}, {"windowChanged", true}};
}

WindowGuardCheck windowGuardCheck(platform::WindowList& windowList) {
  // The callable holds a reference, so the window list must outlive it.
  return [&windowList](const JsonObject& params) -> std::optional<JsonValue> {
    if (observedWindowMatches(windowList, params)) return std::nullopt;
    return JsonValue(staleWindowResult());
  };
}

}  // namespace deskhand
