/*
 * Switches the frontmost application and hands the front back later. Both methods validate their
 * pids, ask for the switch, then poll until the application is in front or the time runs out,
 * since an accepted request does not mean the switch has happened. Bringing to the front also
 * reports who was in front before, so that a caller has a pid to pass back when restoring. Raising
 * one window is a separate step through accessibility, and its outcome does not affect the wait.
 */
#include "deskhand/input/foreground.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "deskhand/core/params.h"
#include "deskhand/core/service_error.h"
#include "deskhand/input/input_methods.h"
#include "deskhand/platform/ax_names.h"
#include "deskhand/input/input_errors.h"

namespace deskhand {

namespace {

constexpr double kFrontWaitSeconds = 1.2;
constexpr std::chrono::milliseconds kFrontPoll{20};

// An unreadable pointer counts as (0, 0), so two failed readings compare as an unmoved pointer.
platform::Point pointerOrOrigin(InputContext& input) {
  return platform::pointerLocation(input.platform.events).value_or(platform::Point{0, 0});
}

// A record can still be returned for an application that has ended, so its presence alone is not
// enough.
bool running(const std::optional<platform::RunningApplication>& app) { return app && !app->terminated; }

}  // namespace

std::array<uint8_t, 248> windowEventRecord(uint32_t windowId, uint8_t phase) {
  // Starts zero-filled, so the bytes not written below are 0.
  std::array<uint8_t, 248> record{};
  record[0x04] = 0xF8;
  record[0x08] = phase;
  for (size_t i = 0x20; i <= 0x2F; ++i) record[i] = 0xFF;
  record[0x3A] = 0x10;
  // The window number is stored low byte first: 0x01020304 becomes 04 03 02 01 at 0x3C to 0x3F.
  for (size_t i = 0; i < 4; ++i) record[0x3C + i] = static_cast<uint8_t>(windowId >> (8 * i));
  return record;
}

int32_t frontProcessPid(InputContext& input) {
  std::optional<platform::RunningApplication> front = input.platform.workspace.frontmostApplication();
  return front ? front->pid : 0;
}

bool frontReached(InputContext& input, int32_t pid) {
  platform::Workspace& workspace = input.platform.workspace;
  std::optional<platform::RunningApplication> front = workspace.frontmostApplication();
  if (front && front->pid == pid) return true;
  if (!front && pid == 0) return true;
  // Being active counts as well as being frontmost, so the wait can end even while the workspace
  // names another application, or none, as frontmost.
  std::optional<platform::RunningApplication> app = workspace.applicationWithPid(pid);
  return running(app) && app->active;
}

// True means the request was accepted, not that the application is in front yet; callers poll for
// that.
bool setFront(InputContext& input, int32_t pid, uint32_t windowId) {
  if (!input.lookups.setFrontProcess || !input.lookups.getProcessForPID) {
    // Without the private front-process call, a desktop whose window manager takes
    // activation requests switches that way.
    return input.platform.workspace.activateApplication(pid, windowId);
  }
  platform::PrivateFunctions& functions = input.platform.privateFunctions;
  platform::ProcessSerialNumber psn;
  // Fills in psn, which the calls below use to name the process, so a nonzero status ends the
  // attempt here.
  if (functions.getProcessForPID(*input.lookups.getProcessForPID, pid, psn) != 0) return false;
  if (functions.setFrontProcessWithOptions(*input.lookups.setFrontProcess, psn, windowId, input.lookups.kCPSUserGenerated) != 0) {
    return false;
  }
  // The records go out only after the switch was accepted, phase 1 before phase 2, and not at all
  // when no window is named.
  if (windowId != 0 && input.lookups.postEventRecord) {
    // The outcome of the records does not change whether the switch was accepted.
    functions.postEventRecordTo(*input.lookups.postEventRecord, psn, windowEventRecord(windowId, 0x01));
    functions.postEventRecordTo(*input.lookups.postEventRecord, psn, windowEventRecord(windowId, 0x02));
  }
  return true;
}

// Accessibility windows do not carry the window server's number in their attributes here, so each
// one is mapped to its number through a private call until one matches. False covers a missing
// lookup, an unreadable window list, no match and a refused raise alike.
bool raiseWindow(InputContext& input, int32_t pid, uint32_t windowId) {
  if (windowId == 0 || !input.lookups.axGetWindow) return false;
  platform::Accessibility& accessibility = input.platform.accessibility;
  platform::Element application = accessibility.applicationElement(pid);
  if (!application) return false;
  platform::AttributeResult windows = accessibility.copyAttributeValue(application, ax::kWindows);
  if (windows.error != platform::kAXErrorSuccess) return false;
  const auto* list = std::get_if<std::vector<platform::Element>>(&windows.value);
  if (!list) return false;
  for (const platform::Element& window : *list) {
    uint32_t id = 0;
    if (input.platform.privateFunctions.axUIElementGetWindow(*input.lookups.axGetWindow, window, id) !=
        platform::kAXErrorSuccess) {
      // One window whose number cannot be read does not end the search.
      continue;
    }
    if (id == windowId) return accessibility.performAction(window, ax::kRaiseAction) == platform::kAXErrorSuccess;
  }
  return false;
}

// The params are taken by value because the coroutine outlives the call that started it: a
// reference to the caller's object could dangle after the first pause. Bad targets are refused
// before anything is switched.
AsyncMethod bringToFront(InputContext& input, JsonObject params, Reply reply) {
  platform::Workspace& workspace = input.platform.workspace;
  std::optional<int32_t> pid = integerParam<int32_t>(params, "pid");
  if (!pid || *pid < 1 || !running(workspace.applicationWithPid(*pid))) {
    throw ServiceError(kFrontTargetNotRunning);
  }
  // An unusable window number names no window.
  const uint32_t windowId = integerParam<uint32_t>(params, "windowId").value_or(0);
  const bool raise = boolParam(params, "raise").value_or(false);

  // Both readings must come before the switch; later ones would describe the new application and a
  // pointer that may have moved.
  std::optional<platform::RunningApplication> previous = workspace.frontmostApplication();
  const platform::Point cursorBefore = pointerOrOrigin(input);

  bool front = false, wasFront = false, switched = false, raised = false;
  if (previous && previous->pid == *pid) {
    wasFront = true;
    // The application is already in front, so no switch is requested and "switched" stays false;
    // only the window order may change.
    raised = raise && raiseWindow(input, *pid, windowId);
  } else {
    switched = setFront(input, *pid, windowId);
    raised = raise && raiseWindow(input, *pid, windowId);
  }
  // After a refused switch there is nothing to wait for, and "front" is reported as false.
  if (wasFront || switched) {
    // Until the application is in front, looking every 20 ms for at most 1.2 s.
    platform::System& system = input.platform.system;
    const double deadline = system.uptimeSeconds() + kFrontWaitSeconds;
    // The first look comes before any pause, so an application already in front answers at once.
    // With 20 ms pauses, 1.2 s allows about 60 looks.
    while (!front && system.uptimeSeconds() < deadline) {
      front = frontReached(input, *pid);
      if (!front) co_await pauseFor(reply, kFrontPoll);
    }
    // The last look is stricter than those in the loop: only being frontmost counts, not merely
    // being active.
    if (!front) front = frontProcessPid(input) == *pid;
  }
  // Read after the wait, so the comparison covers the whole switch.
  const platform::Point cursorAfter = pointerOrOrigin(input);

  int64_t previousPid = 0;
  std::string previousId, previousName;
  // When the target was already in front there is nothing to give back, so the previous fields
  // stay 0 and empty.
  if (!wasFront && previous) {
    previousPid = previous->pid;
    // The identifier and the name stand in for each other, so both are empty only when the
    // application offers neither.
    previousId = previous->bundleIdentifier ? *previous->bundleIdentifier : previous->localizedName.value_or("");
    previousName = previous->localizedName ? *previous->localizedName : previous->bundleIdentifier.value_or("");
  }
  co_return JsonObject{
      {"front", front},
      {"wasFront", wasFront},
      {"switched", switched},
      {"raised", raised},
      {"previousPid", previousPid},
      {"previousId", previousId},
      {"previousName", previousName},
      {"cursorUnchanged", std::fabs(cursorBefore.x - cursorAfter.x) < 0.5 && std::fabs(cursorBefore.y - cursorAfter.y) < 0.5},
  };
}

// Gives the front back only if the target still holds it, so that a user who has switched
// elsewhere meanwhile is not pulled away. Refusals are answered as results with a reason, not
// thrown.
AsyncMethod restoreFront(InputContext& input, JsonObject params, Reply reply) {
  std::optional<int32_t> pid = integerParam<int32_t>(params, "pid");
  // A target that cannot be a pid is never frontmost: the check fails rather than being skipped.
  std::optional<int32_t> targetPid = integerParam<int32_t>(params, "targetPid");
  if (!pid || *pid < 1 || !running(input.platform.workspace.applicationWithPid(*pid))) {
    co_return JsonObject{{"restored", false}, {"reason", "previous app is gone"}};
  }
  // With targetPid 500, the restore goes on only while 500 is frontmost. Without a usable
  // targetPid it ends here, and with one below 1 the frontmost application is not compared at all.
  if ((!targetPid || *targetPid >= 1) && (!targetPid || frontProcessPid(input) != *targetPid)) {
    co_return JsonObject{{"restored", false}, {"reason", "user moved on"}};
  }
  // Window 0 means no event records are posted: the application comes forward without a particular
  // window being named.
  if (!setFront(input, *pid, 0)) co_return JsonObject{{"restored", false}, {"reason", "front switch refused"}};
  platform::System& system = input.platform.system;
  const double deadline = system.uptimeSeconds() + kFrontWaitSeconds;
  bool front = false;
  while (!front && system.uptimeSeconds() < deadline) {
    front = frontReached(input, *pid);
    if (!front) co_await pauseFor(reply, kFrontPoll);
  }
  if (!front) front = frontProcessPid(input) == *pid;
  // Running out of time gives false without a reason, unlike the refusals above.
  co_return JsonObject{{"restored", front}};
}

}  // namespace deskhand
