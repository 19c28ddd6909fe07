/*
 * Takes a snapshot of the X session's windows, front to back, as records with owner, title, layer
 * and visible bounds. Requests go out in batches and the replies are read afterwards, so the
 * waiting grows with the number of batches and not with the number of windows. surveyWindows first
 * learns which windows exist, then has request() send the questions for each one, and finish()
 * later turns the answers into a record. A window can disappear between any two steps, so a
 * missing reply drops that window and not the survey.
 */
#include "deskhand/platform/x11/x11_windows.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <unordered_set>

namespace deskhand::x11 {

namespace {

// The properties read for every window, in this order.
enum Prop { kPid, kNetName, kName, kType, kState, kWmState, kFrameExtents, kGtkFrameExtents, kMachine, kPropCount };

// The questions in flight for one window. Each cookie is redeemed once, in finish(), and props is
// indexed by Prop.
struct Pending {
  xcb_window_t window = XCB_WINDOW_NONE;
  bool managed = false;
  xcb_get_window_attributes_cookie_t attributes{};
  xcb_get_geometry_cookie_t geometry{};
  xcb_translate_coordinates_cookie_t origin{};
  xcb_query_tree_cookie_t tree{};
  std::array<xcb_get_property_cookie_t, kPropCount> props{};
};

// Field order is a contract with atomsOf(), which fills this struct by position: a new atom needs
// its name at the same place in the list there and one more index in the initializer.
struct Atoms {
  xcb_atom_t clientListStacking, netWmPid, netWmName, netWmWindowType, netWmState, wmState, frameExtents,
      gtkFrameExtents, typeDesktop, typeDock, typeToolbar, typeMenu, typeUtility, typeSplash, typeDialog,
      typeDropdownMenu, typePopupMenu, typeTooltip, typeNotification, typeCombo, typeDnd, typeNormal,
      stateHidden, stateAbove, stateSkipTaskbar, activeWindow;
};

Atoms atomsOf(X11Connection& x) {
  auto a = x.atoms({"_NET_CLIENT_LIST_STACKING", "_NET_WM_PID", "_NET_WM_NAME", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                    "WM_STATE", "_NET_FRAME_EXTENTS", "_GTK_FRAME_EXTENTS", "_NET_WM_WINDOW_TYPE_DESKTOP",
                    "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
                    "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH", "_NET_WM_WINDOW_TYPE_DIALOG",
                    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                    "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_COMBO",
                    "_NET_WM_WINDOW_TYPE_DND", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE_HIDDEN",
                    "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_ACTIVE_WINDOW"});
  return Atoms{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12],
               a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20], a[21], a[22], a[23], a[24], a[25]};
}

// Only sends and does not read a reply, so the caller can queue many windows before the first
// wait. managed is carried along because finish() picks default layers by it.
Pending request(X11Connection& x, const Atoms& a, xcb_window_t window, bool managed) {
  xcb_connection_t* c = x.xcb();
  Pending p;
  p.window = window;
  p.managed = managed;
  p.attributes = xcb_get_window_attributes(c, window);
  p.geometry = xcb_get_geometry(c, window);
  // Geometry alone gives a position relative to the parent, which under a reparenting window
  // manager is the frame. Translating the window's own (0, 0) gives its origin in root
  // coordinates.
  p.origin = xcb_translate_coordinates(c, window, x.root(), 0, 0);
  p.tree = xcb_query_tree(c, window);
  p.props[kPid] = x.requestProperty(window, a.netWmPid, XCB_ATOM_CARDINAL, 4);
  p.props[kNetName] = x.requestProperty(window, a.netWmName, XCB_GET_PROPERTY_TYPE_ANY, 4096);
  p.props[kName] = x.requestProperty(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 4096);
  p.props[kType] = x.requestProperty(window, a.netWmWindowType, XCB_ATOM_ATOM, 64);
  p.props[kState] = x.requestProperty(window, a.netWmState, XCB_ATOM_ATOM, 64);
  // WM_STATE is both the name of this property and its type, so the same atom is passed twice.
  p.props[kWmState] = x.requestProperty(window, a.wmState, a.wmState, 8);
  p.props[kFrameExtents] = x.requestProperty(window, a.frameExtents, XCB_ATOM_CARDINAL, 16);
  p.props[kGtkFrameExtents] = x.requestProperty(window, a.gtkFrameExtents, XCB_ATOM_CARDINAL, 16);
  p.props[kMachine] = x.requestProperty(window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 256);
  return p;
}

// An atom that is None must not match, or a zero item in a property would count as that state.
bool contains(const std::vector<uint32_t>& items, xcb_atom_t atom) {
  return atom != XCB_ATOM_NONE && std::find(items.begin(), items.end(), atom) != items.end();
}

// Left, right, top, bottom of a 4-item CARDINAL property; zeros when absent or malformed.
std::array<int32_t, 4> extentsOf(const std::optional<Property>& p) {
  std::array<int32_t, 4> e{0, 0, 0, 0};
  if (!p) return e;
  auto items = p->items32();
  if (items.size() < 4) return e;
  // The cap at 32768 keeps a bogus value such as 0xFFFFFFFF from turning negative in the cast, and
  // keeps the sums in finish() far from overflow.
  for (int i = 0; i < 4; ++i) e[i] = static_cast<int32_t>(std::min<uint32_t>(items[i], 1 << 15));
  return e;
}

// Builds the record from the replies to request(). Returns nothing if one of the four core replies
// is missing; absent properties only leave their fields at defaults.
std::optional<TopLevelWindow> finish(X11Connection& x, const Atoms& a, Pending& p,
                                     const std::unordered_set<xcb_window_t>& rootChildren) {
  xcb_connection_t* c = x.xcb();
  Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, p.attributes, nullptr));
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, p.geometry, nullptr));
  Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, p.origin, nullptr));
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, p.tree, nullptr));
  std::array<std::optional<Property>, kPropCount> props;
  // Read before the early return below, because replies that are not claimed would stay stored in
  // the connection.
  for (int i = 0; i < kPropCount; ++i) props[i] = x.property(p.props[i]);
  if (!attributes || !geometry || !origin || !tree) return std::nullopt;  // the window went away

  TopLevelWindow w;
  w.id = p.window;
  w.managed = p.managed;
  w.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  // Finds the ancestor directly below the root: the window itself when unframed, its parent when
  // that is a known root child, else a walk upwards. When a single window is surveyed rootChildren
  // is empty, so a framed one takes the last path.
  if (tree->parent == x.root()) {
    w.topLevel = p.window;
  } else if (rootChildren.count(tree->parent)) {
    w.topLevel = tree->parent;
  } else {
    w.topLevel = x.topLevelOf(tree->parent);
  }

  auto machine = x.textOf(props[kMachine]);
  // A pid from another host could match an unrelated process here, so it is kept only for local
  // clients. Zero and values above the int32 maximum are dropped too.
  if (props[kPid] && props[kPid]->format == 32 && isLocalClientMachine(machine)) {
    auto items = props[kPid]->items32();
    if (!items.empty() && items[0] > 0 && items[0] <= 0x7FFFFFFF) w.pid = static_cast<int32_t>(items[0]);
  }
  w.title = x.textOf(props[kNetName]);
  if (!w.title) w.title = x.textOf(props[kName]);

  std::vector<uint32_t> types = props[kType] ? props[kType]->items32() : std::vector<uint32_t>{};
  std::vector<uint32_t> states = props[kState] ? props[kState]->items32() : std::vector<uint32_t>{};
  // Defaults for a window that names no known type: a client is a normal window, an
  // override-redirect one is treated as a menu.
  w.layer = p.managed ? kLayerNormal : kLayerPopUpMenu;
  w.normalType = p.managed;
  // The types are in the client's order of preference and the first known one wins: an unlisted
  // type followed by DOCK gives a dock, while DIALOG followed by DOCK stays a dialog.
  for (uint32_t type : types) {
    bool known = true;
    if (type == a.typeDesktop) {
      w.layer = kLayerDesktop;
      w.desktop = true;
      w.normalType = false;
    } else if (type == a.typeDock) {
      w.layer = kLayerDock;
      w.normalType = false;
    } else if (type == a.typeMenu || type == a.typeDropdownMenu || type == a.typePopupMenu || type == a.typeCombo) {
      w.layer = kLayerPopUpMenu;
      w.normalType = false;
    } else if (type == a.typeTooltip) {
      w.layer = kLayerHelp;
      w.normalType = false;
    } else if (type == a.typeNotification) {
      w.layer = kLayerStatus;
      w.normalType = false;
    } else if (type == a.typeDnd) {
      w.layer = kLayerDragging;
      w.normalType = false;
    } else if (type == a.typeToolbar || type == a.typeUtility || type == a.typeSplash) {
      w.layer = p.managed ? kLayerNormal : kLayerPopUpMenu;
      w.normalType = false;
    } else if (type == a.typeNormal || type == a.typeDialog) {
      w.layer = p.managed ? kLayerNormal : kLayerPopUpMenu;
      w.normalType = p.managed;
    } else {
      known = false;  // a window type not listed here: the next one may be known
    }
    if (known) break;
  }
  // Only lifts windows still on the normal layer, so a dock that also asks to be above keeps the
  // dock layer.
  if (p.managed && w.layer == kLayerNormal && contains(states, a.stateAbove)) w.layer = kLayerFloating;
  w.skipTaskbar = contains(states, a.stateSkipTaskbar);
  if (props[kWmState] && props[kWmState]->format == 32) {
    auto items = props[kWmState]->items32();
    if (!items.empty() && items[0] == 3 /* IconicState */) w.iconic = true;
  }
  if (contains(states, a.stateHidden)) w.iconic = true;

  // The visible window: the client area, grown by the window manager's frame and shrunk by
  // the shadows a client-side decorated window draws around itself.
  auto frame = extentsOf(props[kFrameExtents]);
  auto shadow = extentsOf(props[kGtkFrameExtents]);
  RootRect r{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
  w.client = r;
  // extentsOf() gives zeros for a missing property as well, so the shadow is recorded only when
  // four items were really there.
  if (props[kGtkFrameExtents] && props[kGtkFrameExtents]->itemCount() >= 4) w.clientShadow = shadow;
  // Extents are left, right, top, bottom. A client at (100, 130) of 800x600 with frame 4, 4, 30, 4
  // becomes (96, 100) of 808x634; with no frame and a shadow of 20 on each side it becomes (120,
  // 150) of 760x560.
  r.x += shadow[0] - frame[0];
  r.y += shadow[2] - frame[2];
  r.width += frame[0] + frame[1] - shadow[0] - shadow[1];
  r.height += frame[2] + frame[3] - shadow[2] - shadow[3];
  // Extents larger than the window would give an empty or negative rectangle; bounds then keeps
  // its default.
  if (r.width > 0 && r.height > 0) w.bounds = r;
  return w;
}

}  // namespace

// A client that names no machine counts as local.
bool isLocalClientMachine(const std::optional<std::string>& machine) {
  if (!machine || machine->empty()) return true;
  // Looked up once per process. The zeroed buffer and the size less one keep the name terminated
  // even if it is cut short.
  static const std::string host = [] {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::string();
    return std::string(name);
  }();
  // With host "box", the name "box.lan" passes the test below but "box2" does not, since a dot
  // must follow the host name.
  if (*machine == host || *machine == "localhost") return true;
  // A fully qualified name of this host.
  return machine->size() > host.size() && machine->compare(0, host.size(), host) == 0 &&
         (*machine)[host.size()] == '.';
}

// None when the property is missing or empty.
xcb_window_t activeWindow(X11Connection& x) {
  auto items = x.cardinals(x.root(), "_NET_ACTIVE_WINDOW");
  if (!items || items->empty()) return XCB_WINDOW_NONE;
  return items->front();
}

// With options.only set, the result has at most that one window; it is empty if the window is
// neither a listed client nor, when unmanaged ones are wanted, a viewable override-redirect child
// of the root.
std::vector<TopLevelWindow> surveyWindows(X11Connection& x, const SurveyOptions& options) {
  std::vector<TopLevelWindow> result;
  if (!x.ok()) return result;
  const Atoms a = atomsOf(x);
  xcb_connection_t* c = x.xcb();

  // Round trip 1: the clients in stacking order (bottom to top) and the root's children.
  auto clientsCookie = x.requestProperty(x.root(), a.clientListStacking, XCB_ATOM_WINDOW);
  const bool all = options.only == XCB_WINDOW_NONE;
  // For a single window its own tree is asked for instead, since its parent tells whether it sits
  // directly on the root.
  xcb_query_tree_cookie_t rootTree = xcb_query_tree(c, all ? x.root() : options.only);
  auto clientList = x.property(clientsCookie);
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, rootTree, nullptr));
  std::vector<uint32_t> clients = clientList ? clientList->items32() : std::vector<uint32_t>{};
  std::unordered_set<xcb_window_t> clientSet(clients.begin(), clients.end());

  std::unordered_set<xcb_window_t> rootChildren;
  std::vector<xcb_window_t> unmanagedCandidates;  // bottom to top
  if (all && tree) {
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int n = xcb_query_tree_children_length(tree.get());
    // Filled even when unmanaged windows are not wanted, because finish() uses it to recognize
    // frames.
    rootChildren.insert(children, children + n);
    if (options.includeUnmanaged) {
      for (int i = 0; i < n; ++i) {
        if (!clientSet.count(children[i])) unmanagedCandidates.push_back(children[i]);
      }
    }
  }

  // Round trip 2: every client's properties and geometry; which root children are mapped
  // override-redirect windows.
  std::vector<Pending> pending;
  if (all) {
    pending.reserve(clients.size());
    // The stacking list runs bottom to top, so it is walked backwards to put the front window
    // first.
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) pending.push_back(request(x, a, *it, true));
  } else if (clientSet.count(options.only)) {
    pending.push_back(request(x, a, options.only, true));
  } else if (options.includeUnmanaged && tree && tree->parent == x.root()) {
    unmanagedCandidates.push_back(options.only);
  }
  std::vector<xcb_get_window_attributes_cookie_t> candidateCookies;
  candidateCookies.reserve(unmanagedCandidates.size());
  // All candidates are asked before the first answer is read, which costs one wait instead of one
  // per root child.
  for (xcb_window_t w : unmanagedCandidates) candidateCookies.push_back(xcb_get_window_attributes(c, w));

  std::vector<xcb_window_t> unmanaged;  // top to bottom
  std::vector<bool> keep(unmanagedCandidates.size(), false);
  for (size_t i = 0; i < candidateCookies.size(); ++i) {
    Reply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(c, candidateCookies[i], nullptr));
    // Input-only windows show nothing on screen, so they are left out along with unmapped ones.
    keep[i] = attrs && attrs->override_redirect && attrs->map_state == XCB_MAP_STATE_VIEWABLE &&
              attrs->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
  }
  // The index is tested before it is decremented, so an empty list ends at once instead of
  // wrapping around. Going down turns bottom to top into top to bottom.
  for (size_t i = unmanagedCandidates.size(); i-- > 0;) {
    if (keep[i]) unmanaged.push_back(unmanagedCandidates[i]);
  }

  // Round trip 3 (only when menus or tooltips are open): the unmanaged windows' properties.
  std::vector<Pending> pendingUnmanaged;
  pendingUnmanaged.reserve(unmanaged.size());
  for (xcb_window_t w : unmanaged) pendingUnmanaged.push_back(request(x, a, w, false));

  result.reserve(pending.size() + pendingUnmanaged.size());
  // Unmanaged windows come first, as menus and tooltips are listed in front of the clients.
  for (Pending& p : pendingUnmanaged) {
    if (auto w = finish(x, a, p, rootChildren)) result.push_back(std::move(*w));
  }
  for (Pending& p : pending) {
    if (auto w = finish(x, a, p, rootChildren)) result.push_back(std::move(*w));
  }
  return result;
}

}  // namespace deskhand::x11
