#pragma once

// The window guard: methods that post input or change an element carry the window they were
// planned on ("expectedWindow"), and are refused with the stale-window result when the window
// server no longer shows it so. Used by the dispatcher (through the check installed in the
// method table) and again by the methods that act after a delay.

#include "deskhand/core/json.h"
#include "deskhand/core/method_registry.h"
#include "deskhand/platform/window_list.h"

namespace deskhand {

// True when the params ask for no check ("expectedWindow" missing or not an object) or when
// the window server still shows the expected window with the same owner and the same frame
// (live values rounded half away from zero, expected values exact).
bool observedWindowMatches(platform::WindowList& windowList, const JsonObject& params);

// {"status": "stale-window", "posted": false, "windowChanged": true}
JsonObject staleWindowResult();

// The check for the method table: the stale-window result when the window changed.
WindowGuardCheck windowGuardCheck(platform::WindowList& windowList);

}  // namespace deskhand
