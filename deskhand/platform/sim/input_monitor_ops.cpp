/*
 * Lets a control command play the part of the user's keyboard, mouse or scroll wheel: the
 * "userInput" op checks the command's numbers, packs them into one platform event and hands it to
 * the input monitors of the desktop.
 */
#include <cmath>

#include "deskhand/platform/sim/control_ops.h"
#include "deskhand/platform/sim/sim_input_monitors.h"

namespace deskhand::sim {

namespace json = boost::json;

namespace {

// {"type", "keyCode"?, "flags"?, "deltaX"?, "deltaY"?}: one input event of the user, handed to
// the installed global monitors on the main thread; answers {"delivered": monitors reached}.
json::object userInputOp(SimDesktop& desktop, const json::object& command) {
  // Each integer is range-checked as int64_t before it is narrowed below; without the check a
  // keyCode of 65536 would wrap to 0 in the uint16_t cast and pass for another key.
  int64_t type = integerMember(command, "type");
  if (type < 0 || type > 63) throw CommandError{"\"type\": expected an event type from 0 to 63"};
  // An optional member that is absent counts as 0, while one that is present with a bad value
  // still throws.
  int64_t keyCode = command.if_contains("keyCode") ? integerMember(command, "keyCode") : 0;
  if (keyCode < 0 || keyCode > 0xFFFF) throw CommandError{"\"keyCode\": expected a key code from 0 to 65535"};
  int64_t flags = command.if_contains("flags") ? integerMember(command, "flags") : 0;
  if (flags < 0) throw CommandError{"\"flags\": expected a non-negative integer"};
  platform::InputEvent event;
  event.type = static_cast<int32_t>(type);
  event.keyCode = static_cast<uint16_t>(keyCode);
  event.modifierFlags = static_cast<uint64_t>(flags);
  event.scrollingDeltaX = command.if_contains("deltaX") ? numberMember(command, "deltaX") : 0.0;
  event.scrollingDeltaY = command.if_contains("deltaY") ? numberMember(command, "deltaY") : 0.0;
  // Reached only once the members have passed their checks, so a rejected command delivers
  // nothing.
  size_t delivered = SimInputMonitors::deliverUserInput(desktop, event);
  return json::object{{"delivered", delivered}};
}

}  // namespace

void addInputMonitorOps(ControlOpRegistry& registry) { registry.add("userInput", userInputOp); }

}  // namespace deskhand::sim
