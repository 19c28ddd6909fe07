#pragma once

// The protocol methods of the windows subsystem.

#include "deskhand/core/json.h"
#include "deskhand/core/method_registry.h"
#include "deskhand/platform/platform.h"
#include "deskhand/windows/window_watching.h"

namespace deskhand {

JsonValue appWindows(platform::Platform& platform, const JsonObject& params);           // app_window_state.cpp
JsonValue restoreAppWindows(platform::Platform& platform, const JsonObject& params);    // app_window_state.cpp
JsonValue windowServerWindows(platform::Platform& platform, const JsonObject& params);  // window_server_state.cpp
JsonValue windowCatalog(platform::Platform& platform, const JsonObject& params);        // window_server_state.cpp
JsonValue captureWindow(platform::Platform& platform, const JsonObject& params);        // window_capture.cpp

// Rows "appWindows", "restoreAppWindows", "windowServerWindows", "windowCatalog", "watchApp",
// "captureWindow". The platform and the watchers outlive the table.
void registerWindowMethods(MethodRegistry& methods, platform::Platform& platform, WindowWatchers& watchers);

}  // namespace deskhand
