/*
 * Turns the world's windows into the records that a window list query returns. World fields are
 * optional raw JSON values, and the conversion keeps a missing field, a usable one and one of the
 * wrong kind apart, so odd windows reach the caller instead of being dropped. A query walks the
 * windows once, front to back, and the option bits decide which of them become records.
 */
#include "deskhand/platform/sim/sim_window_list.h"

#include <cmath>

namespace deskhand::sim {

namespace {

using platform::OtherKind;
using platform::WindowField;

// A missing value stays missing, while null, an array or an object becomes OtherKind.
std::optional<WindowField> fieldOf(const std::optional<boost::json::value>& raw) {
  if (!raw) return std::nullopt;
  switch (raw->kind()) {
    case boost::json::kind::int64: return WindowField{raw->get_int64()};
    // Unsigned values go out as doubles, which hold every integer exactly only up to 2^53.
    case boost::json::kind::uint64: return WindowField{static_cast<double>(raw->get_uint64())};
    case boost::json::kind::double_: return WindowField{raw->get_double()};
    case boost::json::kind::bool_: return WindowField{raw->get_bool()};
    case boost::json::kind::string: return WindowField{std::string(raw->get_string())};
    default: return WindowField{OtherKind{}};
  }
}

std::optional<WindowField> boundsOf(const std::optional<boost::json::value>& raw) {
  if (!raw) return std::nullopt;
  const auto* object = raw->if_object();
  if (!object) return WindowField{OtherKind{}};
  double v[4];
  const char* keys[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    auto it = object->find(keys[i]);
    // One missing or non-numeric member spoils the whole rectangle: x, y and w without h give
    // OtherKind, not a partial Rect.
    if (it == object->end() || !it->value().is_number()) return WindowField{OtherKind{}};
    v[i] = it->value().to_number<double>();
  }
  return WindowField{platform::Rect{{v[0], v[1]}, {v[2], v[3]}}};
}

// A missing flag, or one that is not a boolean, counts as off screen.
bool onScreen(const SimWindow& window) {
  return window.onScreen && window.onScreen->is_bool() && window.onScreen->get_bool();
}

}  // namespace

platform::WindowRecord windowRecordOf(const SimWindow& window) {
  platform::WindowRecord record;
  record.number = fieldOf(window.id);
  record.ownerPid = fieldOf(window.pid);
  record.ownerName = fieldOf(window.owner);
  record.name = fieldOf(window.title);
  record.layer = fieldOf(window.layer);
  record.onScreen = fieldOf(window.onScreen);
  record.bounds = boundsOf(window.bounds);
  return record;
}

std::optional<uint32_t> simWindowNumber(const SimWindow& window) {
  if (!window.id || !window.id->is_number()) return std::nullopt;
  double d = window.id->to_number<double>();
  // Written as a negation so that NaN fails too, and done before the cast, which is undefined for
  // values out of range. 42.0 gives 42, while 42.5, -1 and 4294967296 give nothing.
  if (!(d >= 0 && d <= 4294967295.0) || d != std::trunc(d)) return std::nullopt;
  return static_cast<uint32_t>(d);
}

std::optional<std::vector<platform::WindowRecord>> SimWindowList::copyWindowInfo(uint32_t options,
                                                                                 uint32_t relativeTo) {
  return desktop_.withWorld([&](World& world) {
    std::vector<platform::WindowRecord> records;
    const bool including = options & platform::kWindowListOptionIncludingWindow;
    const bool onScreenOnly = options & platform::kWindowListOptionOnScreenOnly;
    const bool above = options & platform::kWindowListOptionOnScreenAboveWindow;
    const bool below = options & platform::kWindowListOptionOnScreenBelowWindow;
    const bool excludeDesktop = options & platform::kWindowListExcludeDesktopElements;
    bool seenRelative = false;
    for (const SimWindow& window : world.windows) {
      // A window without a valid number compares unequal to every relativeTo, including 0.
      const bool isRelative = simWindowNumber(window) == relativeTo;
      // Noted before the desktop filter, so a relative window that is itself left out still
      // separates the windows above from those below.
      if (isRelative) seenRelative = true;
      if (excludeDesktop && window.desktopElement) continue;
      // The relative window is added even when it is off screen.
      if (including && isRelative) {
        records.push_back(windowRecordOf(window));
        continue;
      }
      // With windows 7, 8 and 9 from front to back and 8 as the relative one, above gives 7, below
      // gives 9 and both bits together give neither. If the relative window is not in the list,
      // above gives every on-screen window that passed the desktop filter, and below gives none.
      if (above || below) {
        // Windows strictly in front of (above) or behind (below) the relative window.
        if (isRelative || (above && seenRelative) || (below && !seenRelative)) continue;
        if (!onScreen(window)) continue;
      } else if (including) {
        // Without above or below, this option means the relative window alone, and the on-screen
        // bit is not consulted.
        continue;
      } else if (onScreenOnly && !onScreen(window)) {
        continue;
      }
      records.push_back(windowRecordOf(window));
    }
    return std::optional<std::vector<platform::WindowRecord>>(std::move(records));
  });
}

}  // namespace deskhand::sim
