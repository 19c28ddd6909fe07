/*
 * Answers window-list queries by surveying the X windows and turning those that pass the option
 * flags into records. The above and below options depend on the survey running from front to back,
 * so that meeting the relative window divides the list. A request for a single window takes a
 * shorter path that surveys only that one.
 */
#include "deskhand/platform/x11/x11_window_list.h"

#include "deskhand/platform/x11/x11_windows.h"

namespace deskhand::x11 {

namespace {

// A missing pid, title or bounds leaves its field unset; without a pid there is no owner name
// either.
platform::WindowRecord recordOf(const TopLevelWindow& w, X11Workspace& workspace) {
  platform::WindowRecord r;
  r.number = platform::WindowField{static_cast<int64_t>(w.id)};
  if (w.pid) {
    r.ownerPid = platform::WindowField{static_cast<int64_t>(*w.pid)};
    r.ownerName = platform::WindowField{workspace.ownerName(*w.pid, w.id)};
  }
  if (w.title) r.name = platform::WindowField{*w.title};
  r.layer = platform::WindowField{static_cast<int64_t>(w.layer)};
  r.onScreen = platform::WindowField{w.viewable};
  if (w.bounds) {
    r.bounds = platform::WindowField{platform::Rect{{static_cast<double>(w.bounds->x), static_cast<double>(w.bounds->y)},
                                                    {static_cast<double>(w.bounds->width),
                                                     static_cast<double>(w.bounds->height)}}};
  }
  return r;
}

}  // namespace

std::optional<std::vector<platform::WindowRecord>> X11WindowList::copyWindowInfo(uint32_t options, uint32_t relativeTo) {
  if (!x_.ok()) return std::nullopt;
  const bool including = options & platform::kWindowListOptionIncludingWindow;
  const bool onScreenOnly = options & platform::kWindowListOptionOnScreenOnly;
  const bool above = options & platform::kWindowListOptionOnScreenAboveWindow;
  const bool below = options & platform::kWindowListOptionOnScreenBelowWindow;
  const bool excludeDesktop = options & platform::kWindowListExcludeDesktopElements;

  std::vector<platform::WindowRecord> records;
  if (including && !above && !below) {
    // One window, on screen or not: read only that one.
    if (relativeTo == 0) return records;
    SurveyOptions one;
    one.only = relativeTo;
    for (const TopLevelWindow& w : surveyWindows(x_, one)) {
      if (excludeDesktop && w.desktop) continue;
      records.push_back(recordOf(w, workspace_));
    }
    return records;
  }

  bool seenRelative = false;
  for (const TopLevelWindow& w : surveyWindows(x_)) {
    const bool isRelative = relativeTo != 0 && w.id == relativeTo;
    // Noted before the desktop filter, so a relative window that is itself left out still divides
    // the list.
    if (isRelative) seenRelative = true;
    if (excludeDesktop && w.desktop) continue;
    // The relative window is added here even when it is not viewable.
    if (including && isRelative) {
      records.push_back(recordOf(w, workspace_));
      continue;
    }
    // With A, B, C from front to back and B relative, above gives A and below gives C. If the
    // relative window is not found, above lets all viewable windows through and below none.
    if (above || below) {
      // On-screen windows strictly in front of (above) or behind (below) the relative one.
      if (isRelative || (above && seenRelative) || (below && !seenRelative) || !w.viewable) continue;
    } else if (onScreenOnly && !w.viewable) {
      continue;
    }
    records.push_back(recordOf(w, workspace_));
  }
  return records;
}

}  // namespace deskhand::x11
