#pragma once

// The protocol methods of the windows subsystem.

#include "deskhand/core/method_registry.h"
#include "deskhand/platform/platform.h"
#include "deskhand/windows/window_capture.h"
#include "deskhand/windows/window_watching.h"

namespace deskhand {

// The feature's rows and failures; each handler is declared beside its code. The platform,
// the watchers and the capture slots outlive the table.
void registerWindowMethods(MethodRegistry& methods, platform::Platform& platform, WindowWatchers& watchers,
                           CaptureSlots& captureSlots);

}  // namespace deskhand
