// The window system as the accessibility facility needs it, read from X11 with XCB: the
// viewable top-level windows front to back (the root window's children in stacking order, each
// frame of a reparenting window manager replaced by the client window inside it), with owner
// pid (_NET_WM_PID), title (_NET_WM_NAME, else WM_NAME), root-relative geometry and GTK's frame
// extents (_GTK_FRAME_EXTENTS). Override-redirect windows (menus) are included. Reads are kept
// for a moment, as hit-tests come in bursts.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include <xcb/xcb.h>

#include "deskhand/platform/x11/atspi/atspi_accessibility.h"

namespace deskhand::atspi {

namespace {

constexpr auto kFreshFor = std::chrono::milliseconds(100);

class X11WindowSystem : public WindowSystem {
 public:
  explicit X11WindowSystem(xcb_connection_t* connection, xcb_window_t root) : c_(connection), root_(root) {
    const char* names[] = {"_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING", "_GTK_FRAME_EXTENTS", "WM_STATE"};
    xcb_intern_atom_cookie_t cookies[5];
    for (int i = 0; i < 5; ++i) cookies[i] = xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
    xcb_atom_t* atoms[] = {&pidAtom_, &nameAtom_, &utf8Atom_, &frameAtom_, &stateAtom_};
    for (int i = 0; i < 5; ++i) {
      if (xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c_, cookies[i], nullptr)) {
        *atoms[i] = reply->atom;
        free(reply);
      }
    }
  }
  ~X11WindowSystem() override { xcb_disconnect(c_); }

  std::vector<TopLevel> topLevels() override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - readAt_ < kFreshFor) return cached_;
    cached_ = read();
    readAt_ = std::chrono::steady_clock::now();
    return cached_;
  }

 private:
  std::vector<xcb_window_t> children(xcb_window_t window) {
    std::vector<xcb_window_t> result;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr);
    if (!tree) return result;
    xcb_window_t* list = xcb_query_tree_children(tree);
    result.assign(list, list + xcb_query_tree_children_length(tree));
    free(tree);
    return result;
  }

  std::string property(xcb_get_property_cookie_t cookie) {
    std::string value;
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c_, cookie, nullptr)) {
      value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<size_t>(xcb_get_property_value_length(reply)));
      free(reply);
    }
    return value;
  }

  std::vector<TopLevel> read() {
    std::vector<TopLevel> result;
    if (xcb_connection_has_error(c_)) return result;
    std::vector<xcb_window_t> tops = children(root_);
    // Viewable ones only.
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    for (xcb_window_t w : tops) attributes.push_back(xcb_get_window_attributes(c_, w));
    std::vector<xcb_window_t> viewable;
    for (size_t i = 0; i < tops.size(); ++i) {
      if (auto* reply = xcb_get_window_attributes_reply(c_, attributes[i], nullptr)) {
        if (reply->map_state == XCB_MAP_STATE_VIEWABLE) viewable.push_back(tops[i]);
        free(reply);
      }
    }
    // The client inside each frame: the window itself when it carries WM_STATE or a pid, else
    // the child that carries WM_STATE.
    std::vector<xcb_window_t> clients;
    for (xcb_window_t w : viewable) {
      auto state = xcb_get_property(c_, 0, w, stateAtom_, XCB_ATOM_ANY, 0, 0);
      auto pid = xcb_get_property(c_, 0, w, pidAtom_, XCB_ATOM_CARDINAL, 0, 1);
      xcb_get_property_reply_t* s = xcb_get_property_reply(c_, state, nullptr);
      xcb_get_property_reply_t* p = xcb_get_property_reply(c_, pid, nullptr);
      const bool own = (s && s->type != XCB_NONE) || (p && p->type != XCB_NONE);
      free(s);
      free(p);
      if (own) {
        clients.push_back(w);
        continue;
      }
      xcb_window_t found = XCB_NONE;
      for (xcb_window_t child : children(w)) {
        xcb_get_property_reply_t* cs =
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, child, stateAtom_, XCB_ATOM_ANY, 0, 0), nullptr);
        const bool has = cs && cs->type != XCB_NONE;
        free(cs);
        if (has) {
          found = child;
          break;
        }
      }
      clients.push_back(found != XCB_NONE ? found : w);
    }
    // Front to back.
    std::reverse(clients.begin(), clients.end());
    struct Cookies {
      xcb_get_property_cookie_t pid, name, legacyName, frame;
      xcb_get_geometry_cookie_t geometry;
      xcb_translate_coordinates_cookie_t position;
    };
    std::vector<Cookies> cookies;
    for (xcb_window_t w : clients) {
      cookies.push_back(Cookies{xcb_get_property(c_, 0, w, pidAtom_, XCB_ATOM_CARDINAL, 0, 1),
                                xcb_get_property(c_, 0, w, nameAtom_, utf8Atom_, 0, 1024),
                                xcb_get_property(c_, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 1024),
                                xcb_get_property(c_, 0, w, frameAtom_, XCB_ATOM_CARDINAL, 0, 4),
                                xcb_get_geometry(c_, w), xcb_translate_coordinates(c_, w, root_, 0, 0)});
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      TopLevel top;
      top.id = clients[i];
      if (auto* reply = xcb_get_property_reply(c_, cookies[i].pid, nullptr)) {
        if (reply->type == XCB_ATOM_CARDINAL && xcb_get_property_value_length(reply) >= 4) {
          top.pid = static_cast<int32_t>(*static_cast<uint32_t*>(xcb_get_property_value(reply)));
        }
        free(reply);
      }
      top.title = property(cookies[i].name);
      std::string legacy = property(cookies[i].legacyName);
      if (top.title.empty()) top.title = std::move(legacy);
      if (auto* reply = xcb_get_property_reply(c_, cookies[i].frame, nullptr)) {
        if (reply->type == XCB_ATOM_CARDINAL && xcb_get_property_value_length(reply) >= 16) {
          const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply));
          top.contentInset = platform::Point{static_cast<double>(v[0]), static_cast<double>(v[2])};
        }
        free(reply);
      }
      xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c_, cookies[i].geometry, nullptr);
      xcb_translate_coordinates_reply_t* position = xcb_translate_coordinates_reply(c_, cookies[i].position, nullptr);
      if (geometry && position) {
        top.frame = platform::Rect{{static_cast<double>(position->dst_x), static_cast<double>(position->dst_y)},
                                   {static_cast<double>(geometry->width), static_cast<double>(geometry->height)}};
        result.push_back(std::move(top));
      }
      free(geometry);
      free(position);
    }
    return result;
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_atom_t pidAtom_ = XCB_NONE, nameAtom_ = XCB_NONE, utf8Atom_ = XCB_NONE, frameAtom_ = XCB_NONE,
             stateAtom_ = XCB_NONE;
  std::mutex mutex_;
  std::vector<TopLevel> cached_;                      // guarded by mutex_
  std::chrono::steady_clock::time_point readAt_{};  // guarded by mutex_
};

}  // namespace

std::shared_ptr<WindowSystem> makeX11WindowSystem() {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return nullptr;
  }
  return std::make_shared<X11WindowSystem>(c, it.data->root);
}

}  // namespace deskhand::atspi
