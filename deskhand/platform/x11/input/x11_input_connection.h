#pragma once

// An X11Connection of one input facility, with an event thread of its own.
//
// Each facility of this folder (events, front switching, pasteboards, input monitors) opens
// its own connection so that the events it selects (mapping changes, pongs, selection
// requests, raw input) reach exactly the code that waits for them. The connection owns a
// small unmapped input-only window: the facility's property holder, selection owner and
// wake-up target.
//
// Threading: as X11Connection, every call may come from any thread. The event handler runs on
// the event thread only, in the order the server sent the events.

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/x11/x11_connection.h"

namespace deskhand::x11 {

class InputConnection {
 public:
  using EventHandler = std::function<void(const xcb_generic_event_t& event)>;

  // displayName "" means $DISPLAY. Throws DisplayError when the display cannot be opened or
  // does not answer.
  explicit InputConnection(const std::string& displayName);
  ~InputConnection();
  InputConnection(const InputConnection&) = delete;
  InputConnection& operator=(const InputConnection&) = delete;

  X11Connection& x11() { return connection_; }
  xcb_connection_t* xcb() const { return connection_.xcb(); }
  xcb_window_t root() const { return connection_.root(); }
  // The facility's own window: unmapped, input-only, a child of the root.
  xcb_window_t ownWindow() const { return ownWindow_; }
  // False once the connection has broken; every request then fails quietly.
  bool healthy() const { return connection_.ok(); }
  xcb_atom_t atom(std::string_view name) { return connection_.atom(name); }

  // The server's time now, in milliseconds, estimated from the time of a property change
  // made at connection time; it does not run ahead of the server's clock.
  xcb_timestamp_t serverTime() const;
  // A timestamp taken from the server right now (a property change of own window, round trip
  // through the event thread); nullopt on time-out or before startEvents.
  std::optional<xcb_timestamp_t> freshTimestamp(std::chrono::milliseconds timeout);

  // Starts the event thread: handler receives every event except the connection's own
  // wake-ups and timestamps. Call once.
  void startEvents(EventHandler handler);
  // Stops the event thread and waits for it: no handler call happens afterwards. The owner
  // calls it before destroying what its handler uses; the destructor calls it too.
  void stopEvents();

 private:
  void eventLoop();

  X11Connection connection_;
  xcb_window_t ownWindow_ = XCB_WINDOW_NONE;
  xcb_atom_t stampAtom_ = XCB_ATOM_NONE;
  xcb_atom_t wakeAtom_ = XCB_ATOM_NONE;

  // Server time = calibrationServer_ + milliseconds elapsed since calibrationLocal_.
  xcb_timestamp_t calibrationServer_ = 0;
  std::chrono::steady_clock::time_point calibrationLocal_;

  Mutex stampMutex_;
  std::condition_variable stampArrived_;
  uint64_t stampsSeen_ GUARDED_BY(stampMutex_) = 0;
  xcb_timestamp_t lastStamp_ GUARDED_BY(stampMutex_) = 0;
  bool eventsRunning_ GUARDED_BY(stampMutex_) = false;

  EventHandler handler_;
  std::atomic<bool> stopping_{false};
  std::thread eventThread_;
};

// Waits for the first event that matches, draining XCB's queue before each wait; other
// events are dropped. Only for connections whose events no thread of theirs reads.
template <class Match>
Reply<xcb_generic_event_t> awaitEvent(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline,
                                      Match match);

}  // namespace deskhand::x11

#include <poll.h>

namespace deskhand::x11 {

template <class Match>
Reply<xcb_generic_event_t> awaitEvent(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline,
                                      Match match) {
  for (;;) {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      Reply<xcb_generic_event_t> event(raw);
      if (match(*event)) return event;
    }
    if (xcb_connection_has_error(c)) return nullptr;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return nullptr;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
}

}  // namespace deskhand::x11
