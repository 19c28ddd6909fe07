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

}  // namespace deskhand
