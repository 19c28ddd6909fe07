#pragma once

#include "deskhand/platform/window_list.h"
#include "deskhand/platform/x11/x11_connection.h"
#include "deskhand/platform/x11/x11_workspace.h"

namespace deskhand::x11 {

// The window list of an X session, front to back: open menus, tooltips and other
// override-redirect windows first, then the window manager's clients in its stacking order
// (_NET_CLIENT_LIST_STACKING). A window's number is its X window id (the client window, not
// the frame around it); its bounds are the visible window with the window manager's frame,
// in root coordinates; its owner is _NET_WM_PID and the owner's application name; it is on
// screen while it is viewable; its layer follows its EWMH type (docks 20, menus 101,
// tooltips 200, the desktop at the bottom). Thread-safe.
class X11WindowList final : public platform::WindowList {
 public:
  X11WindowList(X11Connection& x, X11Workspace& workspace) : x_(x), workspace_(workspace) {}

  std::optional<std::vector<platform::WindowRecord>> copyWindowInfo(uint32_t options, uint32_t relativeToWindow) override;

 private:
  X11Connection& x_;
  X11Workspace& workspace_;
};

}  // namespace deskhand::x11
