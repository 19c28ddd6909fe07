#include "deskhand/input/input_methods.h"

namespace deskhand {

void registerInputMethods(MethodRegistry& methods, InputContext& input) {
  methods.add("interactionSnapshot", RunsOn::callingWorker, kUnguarded,
              bound(input.platform, interactionSnapshotMethod));
  methods.add("bringToFront", RunsOn::callingWorker, kUnguarded, bound(input, bringToFront));
  methods.add("restoreFront", RunsOn::callingWorker, kUnguarded, bound(input, restoreFront));
  methods.add("postKey", RunsOn::callingWorker, kGuarded, bound(input, postKey));
  methods.add("postScroll", RunsOn::callingWorker, kGuarded, bound(input, postScroll));
  methods.add("postMouse", RunsOn::callingWorker, kGuarded, bound(input, postMouse));
}

}  // namespace deskhand
