#pragma once

// Notices when the X display goes away under a running service.
//
// A connection that nobody reads learns that the server closed it only at its next request,
// so the watch keeps a connection of its own (no events selected) with a thread blocked on
// its socket: the server's end of it closing wakes that thread at once. Every period it also
// asks each connection it was given whether it broke (xcb_connection_has_error): one
// connection can break on its own, and a facility without it can do nothing.
//
// lost runs once, on the watch's thread, with a sentence saying what broke.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "deskhand/platform/x11/x11_connection.h"

namespace deskhand::x11 {

class DisplayWatch {
 public:
  // A connection to check: its name in the sentence, and whether it is still healthy.
  struct Check {
    std::string name;
    std::function<bool()> healthy;
  };

  // Opens the watch's connection to displayName ("" = $DISPLAY); throws DisplayError when it
  // cannot. The checks and lost are called on the watch's thread only.
  DisplayWatch(const std::string& displayName, std::vector<Check> checks, std::function<void(const std::string&)> lost,
               std::chrono::milliseconds period = std::chrono::milliseconds(500));
  // Stops the thread (lost is not called afterwards).
  ~DisplayWatch();
  DisplayWatch(const DisplayWatch&) = delete;
  DisplayWatch& operator=(const DisplayWatch&) = delete;

 private:
  void run();

  X11Connection connection_;
  std::vector<Check> checks_;
  std::function<void(const std::string&)> lost_;
  std::chrono::milliseconds period_;
  int stopFd_ = -1;  // an eventfd: written to stop the thread
  std::thread thread_;
};

}  // namespace deskhand::x11
