#pragma once

// The protocol methods of input and focus.

#include "deskhand/core/method_registry.h"
#include "deskhand/input/private_lookups.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// What input and focus work with: the platform and the private functions looked up at
// start-up.
struct InputContext {
  platform::Platform& platform;
  const PrivateLookups& lookups;
};

// The feature's rows and failures; each handler is declared beside its code. The context
// outlives the table.
void registerInputMethods(MethodRegistry& methods, InputContext& input);

}  // namespace deskhand
