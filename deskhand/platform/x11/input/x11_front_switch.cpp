#include "deskhand/platform/x11/input/x11_front_switch.h"

#include <condition_variable>
#include <cstring>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/x11/input/x11_client_windows.h"
#include "deskhand/platform/x11/input/x11_input_connection.h"

namespace deskhand::x11 {

namespace {

constexpr uint32_t kSourcePager = 2;

class FrontSwitcher final : public X11FrontSwitcher {
 public:
  explicit FrontSwitcher(const std::string& displayName) : connection_(displayName), windows_(connection_) {
    connection_.x11().atoms({"_NET_ACTIVE_WINDOW", "_NET_SUPPORTED"});
    activeWindow_ = connection_.atom("_NET_ACTIVE_WINDOW");
    supported_ = connection_.atom("_NET_SUPPORTED");
    clientList_ = connection_.atom("_NET_CLIENT_LIST");
    clientListStacking_ = connection_.atom("_NET_CLIENT_LIST_STACKING");
    const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(connection_.xcb(), connection_.root(), XCB_CW_EVENT_MASK, mask);
    connection_.startEvents([this](const xcb_generic_event_t& event) { onEvent(event); });
  }
  ~FrontSwitcher() override { connection_.stopEvents(); }

  Outcome activate(int32_t pid, uint32_t windowId, std::chrono::milliseconds wait) override {
    if (pid < 1 || !managerTakesActivation()) return Outcome::refused;
    xcb_window_t window = windowId != 0 && windows_.isClientOf(windowId, pid) ? windowId : windows_.frontmostOf(pid);
    if (window == XCB_WINDOW_NONE) return Outcome::refused;

    uint64_t seen = 0;
    {
      MutexLock lock(mutex_);
      seen = changes_;
    }
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = activeWindow_;
    message.data.data32[0] = kSourcePager;
    message.data.data32[1] = connection_.serverTime();
    message.data.data32[2] = XCB_WINDOW_NONE;  // the requester has no active window of its own
    xcb_send_event(connection_.xcb(), 0, connection_.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection_.xcb());

    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (activePid() == pid) return Outcome::confirmed;
      MutexLock lock(mutex_);
      while (changes_ == seen) {
        if (!lock.waitUntil(changed_, deadline) && changes_ == seen) return Outcome::requested;
      }
      seen = changes_;
    }
  }

  int32_t activePid() override {
    std::optional<Property> active = connection_.x11().property(connection_.root(), activeWindow_, XCB_ATOM_WINDOW);
    std::vector<uint32_t> items = active ? active->items32() : std::vector<uint32_t>{};
    if (items.empty() || items.front() == XCB_WINDOW_NONE) return 0;
    xcb_window_t toplevel = windows_.toplevelOf(items.front());
    if (toplevel == XCB_WINDOW_NONE) return 0;
    return windows_.pidOf(toplevel).value_or(0);
  }

 private:
  // Whether the window manager announces _NET_ACTIVE_WINDOW among what it supports.
  bool managerTakesActivation() {
    std::optional<Property> supported = connection_.x11().property(connection_.root(), supported_, XCB_ATOM_ATOM);
    if (!supported) return false;
    for (uint32_t atom : supported->items32()) {
      if (atom == activeWindow_) return true;
    }
    return false;
  }

  void onEvent(const xcb_generic_event_t& event) {
    if ((event.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return;
    const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
    if (notify.window != connection_.root()) return;
    if (notify.atom == clientList_ || notify.atom == clientListStacking_) windows_.invalidate();
    if (notify.atom == activeWindow_) {
      MutexLock lock(mutex_);
      ++changes_;
      changed_.notify_all();
    }
  }

  InputConnection connection_;
  ClientWindows windows_;
  xcb_atom_t activeWindow_;
  xcb_atom_t supported_;
  xcb_atom_t clientList_;
  xcb_atom_t clientListStacking_;
  Mutex mutex_;
  std::condition_variable changed_;
  uint64_t changes_ GUARDED_BY(mutex_) = 0;  // changes of _NET_ACTIVE_WINDOW seen
};

}  // namespace

std::unique_ptr<X11FrontSwitcher> makeX11FrontSwitcher(const std::string& displayName) {
  return std::make_unique<FrontSwitcher>(displayName);
}

}  // namespace deskhand::x11
