/*
 * Enters the input and focus methods in the method table, together with their errors. The snapshot
 * answers directly on the calling worker, while the others are coroutines that answer through a
 * reply. Only the three that post input are guarded by the expected-window check.
 */
#include "deskhand/input/input_methods.h"

#include "deskhand/input/foreground.h"
#include "deskhand/input/interaction_snapshot.h"
#include "deskhand/input/synthetic_input.h"
#include "deskhand/input/input_errors.h"

namespace deskhand {

namespace {

// A row of a method that pauses: the params are copied into the method's own state.
AsyncHandler pausing(InputContext& input, AsyncMethod (*method)(InputContext&, JsonObject, Reply)) {
  // The context is captured by reference and must outlive the handler. The coroutine's return
  // value is dropped, since its answer travels through the reply moved into it.
  return [&input, method](const JsonObject& params, Reply reply) { method(input, params, std::move(reply)); };
}

}  // namespace

void registerInputMethods(MethodRegistry& methods, InputContext& input) {
  methods.addErrors(kInputErrors);
  methods.add("interactionSnapshot", RunsOn::callingWorker, kUnguarded,
              bound(input.platform, interactionSnapshotMethod));
  methods.addAsync("bringToFront", kUnguarded, pausing(input, bringToFront));
  methods.addAsync("restoreFront", kUnguarded, pausing(input, restoreFront));
  methods.addAsync("postKey", kGuarded, pausing(input, postKey));
  methods.addAsync("postScroll", kGuarded, pausing(input, postScroll));
  methods.addAsync("postMouse", kGuarded, pausing(input, postMouse));
}

}  // namespace deskhand
