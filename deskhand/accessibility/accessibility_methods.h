#pragma once

// The protocol methods of the accessibility subsystem.

#include "deskhand/core/method_registry.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// Rows "axTree", "performAXAction" and "setAXValue" (guarded), "selectAXText", and the
// element queries "findElements" and "waitFor".
void registerAccessibilityMethods(MethodRegistry& methods, platform::Platform& platform);

}  // namespace deskhand
