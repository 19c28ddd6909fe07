#pragma once

// The protocol methods of the accessibility subsystem.

#include "deskhand/core/method_registry.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// The feature's rows and failures; each handler is declared beside its code.
void registerAccessibilityMethods(MethodRegistry& methods, platform::Platform& platform);

}  // namespace deskhand
