#pragma once

// The real Linux desktop: every facility of the platform on one X display. The X11 side
// (system, workspace, window list, capture, displays, private functions) is built here on one
// shared connection; the accessibility facility (AT-SPI) and the input facilities (events,
// pasteboards, input monitors) are built by their own factories and handed in.

#include <functional>
#include <memory>
#include <string>

#include "deskhand/platform/platform.h"
#include "deskhand/platform/x11/desktop_entries.h"
#include "deskhand/platform/x11/x11_capture.h"
#include "deskhand/platform/x11/x11_connection.h"
#include "deskhand/platform/x11/x11_displays.h"
#include "deskhand/platform/x11/x11_private_functions.h"
#include "deskhand/platform/x11/x11_system.h"
#include "deskhand/platform/x11/x11_window_list.h"
#include "deskhand/platform/x11/x11_workspace.h"

namespace deskhand::x11 {

// The facilities built outside this folder.
struct X11PlatformParts {
  std::unique_ptr<platform::Accessibility> accessibility;
  std::unique_ptr<platform::Events> events;
  std::unique_ptr<platform::Pasteboards> pasteboards;
  std::unique_ptr<platform::InputMonitors> inputMonitors;
  // Makes an application frontmost through the window manager (front switching).
  std::function<bool(int32_t pid, uint32_t windowId)> activate;
  // Pids of applications known only to the accessibility bus; may be empty.
  std::function<std::vector<int32_t>()> extraPids;
  // The window list's number of an application's window element (_AXUIElementGetWindow);
  // may be empty: then no element has one.
  X11PrivateFunctions::WindowNumber windowNumber;
};

class X11Platform {
 public:
  // Opens the display ("" = $DISPLAY); throws DisplayError when it cannot. Every part must
  // be given.
  X11Platform(const std::string& displayName, X11PlatformParts parts);
  ~X11Platform();

  platform::Platform& platform() { return *platform_; }
  X11Connection& connection() { return *connection_; }
  X11Workspace& workspace() { return *workspace_; }
  X11Capture& capture() { return *capture_; }

 private:
  std::unique_ptr<X11Connection> connection_;
  DesktopEntries entries_;
  X11PlatformParts parts_;
  std::unique_ptr<X11System> system_;
  std::unique_ptr<X11Workspace> workspace_;
  std::unique_ptr<X11WindowList> windowList_;
  std::unique_ptr<X11Capture> capture_;
  std::unique_ptr<X11Displays> displays_;
  std::unique_ptr<X11PrivateFunctions> privateFunctions_;
  std::unique_ptr<platform::Platform> platform_;
};

}  // namespace deskhand::x11
