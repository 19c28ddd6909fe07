#pragma once

// The window manager's clients (top-level application windows) and the processes that own
// them, as the input facilities need them: whose window holds the focus, which window of a
// process lies under a point, which is its frontmost.
//
// Thread-safe. Look-ups are cached until invalidate(), which the owner calls when the root's
// client list changes.

#include <xcb/xcb.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/geometry.h"
#include "deskhand/platform/x11/input/x11_input_connection.h"

namespace deskhand::x11 {

// A window to deliver a pointer event to, with the event's point in its coordinates.
struct PointTarget {
  xcb_window_t window = XCB_WINDOW_NONE;  // the deepest window at the point
  xcb_window_t client = XCB_WINDOW_NONE;  // the top-level window (client or override-redirect) holding it
  int16_t x = 0;
  int16_t y = 0;
};

class ClientWindows {
 public:
  explicit ClientWindows(InputConnection& connection);

  // The managed clients, front to back (the stacking list, else the client list).
  std::vector<xcb_window_t> stacking();
  // The process id a top-level window announces (_NET_WM_PID); nullopt when it has none.
  std::optional<int32_t> pidOf(xcb_window_t toplevel);
  // The client window that holds w: w itself or its nearest ancestor that is a managed client,
  // or an override-redirect top-level; XCB_WINDOW_NONE when there is none.
  xcb_window_t toplevelOf(xcb_window_t window);
  // The window with the input focus and the process owning it (0 when unknown).
  struct Focus {
    xcb_window_t window = XCB_WINDOW_NONE;
    xcb_window_t toplevel = XCB_WINDOW_NONE;
    int32_t pid = 0;
  };
  Focus focus();
  // The frontmost managed client of a process; XCB_WINDOW_NONE when it has none.
  xcb_window_t frontmostOf(int32_t pid);
  // Whether a window is a managed client of the process.
  bool isClientOf(xcb_window_t window, int32_t pid);
  // The deepest window of the process at a point (root coordinates): the frontmost of its
  // viewable top-levels that contains the point, whatever covers it; when none does, its
  // frontmost client with the point translated into it. nullopt when the process has no window.
  std::optional<PointTarget> windowAt(int32_t pid, platform::Point point);

  void invalidate();

 private:
  std::set<xcb_window_t> clientSet();
  std::optional<int32_t> readPid(xcb_window_t window);
  xcb_window_t clientInside(xcb_window_t frame, int depth);
  PointTarget descend(xcb_window_t top, int16_t rootX, int16_t rootY);

  InputConnection& connection_;
  xcb_atom_t clientList_;
  xcb_atom_t clientListStacking_;
  xcb_atom_t wmPid_;

  Mutex mutex_;
  std::optional<std::vector<xcb_window_t>> stacking_ GUARDED_BY(mutex_);
  std::map<xcb_window_t, std::optional<int32_t>> pids_ GUARDED_BY(mutex_);
  std::map<xcb_window_t, xcb_window_t> toplevels_ GUARDED_BY(mutex_);
};

}  // namespace deskhand::x11
