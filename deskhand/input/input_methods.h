#pragma once

// The protocol methods of input and focus.

#include "deskhand/core/async_method.h"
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
// These pause (between posted events, while the front switches) without holding a thread: they
// answer through reply.
AsyncMethod postKey(InputContext& input, JsonObject params, Reply reply);
AsyncMethod postScroll(InputContext& input, JsonObject params, Reply reply);
AsyncMethod postMouse(InputContext& input, JsonObject params, Reply reply);
AsyncMethod bringToFront(InputContext& input, JsonObject params, Reply reply);
AsyncMethod restoreFront(InputContext& input, JsonObject params, Reply reply);

// Rows "interactionSnapshot", "bringToFront", "restoreFront", "postKey", "postScroll",
// "postMouse". The context outlives the table.
void registerInputMethods(MethodRegistry& methods, InputContext& input);

}  // namespace deskhand
