/*
 * Runs one thread that waits on its own X socket and on a stop eventfd, and wakes at least once a
 * period to ask the given checks. The first break it finds goes to the lost callback, and the
 * thread then ends. The destructor wakes the thread through the eventfd and joins it, so the
 * callback must not destroy the watch.
 */
#include "deskhand/platform/x11/x11_display_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace deskhand::x11 {

DisplayWatch::DisplayWatch(const std::string& displayName, std::vector<Check> checks,
                           std::function<void(const std::string&)> lost, std::chrono::milliseconds period)
    : connection_(displayName), checks_(std::move(checks)), lost_(std::move(lost)), period_(period) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) throw DisplayError("cannot watch the X display " + connection_.displayName());
  thread_ = std::thread([this] { run(); });
}

DisplayWatch::~DisplayWatch() {
  // The counter is not read back, so the eventfd stays readable and a stop written while the
  // thread is busy in a check is seen at its next poll.
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(stopFd_);
}

void DisplayWatch::run() {
  xcb_connection_t* c = connection_.xcb();
  for (;;) {
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(period_.count()));
    if (ready > 0 && fds[0].revents != 0) return;
    // Reading is what tells XCB that the server closed its end (nothing else comes: no
    // events are selected, no requests sent).
    if (ready > 0 && fds[1].revents != 0) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
    }
    // A timeout (0) or an interrupted poll (-1) comes here too.
    std::string why;
    if (xcb_connection_has_error(c)) {
      why = "the X display " + connection_.displayName() + " closed the connection";
    } else {
      for (const Check& check : checks_) {
        if (!check.healthy()) {
          why = "the connection of " + check.name + " to the X display " + connection_.displayName() + " broke";
          break;
        }
      }
    }
    if (!why.empty()) {
      lost_(why);
      return;
    }
  }
}

}  // namespace deskhand::x11
