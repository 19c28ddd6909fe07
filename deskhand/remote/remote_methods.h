#pragma once

// The protocol methods of the remote-control session.

#include "deskhand/core/method_registry.h"
#include "deskhand/remote/remote_display.h"
#include "deskhand/remote/remote_input_state.h"

namespace deskhand {

// The feature's rows and failures; each handler is declared beside its code. The state outlives
// the table. The end-of-input
// release (RemoteInput::releaseRemoteInput) is the composition root's to hook to the kernel.
void registerRemoteMethods(MethodRegistry& methods, RemoteInput& remoteInput, OrvaleRemoteDisplayManager& displays);

}  // namespace deskhand
