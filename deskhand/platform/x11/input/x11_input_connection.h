#pragma once

// One XCB connection of an input facility, with an event thread of its own.
//
// Each facility of this folder (events, pasteboards, input monitors) opens its own connection
// so that its events (mapping changes, selection requests, raw input) reach exactly the code
// that waits for them. The connection owns a small unmapped input-only window that serves as
// the facility's property holder, selection owner and wake-up target.
//
// Threading: the XCB calls themselves are thread-safe. The event handler runs on the event
// thread only, in the order the server sent the events. Everything else may be called from
// any thread.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <atomic>

namespace deskhand::x11 {

// The display cannot be opened, or lacks an extension a facility needs.
class X11InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Frees an XCB reply or event when it goes out of scope.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

class InputConnection {
 public:
  using EventHandler = std::function<void(const xcb_generic_event_t& event)>;

  // displayName "" means $DISPLAY. Throws X11InputError when the display cannot be opened.
  explicit InputConnection(const std::string& displayName);
  ~InputConnection();
  InputConnection(const InputConnection&) = delete;
  InputConnection& operator=(const InputConnection&) = delete;

  xcb_connection_t* xcb() const { return connection_; }
  xcb_window_t root() const { return root_; }
  const xcb_screen_t& screen() const { return *screen_; }
  // The facility's own window: unmapped, input-only, a child of the root.
  xcb_window_t ownWindow() const { return ownWindow_; }
  // False once the connection has broken; every request then fails quietly.
  bool healthy() const { return xcb_connection_has_error(connection_) == 0; }

  // An interned atom; the name is looked up once.
  xcb_atom_t atom(const std::string& name);
  // Interns several atoms in one round trip.
  void internAtoms(std::initializer_list<const char*> names);

  // The server's time now, in milliseconds, estimated from the time of a property change
  // made at connection time. It never runs ahead of the server's clock by more than the
  // rounding of a millisecond.
  xcb_timestamp_t serverTime() const;
  // A timestamp taken from the server right now (a property change of own window, round trip
  // through the event thread); nullopt on time-out or before startEvents.
  std::optional<xcb_timestamp_t> freshTimestamp(std::chrono::milliseconds timeout);

  // Starts the event thread: handler receives every event except the connection's own
  // wake-ups and timestamps. Call once.
  void startEvents(EventHandler handler);

  // The extension's major opcode, or nullopt when the server lacks it.
  std::optional<uint8_t> extensionOpcode(xcb_extension_t* extension);

  // Reads a property of a window: its type, format and bytes; nullopt when it is missing or
  // cannot be read.
  struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    uint8_t format = 0;
    std::string bytes;
  };
  std::optional<Property> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type = XCB_ATOM_ANY,
                                   uint32_t maxBytes = 1 << 20);
  // A CARDINAL or WINDOW property's first 32-bit value.
  std::optional<uint32_t> property32(xcb_window_t window, xcb_atom_t name, xcb_atom_t type);

 private:
  void eventLoop();

  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_window_t ownWindow_ = XCB_WINDOW_NONE;
  xcb_atom_t stampAtom_ = XCB_ATOM_NONE;
  xcb_atom_t wakeAtom_ = XCB_ATOM_NONE;

  // Server time = calibrationServer_ + milliseconds elapsed since calibrationLocal_.
  xcb_timestamp_t calibrationServer_ = 0;
  std::chrono::steady_clock::time_point calibrationLocal_;

  std::mutex atomsMutex_;
  std::map<std::string, xcb_atom_t> atoms_;  // guarded by atomsMutex_

  std::mutex stampMutex_;
  std::condition_variable stampArrived_;
  uint64_t stampsSeen_ = 0;               // guarded by stampMutex_
  xcb_timestamp_t lastStamp_ = 0;         // guarded by stampMutex_
  bool eventsRunning_ = false;            // guarded by stampMutex_

  EventHandler handler_;
  std::atomic<bool> stopping_{false};
  std::thread eventThread_;
};

}  // namespace deskhand::x11
