#pragma once

// The protocol methods "postKey", "postScroll" and "postMouse": synthetic input posted straight
// to one process. They pause between posted events without holding a thread: they answer
// through reply.

#include "deskhand/core/async_method.h"
#include "deskhand/core/json.h"
#include "deskhand/core/reply.h"
#include "deskhand/input/input_methods.h"

namespace deskhand {

AsyncMethod postKey(InputContext& input, JsonObject params, Reply reply);
AsyncMethod postScroll(InputContext& input, JsonObject params, Reply reply);
AsyncMethod postMouse(InputContext& input, JsonObject params, Reply reply);

}  // namespace deskhand
