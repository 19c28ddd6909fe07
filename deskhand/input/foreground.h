#pragma once

// Bringing an application to the front through the window server's front-process call, and
// giving the front back. The wait for the switch holds no thread between its looks.

#include <array>
#include <cstdint>

#include "deskhand/core/async_method.h"
#include "deskhand/core/json.h"
#include "deskhand/core/reply.h"
#include "deskhand/input/input_methods.h"

namespace deskhand {

// The window-server event record that names a window to a process being brought to the
// front; phase is 1 for the first record and 2 for the second.
std::array<uint8_t, 248> windowEventRecord(uint32_t windowId, uint8_t phase);

// The pid of the frontmost application; 0 when there is none.
int32_t frontProcessPid(InputContext& input);
// One look of the wait for a switch: pid is frontmost or reports itself active (pid 0: no
// application is frontmost). The wait looks every 20 ms for at most 1200 ms, then once more at
// frontProcessPid.
bool frontReached(InputContext& input, int32_t pid);
// Asks the window server to make pid frontmost, naming windowId (0: none) with two event
// records; false when it refused or a private function is missing.
bool setFront(InputContext& input, int32_t pid, uint32_t windowId);
// Raises the accessibility window of pid whose window number is windowId.
bool raiseWindow(InputContext& input, int32_t pid, uint32_t windowId);

// The protocol methods "bringToFront" and "restoreFront". They wait while the front switches
// without holding a thread: they answer through reply.
AsyncMethod bringToFront(InputContext& input, JsonObject params, Reply reply);
AsyncMethod restoreFront(InputContext& input, JsonObject params, Reply reply);

}  // namespace deskhand
