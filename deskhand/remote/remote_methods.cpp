/*
 * Puts the remote-control methods and their failures into the method table: the display methods
 * are bound to the main thread, while remote input runs on the serial queue, apart from the
 * watchdog that shares its locked state.
 */
#include "deskhand/remote/remote_methods.h"
#include "deskhand/remote/remote_errors.h"

namespace deskhand {

void registerRemoteMethods(MethodRegistry& methods, RemoteInput& remoteInput, OrvaleRemoteDisplayManager& displays) {
  methods.addErrors(kRemoteErrors);
  methods.addOnMain("remoteDisplayStatus", kUnguarded, boundOnMain(displays, remoteDisplayStatus));
  methods.addOnMain("remoteDisplayEnsure", kUnguarded, boundOnMain(displays, remoteDisplayEnsure));
  methods.addOnMain("remoteDisplayRelease", kUnguarded, boundOnMain(displays, remoteDisplayRelease));
  methods.add("remoteDesktopInput", RunsOn::serialQueue, kUnguarded,
              [&remoteInput](const JsonObject& params) { return remoteInput.remoteDesktopInput(params); });
}

}  // namespace deskhand
