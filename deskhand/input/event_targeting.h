#pragma once

// Addressing mouse and scroll events to one window of their target process, so that a
// covered or background window receives them. The window named by the request is the
// fallback; a visible window of the same process under the event's point (a sheet, a pop-up
// menu) takes precedence.

#include <cstdint>
#include <optional>
#include <vector>

#include "deskhand/core/json.h"
#include "deskhand/input/input_methods.h"
#include "deskhand/platform/events.h"
#include "deskhand/platform/geometry.h"
#include "deskhand/platform/window_list.h"

namespace deskhand {

struct EventWindow {
  uint32_t id = 0;
  platform::Point origin;  // top-left of the window's bounds, global screen points
};

struct EventTarget {
  struct Window {
    uint32_t id = 0;
    platform::Rect frame;
  };

  EventWindow attached;             // the window named by "windowId"
  std::vector<Window> sameProcess;  // on-screen windows of the target, front to back

  // The frontmost same-process window containing the point (left and top edges inside,
  // right and bottom edges outside); the attached window when none does.
  EventWindow window(platform::Point at) const;
};

// The window-list record's bounds as a rectangle; nullopt when missing or not a rectangle.
std::optional<platform::Rect> frameOf(const platform::WindowRecord& record);

// Resolves "windowId" of the params to a target of process pid. None when no window is named,
// the window-location function or the window-number field is unavailable, the window is gone,
// belongs to another process or has no readable bounds. At most two window-list queries.
std::optional<EventTarget> eventWindow(InputContext& input, const JsonObject& params, int32_t pid);

// Stamps the event with the window under point and the point relative to that window. Does
// nothing without a target or without the window-location function or field.
void addressEvent(InputContext& input, platform::Event& event, const std::optional<EventTarget>& target,
                  platform::Point point);

}  // namespace deskhand
