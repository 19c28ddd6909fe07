#pragma once

// The protocol methods of the windows subsystem.

#include "deskhand/core/json.h"
#include "deskhand/core/method_registry.h"
#include "deskhand/platform/platform.h"
#include "deskhand/windows/window_capture.h"
#include "deskhand/windows/window_watching.h"

namespace deskhand {

JsonValue appWindows(platform::Platform& platform, const JsonObject& params);           // app_window_state.cpp
JsonValue restoreAppWindows(platform::Platform& platform, const JsonObject& params);    // app_window_state.cpp
JsonValue windowServerWindows(platform::Platform& platform, const JsonObject& params);  // window_server_state.cpp
JsonValue windowCatalog(platform::Platform& platform, const JsonObject& params);        // window_server_state.cpp

// Rows "appWindows", "restoreAppWindows", "windowServerWindows", "windowCatalog", "watchApp",
// "captureWindow" (window_capture.h). The platform, the watchers and the capture slots outlive
// the table.
void registerWindowMethods(MethodRegistry& methods, platform::Platform& platform, WindowWatchers& watchers,
                           CaptureSlots& captureSlots);

}  // namespace deskhand
