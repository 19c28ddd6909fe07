// The window system as the accessibility facility needs it, read from X11 with XCB: the
// viewable top-level windows front to back (the root window's children in stacking order, each
// frame of a reparenting window manager replaced by the client window inside it), with owner
// pid (_NET_WM_PID), title (_NET_WM_NAME, else WM_NAME), root-relative geometry and GTK's frame
// extents (_GTK_FRAME_EXTENTS). Override-redirect windows (menus) are included. Reads are kept
// for a moment, as hit-tests come in bursts.
//
// Watching: a connection of its own selects structure events on the root (the window manager's
// frames move there) and on every client of _NET_CLIENT_LIST (their size changes, and the
// synthetic ConfigureNotify a window manager sends on a move), and property changes on the root
// (the client list). After each configure event of a client or of its frame the client's
// rectangle in root coordinates is read again; a new origin is a move, a new size a resize.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <xcb/xcb.h>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/x11/x11_window_system.h"

namespace deskhand::x11 {

using atspi::WindowSystem;

namespace {

constexpr auto kFreshFor = std::chrono::milliseconds(100);

class X11WindowSystem : public WindowSystem {
 public:
  explicit X11WindowSystem(xcb_connection_t* connection, xcb_window_t root) : c_(connection), root_(root) {
    const char* names[] = {"_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING", "_GTK_FRAME_EXTENTS", "WM_STATE",
                           "_NET_FRAME_EXTENTS"};
    xcb_intern_atom_cookie_t cookies[6];
    for (int i = 0; i < 6; ++i) cookies[i] = xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
    xcb_atom_t* atoms[] = {&pidAtom_, &nameAtom_, &utf8Atom_, &frameAtom_, &stateAtom_, &wmFrameAtom_};
    for (int i = 0; i < 6; ++i) {
      if (xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c_, cookies[i], nullptr)) {
        *atoms[i] = reply->atom;
        free(reply);
      }
    }
  }
  ~X11WindowSystem() override {
    unwatch();
    xcb_disconnect(c_);
  }

  void unwatch() override {
    MutexLock lock(watchMutex_);
    if (watcher_.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
      watcher_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
    if (events_) xcb_disconnect(events_);
    events_ = nullptr;
    clients_.clear();
    frames_.clear();
  }

  bool watch(std::function<void(const Change&)> onChange) override {
    MutexLock lock(watchMutex_);
    if (watcher_.joinable()) return false;  // one watcher
    events_ = xcb_connect(nullptr, nullptr);
    if (!events_ || xcb_connection_has_error(events_)) {
      if (events_) xcb_disconnect(events_);
      events_ = nullptr;
      return false;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) {
      xcb_disconnect(events_);
      events_ = nullptr;
      return false;
    }
    clientListAtom_ = internAtom(events_, "_NET_CLIENT_LIST");
    const uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(events_, root_, XCB_CW_EVENT_MASK, &rootMask);
    refreshClients(nullptr);
    xcb_flush(events_);
    onChange_ = std::move(onChange);
    watcher_ = std::thread([this] { watchLoop(); });
    return true;
  }

  std::vector<TopLevel> topLevels() override {
    MutexLock lock(mutex_);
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
      xcb_get_property_cookie_t pid, name, legacyName, frame, wmFrame;
      xcb_get_geometry_cookie_t geometry;
      xcb_translate_coordinates_cookie_t position;
    };
    std::vector<Cookies> cookies;
    for (xcb_window_t w : clients) {
      cookies.push_back(Cookies{xcb_get_property(c_, 0, w, pidAtom_, XCB_ATOM_CARDINAL, 0, 1),
                                xcb_get_property(c_, 0, w, nameAtom_, utf8Atom_, 0, 1024),
                                xcb_get_property(c_, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 1024),
                                xcb_get_property(c_, 0, w, frameAtom_, XCB_ATOM_CARDINAL, 0, 4),
                                xcb_get_property(c_, 0, w, wmFrameAtom_, XCB_ATOM_CARDINAL, 0, 4),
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
      // Left, right, top, bottom: the toolkit's invisible borders inside the client, and the
      // window manager's frame around it.
      uint32_t shrink[4] = {0, 0, 0, 0}, grow[4] = {0, 0, 0, 0};
      if (auto* reply = xcb_get_property_reply(c_, cookies[i].frame, nullptr)) {
        if (reply->type == XCB_ATOM_CARDINAL && xcb_get_property_value_length(reply) >= 16) {
          std::memcpy(shrink, xcb_get_property_value(reply), sizeof shrink);
          top.contentInset = platform::Point{static_cast<double>(shrink[0]), static_cast<double>(shrink[2])};
        }
        free(reply);
      }
      if (auto* reply = xcb_get_property_reply(c_, cookies[i].wmFrame, nullptr)) {
        if (reply->type == XCB_ATOM_CARDINAL && xcb_get_property_value_length(reply) >= 16) {
          std::memcpy(grow, xcb_get_property_value(reply), sizeof grow);
        }
        free(reply);
      }
      xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c_, cookies[i].geometry, nullptr);
      xcb_translate_coordinates_reply_t* position = xcb_translate_coordinates_reply(c_, cookies[i].position, nullptr);
      if (geometry && position) {
        top.frame = platform::Rect{{static_cast<double>(position->dst_x), static_cast<double>(position->dst_y)},
                                   {static_cast<double>(geometry->width), static_cast<double>(geometry->height)}};
        const double left = double(grow[0]) - double(shrink[0]), right = double(grow[1]) - double(shrink[1]);
        const double up = double(grow[2]) - double(shrink[2]), down = double(grow[3]) - double(shrink[3]);
        top.bounds = platform::Rect{{top.frame.origin.x - left, top.frame.origin.y - up},
                                    {std::max(0.0, top.frame.size.width + left + right),
                                     std::max(0.0, top.frame.size.height + up + down)}};
        result.push_back(std::move(top));
      }
      free(geometry);
      free(position);
    }
    return result;
  }

  static xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    xcb_atom_t atom = XCB_NONE;
    if (auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name),
                                            nullptr)) {
      atom = reply->atom;
      free(reply);
    }
    return atom;
  }

  // --- watching (the watcher thread only, after watch()) ---

  struct Client {
    int32_t pid = 0;
    xcb_window_t frame = XCB_NONE;  // its ancestor that is a child of the root
    int32_t x = 0, y = 0;
    uint32_t w = 0, h = 0;
    bool known = false;  // the rectangle has been read
  };

  // The client's rectangle in root coordinates; false when the window is gone.
  bool readRect(xcb_window_t window, int32_t& x, int32_t& y, uint32_t& w, uint32_t& h) {
    auto geometryCookie = xcb_get_geometry(events_, window);
    auto positionCookie = xcb_translate_coordinates(events_, window, root_, 0, 0);
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(events_, geometryCookie, nullptr);
    xcb_translate_coordinates_reply_t* position = xcb_translate_coordinates_reply(events_, positionCookie, nullptr);
    const bool ok = geometry && position;
    if (ok) {
      x = position->dst_x;
      y = position->dst_y;
      w = geometry->width;
      h = geometry->height;
    }
    free(geometry);
    free(position);
    return ok;
  }

  xcb_window_t frameOf(xcb_window_t window) {
    xcb_window_t current = window;
    for (int i = 0; i < 8; ++i) {
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(events_, xcb_query_tree(events_, current), nullptr);
      if (!tree) return XCB_NONE;
      const xcb_window_t parent = tree->parent;
      free(tree);
      if (parent == root_ || parent == XCB_NONE) return current;
      current = parent;
    }
    return XCB_NONE;
  }

  // Follows the clients of _NET_CLIENT_LIST: new ones are selected and measured, gone ones
  // forgotten. changes: where the moves and resizes found on the way go (null: none reported).
  void refreshClients(std::vector<Change>* changes) {
    std::set<xcb_window_t> listed;
    auto cookie = xcb_get_property(events_, 0, root_, clientListAtom_, XCB_ATOM_WINDOW, 0, 4096);
    if (auto* reply = xcb_get_property_reply(events_, cookie, nullptr)) {
      if (reply->type == XCB_ATOM_WINDOW) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        listed.insert(ids, ids + xcb_get_property_value_length(reply) / 4);
      }
      free(reply);
    }
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (!listed.count(it->first)) {
        frames_.erase(it->second.frame);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    const uint32_t clientMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    for (xcb_window_t id : listed) {
      if (clients_.count(id)) continue;
      xcb_change_window_attributes(events_, id, XCB_CW_EVENT_MASK, &clientMask);
      Client client;
      auto pidCookie = xcb_get_property(events_, 0, id, pidAtom_, XCB_ATOM_CARDINAL, 0, 1);
      if (auto* reply = xcb_get_property_reply(events_, pidCookie, nullptr)) {
        if (reply->type == XCB_ATOM_CARDINAL && xcb_get_property_value_length(reply) >= 4) {
          client.pid = static_cast<int32_t>(*static_cast<uint32_t*>(xcb_get_property_value(reply)));
        }
        free(reply);
      }
      client.frame = frameOf(id);
      client.known = readRect(id, client.x, client.y, client.w, client.h);
      if (client.frame != XCB_NONE && client.frame != id) frames_[client.frame] = id;
      clients_.emplace(id, client);
    }
    (void)changes;
  }

  // A client (or its frame) was configured: what changed since it was last measured.
  void measure(xcb_window_t id, std::vector<Change>& changes) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    Client& client = it->second;
    int32_t x = 0, y = 0;
    uint32_t w = 0, h = 0;
    if (!readRect(id, x, y, w, h)) return;
    if (client.known) {
      if (x != client.x || y != client.y) changes.push_back(Change{Change::Kind::moved, id, client.pid});
      if (w != client.w || h != client.h) changes.push_back(Change{Change::Kind::resized, id, client.pid});
    }
    client.x = x;
    client.y = y;
    client.w = w;
    client.h = h;
    client.known = true;
  }

  void watchLoop() {
    const int fd = xcb_get_file_descriptor(events_);
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (xcb_connection_has_error(events_)) return;
      std::vector<Change> changes;
      while (xcb_generic_event_t* event = xcb_poll_for_event(events_)) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_CONFIGURE_NOTIFY) {
          auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event);
          xcb_window_t id = e->window;
          if (auto frame = frames_.find(id); frame != frames_.end()) id = frame->second;
          measure(id, changes);
        } else if (type == XCB_PROPERTY_NOTIFY) {
          auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
          if (e->window == root_ && e->atom == clientListAtom_) {
            refreshClients(&changes);
            MutexLock lock(mutex_);
            readAt_ = {};  // a new window: the next read of the top-levels is fresh
          }
        } else if (type == XCB_REPARENT_NOTIFY) {
          auto* e = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
          if (auto it = clients_.find(e->window); it != clients_.end()) {
            frames_.erase(it->second.frame);
            it->second.frame = frameOf(e->window);
            if (it->second.frame != XCB_NONE && it->second.frame != e->window) frames_[it->second.frame] = e->window;
          }
        } else if (type == XCB_MAP_NOTIFY) {
          MutexLock lock(mutex_);
          readAt_ = {};
        }
        free(event);
      }
      xcb_flush(events_);
      if (!changes.empty()) {
        MutexLock lock(mutex_);
        readAt_ = {};  // the next read of the top-levels sees the change
      }
      for (const Change& change : changes) onChange_(change);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  // Starting and stopping the watcher. What it uses (events_ to frames_) is set up and torn
  // down under watchMutex_ while it does not run, and is its own while it runs.
  Mutex watchMutex_;
  std::thread watcher_ GUARDED_BY(watchMutex_);
  xcb_connection_t* events_ = nullptr;
  int wake_ = -1;
  std::function<void(const Change&)> onChange_;
  xcb_atom_t clientListAtom_ = XCB_NONE;
  std::map<xcb_window_t, Client> clients_;       // watcher thread
  std::map<xcb_window_t, xcb_window_t> frames_;  // frame → client; watcher thread
  xcb_atom_t wmFrameAtom_ = XCB_NONE;
  xcb_atom_t pidAtom_ = XCB_NONE, nameAtom_ = XCB_NONE, utf8Atom_ = XCB_NONE, frameAtom_ = XCB_NONE,
             stateAtom_ = XCB_NONE;
  Mutex mutex_;
  std::vector<TopLevel> cached_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point readAt_ GUARDED_BY(mutex_){};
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

}  // namespace deskhand::x11
