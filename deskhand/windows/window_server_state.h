#pragma once

// The window server's view of windows: those of one application (its helper processes
// included) and a catalog of every sizeable window.

#include "deskhand/core/json.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// {"id", "name", "pid", "rootPath", "windows"} for one application.
JsonObject windowServerState(platform::Platform& platform, const platform::RunningApplication& app);
// Every window with a number, an owner and a size above 1 x 1 point, in window-server order.
JsonArray windowServerCatalog(platform::WindowList& windowList);

// The protocol methods "windowServerWindows" and "windowCatalog".
JsonValue windowServerWindows(platform::Platform& platform, const JsonObject& params);
JsonValue windowCatalog(platform::Platform& platform, const JsonObject& params);

}  // namespace deskhand
