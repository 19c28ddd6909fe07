#pragma once

// Front switching on an X11 desktop, for the Workspace facility.
//
// The window manager makes a window active when asked with a _NET_ACTIVE_WINDOW client
// message; the request says it comes from a pager (source indication 2) and carries a user
// time, so that focus-stealing prevention lets it through, and it de-iconifies a minimised
// window. The switch is confirmed by reading _NET_ACTIVE_WINDOW back.
//
// Thread-safe: any thread may switch at any time; concurrent switches race in the window
// manager as they would on any desktop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace deskhand::x11 {

class X11FrontSwitcher {
 public:
  virtual ~X11FrontSwitcher() = default;

  enum class Outcome {
    refused,    // no window manager that takes the request, or the process has no window
    requested,  // asked, but the active window did not change within the wait
    confirmed,  // _NET_ACTIVE_WINDOW now names a window of the process
  };

  // Activates windowId when it is a managed window of pid, else pid's frontmost managed
  // window, and waits up to `wait` for the window manager to report a window of pid active.
  virtual Outcome activate(int32_t pid, uint32_t windowId,
                           std::chrono::milliseconds wait = std::chrono::milliseconds(100)) = 0;

  // The process owning the active window (_NET_ACTIVE_WINDOW), 0 when none or unknown.
  virtual int32_t activePid() = 0;
};

// Opens its own connection to the display ("" = $DISPLAY). Throws DisplayError when the
// display cannot be opened.
std::unique_ptr<X11FrontSwitcher> makeX11FrontSwitcher(const std::string& displayName = "");

}  // namespace deskhand::x11
