#pragma once

// Starting an installed application and waiting for its first window.

#include "deskhand/core/json.h"
#include "deskhand/core/method_registry.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// "launchApplication" {"app", "timeout"?} answers later with
//   {"pid", "id", "name", "window": {"id", "pid", "title", "x", "y", "w", "h"} | null,
//    "alreadyOpen"?, "timedOut"?, "cancelled"?, "elapsedMs"}
// "app" is an installed application's identifier or name. The answer comes when a window of
// the application (the process started, or a running process of the same application: a
// single-instance application hands the start over to the copy that runs) appears on screen
// that was not there before the start. When none appears within "timeout" seconds (default
// 10, at most 60), an application window already on screen is the answer ("alreadyOpen"),
// else "window" is null and "timedOut" true. Failures: 51 (nothing installed under that name),
// 52 (the program could not be run), 53 (it ended without a window and no copy of it runs).
void launchApplication(platform::Platform& platform, const JsonObject& params, const Reply& reply);

void registerLaunchMethod(MethodRegistry& methods, platform::Platform& platform);

}  // namespace deskhand
