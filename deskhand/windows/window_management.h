#pragma once

// Moving, sizing, minimising, maximising, restoring and closing a window through the window
// manager, each answered once the window list shows it done.

#include "deskhand/core/json.h"
#include "deskhand/core/method_registry.h"
#include "deskhand/core/reply.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// "manageWindow" {"windowId", "action", "x"?, "y"?, "w"?, "h"?, "expectedWindow"?} answers
// later with {"windowId", "action", "window": its row afterwards ({"id", "pid", "title", "x",
// "y", "w", "h", "onScreen"}), null once closed}. "action": "move" (to "x", "y"), "resize" (to
// "w", "h"), "minimize", "maximize", "restore", "close". The answer comes when the window list
// shows the change (within 2 points for a frame), within kWindowChangePatience; otherwise code
// 57 says what the window is like instead (a window whose application asks before closing
// stays open). Code 55: bad params; code 56: no such window (or the desktop takes no such
// request).
void manageWindow(platform::Platform& platform, const JsonObject& params, const Reply& reply);

inline constexpr auto kWindowChangePatience = std::chrono::seconds(3);

void registerWindowManagement(MethodRegistry& methods, platform::Platform& platform);

}  // namespace deskhand
