/*
 * Answers which top-level window holds a given window, which process announces it, and which
 * window of a process lies under a point, by asking the X server and keeping the answers. The
 * stacking list is the base: the client set, the frontmost look-up and the walks up and down the
 * window tree are all judged against it. The caches share mutex_, which is held only to read or
 * store an entry and is released during requests to the server, so two threads may do the same
 * look-up and the later store stands.
 */
#include "deskhand/platform/x11/input/x11_client_windows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace deskhand::x11 {

namespace {

// Bounds the walks up and down the tree. The tree can change between two requests, so the loops
// need an end of their own; a walk that reaches the bound keeps what it has found so far.
constexpr int kMaxDepth = 16;

std::vector<xcb_window_t> windowsOf(const Property& property) {
  std::vector<uint32_t> items = property.items32();
  return std::vector<xcb_window_t>(items.begin(), items.end());
}

}  // namespace

ClientWindows::ClientWindows(InputConnection& connection) : connection_(connection) {
  connection_.x11().atoms({"_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING", "_NET_WM_PID"});
  clientList_ = connection_.atom("_NET_CLIENT_LIST");
  clientListStacking_ = connection_.atom("_NET_CLIENT_LIST_STACKING");
  wmPid_ = connection_.atom("_NET_WM_PID");
}

// The caches go together: the top-levels were worked out from the old client list, and the server
// may give a destroyed window's id to a new one, which would inherit the old pid.
void ClientWindows::invalidate() {
  MutexLock lock(mutex_);
  stacking_.reset();
  pids_.clear();
  toplevels_.clear();
}

// Returns a copy, so callers can walk it without the lock while another thread invalidates. When
// neither property can be read the list is empty, and that is cached too until invalidate().
std::vector<xcb_window_t> ClientWindows::stacking() {
  {
    MutexLock lock(mutex_);
    if (stacking_) return *stacking_;
  }
  std::vector<xcb_window_t> windows;
  if (auto stacked = connection_.x11().property(connection_.root(), clientListStacking_, XCB_ATOM_WINDOW)) {
    windows = windowsOf(*stacked);  // bottom to top
  } else if (auto listed = connection_.x11().property(connection_.root(), clientList_, XCB_ATOM_WINDOW)) {
    windows = windowsOf(*listed);  // mapping order: the newest is taken as the frontmost
  }
  // Both lists end with the window taken as frontmost: 10, 20, 30 becomes 30, 20, 10.
  std::reverse(windows.begin(), windows.end());
  MutexLock lock(mutex_);
  stacking_ = windows;
  return windows;
}

std::set<xcb_window_t> ClientWindows::clientSet() {
  std::vector<xcb_window_t> windows = stacking();
  return std::set<xcb_window_t>(windows.begin(), windows.end());
}

std::optional<int32_t> ClientWindows::readPid(xcb_window_t window) {
  return connection_.x11().netWmPid(window);
}

// A window without a pid is stored as nullopt, so the find succeeds next time and the server is
// not asked again.
std::optional<int32_t> ClientWindows::pidOf(xcb_window_t toplevel) {
  {
    MutexLock lock(mutex_);
    auto it = pids_.find(toplevel);
    if (it != pids_.end()) return it->second;
  }
  std::optional<int32_t> pid = readPid(toplevel);
  MutexLock lock(mutex_);
  pids_[toplevel] = pid;
  return pid;
}

// Searches breadth first below the frame and does not test the frame itself. With depth 3 it looks
// at children, grandchildren and great-grandchildren, and the shallowest client wins.
xcb_window_t ClientWindows::clientInside(xcb_window_t frame, int depth) {
  std::set<xcb_window_t> clients = clientSet();
  std::vector<xcb_window_t> level{frame};
  for (int d = 0; d < depth && !level.empty(); ++d) {
    std::vector<xcb_query_tree_cookie_t> cookies;
    // The requests for a whole level go out before the first reply is awaited, so a level costs
    // about one round trip rather than one per window.
    for (xcb_window_t w : level) cookies.push_back(xcb_query_tree(connection_.xcb(), w));
    std::vector<xcb_window_t> next;
    for (xcb_query_tree_cookie_t cookie : cookies) {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_.xcb(), cookie, nullptr));
      // A window destroyed since its parent was listed gives no reply; the rest of the level still
      // counts.
      if (!tree) continue;
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      // The server lists children bottom to top, so counting down meets the topmost sibling first.
      for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
        if (clients.count(children[i])) return children[i];
        next.push_back(children[i]);
      }
    }
    level = std::move(next);
  }
  return XCB_WINDOW_NONE;
}

xcb_window_t ClientWindows::toplevelOf(xcb_window_t window) {
  if (window == XCB_WINDOW_NONE || window == connection_.root()) return XCB_WINDOW_NONE;
  {
    MutexLock lock(mutex_);
    auto it = toplevels_.find(window);
    if (it != toplevels_.end()) return it->second;
  }
  std::set<xcb_window_t> clients = clientSet();
  xcb_window_t found = XCB_WINDOW_NONE;
  xcb_window_t current = window;
  for (int depth = 0; depth < kMaxDepth && current != XCB_WINDOW_NONE; ++depth) {
    // Tested before asking for the parent, so a client is its own top-level. For button 40 in
    // client 30 in frame 20, the walk from 40 stops at 30; started at 20, it reaches the root and
    // looks inside the frame, finding 30 again.
    if (clients.count(current)) {
      found = current;
      break;
    }
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection_.xcb(), xcb_query_tree(connection_.xcb(), current), nullptr));
    if (!tree) break;
    if (tree->parent == connection_.root() || tree->parent == XCB_WINDOW_NONE) {
      // A child of the root that is no client: an override-redirect window is its own
      // top-level; a frame holds its client.
      Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
          connection_.xcb(), xcb_get_window_attributes(connection_.xcb(), current), nullptr));
      if (attributes && attributes->override_redirect) {
        found = current;
      } else {
        found = clientInside(current, 3);
      }
      break;
    }
    current = tree->parent;
  }
  MutexLock lock(mutex_);
  // Stored under the window asked for, not those passed on the way; XCB_WINDOW_NONE is remembered
  // as well.
  toplevels_[window] = found;
  return found;
}

ClientWindows::Focus ClientWindows::focus() {
  Focus focus;
  Reply<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(connection_.xcb(), xcb_get_input_focus(connection_.xcb()), nullptr));
  // None and PointerRoot are special values, not windows, so there is nothing to look up.
  if (!reply || reply->focus == XCB_WINDOW_NONE || reply->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return focus;
  focus.window = reply->focus;
  focus.toplevel = toplevelOf(reply->focus);
  if (focus.toplevel != XCB_WINDOW_NONE) focus.pid = pidOf(focus.toplevel).value_or(0);
  return focus;
}

xcb_window_t ClientWindows::frontmostOf(int32_t pid) {
  for (xcb_window_t client : stacking()) {
    // A client without a pid compares as nullopt and matches no process.
    if (pidOf(client) == pid) return client;
  }
  return XCB_WINDOW_NONE;
}

bool ClientWindows::isClientOf(xcb_window_t window, int32_t pid) {
  return clientSet().count(window) != 0 && pidOf(window) == pid;
}

// Starts inside top rather than at the root, so windows covering top play no part. Each reply
// gives the point in the current window and the child containing it: with top at (30, 20), root
// point (100, 80) becomes (70, 60). A failed request leaves the last window reached as the target.
PointTarget ClientWindows::descend(xcb_window_t top, int16_t rootX, int16_t rootY) {
  PointTarget target{top, top, 0, 0};
  xcb_window_t current = top;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    Reply<xcb_translate_coordinates_reply_t> reply(xcb_translate_coordinates_reply(
        connection_.xcb(), xcb_translate_coordinates(connection_.xcb(), connection_.root(), current, rootX, rootY),
        nullptr));
    if (!reply) break;
    target.window = current;
    target.x = reply->dst_x;
    target.y = reply->dst_y;
    if (reply->child == XCB_WINDOW_NONE) break;
    current = reply->child;
  }
  return target;
}

std::optional<PointTarget> ClientWindows::windowAt(int32_t pid, platform::Point point) {
  // Floor picks the pixel holding the point also left of the origin: -0.5 gives -1, where a plain
  // cast would give 0. The clamp keeps the value within the protocol's 16-bit coordinates.
  const auto rootX = static_cast<int16_t>(std::clamp(std::floor(point.x), -32768.0, 32767.0));
  const auto rootY = static_cast<int16_t>(std::clamp(std::floor(point.y), -32768.0, 32767.0));
  xcb_connection_t* c = connection_.xcb();
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, connection_.root()), nullptr));
  if (tree) {
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attributeCookies;
    std::vector<xcb_get_geometry_cookie_t> geometryCookies;
    for (int i = 0; i < count; ++i) {
      attributeCookies.push_back(xcb_get_window_attributes(c, children[i]));
      geometryCookies.push_back(xcb_get_geometry(c, children[i]));
    }
    // The root's children in stacking order, bottom first: the last that qualifies is in front.
    struct Candidate {
      xcb_window_t window;
      bool overrideRedirect;
    };
    std::vector<Candidate> containing;
    for (int i = 0; i < count; ++i) {
      Reply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(c, attributeCookies[i], nullptr));
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookies[i], nullptr));
      if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      // The position is the border's outer corner, but the width leaves the border out: x 10,
      // width 100 and border 2 cover 10 to 113.
      const int border = 2 * geometry->border_width;
      if (rootX < geometry->x || rootY < geometry->y || rootX >= geometry->x + geometry->width + border ||
          rootY >= geometry->y + geometry->height + border) {
        continue;
      }
      containing.push_back({children[i], attributes->override_redirect != 0});
    }
    std::set<xcb_window_t> clients = clientSet();
    for (auto it = containing.rbegin(); it != containing.rend(); ++it) {
      xcb_window_t top = XCB_WINDOW_NONE;
      if (clients.count(it->window) || it->overrideRedirect) {
        top = it->window;
      } else {
        // The rectangle tested was the frame's, so a point on a title bar counts for the client
        // inside and can get a negative y there.
        top = clientInside(it->window, 3);
      }
      if (top != XCB_WINDOW_NONE && pidOf(top) == pid) return descend(top, rootX, rootY);
    }
  }
  // Also reached when the root's children could not be read. The point may then lie outside the
  // window: (150, 150) in a client at (200, 200) becomes (-50, -50).
  xcb_window_t front = frontmostOf(pid);
  if (front == XCB_WINDOW_NONE) return std::nullopt;
  PointTarget target{front, front, 0, 0};
  Reply<xcb_translate_coordinates_reply_t> reply(xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, connection_.root(), front, rootX, rootY), nullptr));
  if (reply) {
    target.x = reply->dst_x;
    target.y = reply->dst_y;
  }
  return target;
}

}  // namespace deskhand::x11
