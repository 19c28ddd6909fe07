/*
 * Works out which window a posted event should go to and writes that into the event. Resolving
 * comes first: the named window is checked against the process and kept as the fallback, and the
 * process's on-screen windows are collected beside it. Addressing then picks a window for the
 * event's point and stamps its number and the window-relative point. The target is a snapshot, so
 * addressing several events with it makes no further window-list queries.
 */
#include "deskhand/input/event_targeting.h"

#include <cmath>

#include "deskhand/core/params.h"

namespace deskhand {

namespace {

using platform::Point;
using platform::Rect;

// The platform's rectangle test: on the standardised rectangle, min edges in, max edges out.
bool rectContains(const Rect& r, Point p) {
  // Width and height may be negative, so the edges are sorted first: origin 10 with width -4 spans
  // 6 to 10.
  double x0 = std::min(r.origin.x, r.origin.x + r.size.width);
  double x1 = std::max(r.origin.x, r.origin.x + r.size.width);
  double y0 = std::min(r.origin.y, r.origin.y + r.size.height);
  double y1 = std::max(r.origin.y, r.origin.y + r.size.height);
  // With the far edges excluded, a point on the border shared by two adjoining windows belongs to
  // just one of them.
  return p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1;
}

// A numeric field as an integer of type Int; nullopt when missing, not a number or out of range.
template <class Int>
std::optional<Int> integerField(const std::optional<platform::WindowField>& field) {
  std::optional<double> value = platform::windowFieldNumber(field);
  if (!value) return std::nullopt;
  return truncatedInteger<Int>(*value);
}

}  // namespace

EventWindow EventTarget::window(Point at) const {
  // The first hit wins, so the result depends on the list keeping its front-to-back order.
  for (const Window& candidate : sameProcess) {
    if (rectContains(candidate.frame, at)) return EventWindow{candidate.id, candidate.frame.origin};
  }
  return attached;
}

std::optional<Rect> frameOf(const platform::WindowRecord& record) { return platform::windowFieldRect(record.bounds); }

std::optional<EventTarget> eventWindow(InputContext& input, const JsonObject& params, int32_t pid) {
  // An unusable window number (not finite, out of range) names no window.
  uint32_t windowId = integerParam<uint32_t>(params, "windowId").value_or(0);
  // Without both lookups the event could not be stamped later, so no query is spent on it.
  if (windowId == 0 || !input.lookups.setEventWindowLocation || !input.lookups.eventWindowNumberField) return std::nullopt;

  platform::WindowList& windowList = input.platform.windowList;
  auto named = windowList.copyWindowInfo(platform::kWindowListOptionIncludingWindow, windowId);
  const platform::WindowRecord* record = nullptr;
  if (named) {
    for (const platform::WindowRecord& candidate : *named) {
      // An unreadable number gives nullopt, which never equals a window number, so such records
      // are passed over.
      if (integerField<uint32_t>(candidate.number) == windowId) {
        // Points into the list held by "named", which has to stay alive until the owner and bounds
        // have been read.
        record = &candidate;
        break;
      }
    }
  }
  if (!record) return std::nullopt;
  if (integerField<int32_t>(record->ownerPid) != pid) return std::nullopt;
  std::optional<Rect> bounds = frameOf(*record);
  if (!bounds) return std::nullopt;

  EventTarget target;
  target.attached = EventWindow{windowId, bounds->origin};
  auto onScreen = windowList.copyWindowInfo(
      platform::kWindowListOptionOnScreenOnly | platform::kWindowListExcludeDesktopElements, 0);
  // If this second query fails the target is still usable: events then go to the attached window
  // whatever their point.
  if (onScreen) {
    for (const platform::WindowRecord& candidate : *onScreen) {
      if (integerField<int32_t>(candidate.ownerPid) != pid) continue;
      if (candidate.layer) {
        std::optional<double> layer = platform::windowFieldNumber(candidate.layer);
        // Only a readable negative layer drops the window; one with a missing or unreadable layer
        // stays.
        if (layer && *layer < 0) continue;
      }
      std::optional<uint32_t> number = integerField<uint32_t>(candidate.number);
      if (!number) continue;
      std::optional<Rect> frame = frameOf(candidate);
      // Sizes are taken as absolute values because they may be negative. The negated comparisons
      // drop NaN sizes too, along with windows at most 1 point wide or high.
      if (!frame || !(std::fabs(frame->size.width) > 1) || !(std::fabs(frame->size.height) > 1)) continue;
      target.sameProcess.push_back(EventTarget::Window{*number, *frame});
    }
  }
  return target;
}

void addressEvent(InputContext& input, platform::Event& event, const std::optional<EventTarget>& target,
                  Point point) {
  if (!target || !input.lookups.setEventWindowLocation || !input.lookups.eventWindowNumberField) return;
  EventWindow window = target->window(point);
  platform::Events& events = input.platform.events;
  events.setIntegerValueField(event, static_cast<uint32_t>(*input.lookups.eventWindowNumberField), window.id);
  // The location is relative to the window's origin: a point at (130, 80) in a window at (100, 50)
  // becomes (30, 30).
  events.setWindowLocation(*input.lookups.setEventWindowLocation, event,
                           Point{point.x - window.origin.x, point.y - window.origin.y});
}

}  // namespace deskhand
