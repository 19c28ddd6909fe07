#pragma once

// What the user sees at one instant (the frontmost application and the pointer), and the
// receipt that compares it before and after posting input.

#include <cstdint>

#include "deskhand/core/json.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// {"helperPid", "frontmostPid", "frontmostId", "cursorX", "cursorY"}. Never fails: no
// frontmost app reads as 0 and "", an unreadable pointer as (0, 0).
JsonObject interactionSnapshot(platform::Platform& platform);

// {"posted": true, "targetPid", "targetAlive", "frontmostUnchanged", "cursorUnchanged",
// "before", "after"}: before as given, after taken now.
JsonObject inputReceipt(platform::Platform& platform, int32_t targetPid, const JsonObject& before);

// The protocol method "interactionSnapshot" (its params are ignored).
JsonValue interactionSnapshotMethod(platform::Platform& platform, const JsonObject& params);

}  // namespace deskhand
