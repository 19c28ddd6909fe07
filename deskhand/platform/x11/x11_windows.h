#pragma once

// What the X server knows about the top-level windows: the window manager's clients and the
// override-redirect windows (menus, tooltips, pop-ups) that it does not manage, read with
// pipelined requests (a few round trips however many windows there are).

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deskhand/platform/x11/x11_connection.h"

namespace deskhand::x11 {

// Layers, in the numbering the window list speaks (the home platform's window levels).
enum WindowLayer : int32_t {
  kLayerDesktop = -2147483627,  // the desktop (below everything)
  kLayerNormal = 0,
  kLayerFloating = 3,           // kept above the others
  kLayerDock = 20,              // docks and panels
  kLayerStatus = 25,            // notifications
  kLayerPopUpMenu = 101,        // menus, combo-box lists
  kLayerHelp = 200,             // tooltips
  kLayerDragging = 500,         // drag-and-drop icons
};

struct TopLevelWindow {
  xcb_window_t id = XCB_WINDOW_NONE;        // the client window (the window's number)
  xcb_window_t topLevel = XCB_WINDOW_NONE;  // its child of the root (the frame, or itself)
  bool managed = false;                     // a client of the window manager
  std::optional<int32_t> pid;               // _NET_WM_PID of a process on this machine
  std::optional<std::string> title;         // _NET_WM_NAME, else WM_NAME
  int32_t layer = kLayerNormal;
  bool desktop = false;                     // the desktop window
  bool skipTaskbar = false;
  bool normalType = true;                   // a normal window or a dialog, not a dock, menu...
  bool viewable = false;                    // mapped, and every ancestor too
  bool iconic = false;                      // minimised
  std::optional<RootRect> bounds;           // the visible window with its frame, root coordinates
  RootRect client;                          // the client window itself, root coordinates
  // What a client-side decorated window draws around itself (_GTK_FRAME_EXTENTS: left,
  // right, top, bottom), when it says.
  std::optional<std::array<int32_t, 4>> clientShadow;
};

// Which windows to read.
struct SurveyOptions {
  bool includeUnmanaged = true;  // the override-redirect windows that are mapped
  // Only this window (when it is one of the top-level windows); 0: all.
  xcb_window_t only = XCB_WINDOW_NONE;
};

// Front to back: the viewable unmanaged windows first (they are above every managed one),
// then the window manager's clients in its stacking order. An empty list when the server
// cannot be read.
std::vector<TopLevelWindow> surveyWindows(X11Connection& x, const SurveyOptions& options = {});

// The window that _NET_ACTIVE_WINDOW names, or XCB_WINDOW_NONE.
xcb_window_t activeWindow(X11Connection& x);

// Whether a pid from _NET_WM_PID belongs to this machine: the window's WM_CLIENT_MACHINE is
// this host's name (or is not set).
bool isLocalClientMachine(const std::optional<std::string>& machine);

}  // namespace deskhand::x11
