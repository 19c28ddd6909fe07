#pragma once

// An application's windows as accessibility reports them, and restoring hidden and minimised
// windows.

#include "deskhand/core/json.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// {"trusted", "id", "name", "pid", "hidden", "terminated", "windows"}, read now. Throws the
// "application not responding" error when the application did not answer a read.
JsonObject appWindowState(platform::Platform& platform, const platform::RunningApplication& app);

// The application's "AXWindows"; empty when it cannot be read or is not a list of elements.
std::vector<platform::Element> applicationWindows(platform::Accessibility& ax, const platform::Element& application);

// The protocol methods "appWindows" and "restoreAppWindows".
JsonValue appWindows(platform::Platform& platform, const JsonObject& params);
JsonValue restoreAppWindows(platform::Platform& platform, const JsonObject& params);

}  // namespace deskhand
