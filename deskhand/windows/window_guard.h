#pragma once

#include "deskhand/core/json.h"
#include "deskhand/platform/window_list.h"

namespace deskhand {

// The window guard: true when the params ask for no check ("expectedWindow" missing or not
// an object) or when the window server still shows the expected window with the same owner
// and the same frame (live values rounded half away from zero, expected values exact).
bool observedWindowMatches(platform::WindowList& windowList, const JsonObject& params);

}  // namespace deskhand
