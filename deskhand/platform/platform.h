#pragma once

#include "deskhand/platform/accessibility.h"
#include "deskhand/platform/capture.h"
#include "deskhand/platform/displays.h"
#include "deskhand/platform/input_monitor.h"
#include "deskhand/platform/pasteboard.h"
#include "deskhand/platform/events.h"
#include "deskhand/platform/private_functions.h"
#include "deskhand/platform/system.h"
#include "deskhand/platform/window_list.h"
#include "deskhand/platform/workspace.h"

namespace deskhand::platform {

// Every facility the service reaches the operating system through. Built by main from the
// chosen backend; the facilities outlive the service.
struct Platform {
  System& system;
  WindowList& windowList;
  PrivateFunctions& privateFunctions;
  Accessibility& accessibility;
  Workspace& workspace;
  Pasteboards& pasteboards;
  Displays& displays;
  InputMonitors& inputMonitors;
  Events& events;
  Capture& capture;
};

}  // namespace deskhand::platform
