#pragma once

// The protocol methods of input and focus.

#include "deskhand/core/json.h"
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

JsonValue interactionSnapshotMethod(platform::Platform& platform, const JsonObject& params);
JsonValue postKey(InputContext& input, const JsonObject& params);
JsonValue postScroll(InputContext& input, const JsonObject& params);
JsonValue postMouse(InputContext& input, const JsonObject& params);
JsonValue bringToFront(InputContext& input, const JsonObject& params);
JsonValue restoreFront(InputContext& input, const JsonObject& params);

// Rows "interactionSnapshot", "bringToFront", "restoreFront", "postKey", "postScroll",
// "postMouse". The context outlives the table.
void registerInputMethods(MethodRegistry& methods, InputContext& input);

}  // namespace deskhand
