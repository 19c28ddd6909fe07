/*
 * Records the frontmost application and the pointer, and compares two such records around posted
 * input. The caller takes a snapshot before posting and passes it to the receipt, which takes the
 * second one itself, so the receipt has to be built after the input is posted.
 */
#include "deskhand/input/interaction_snapshot.h"

#include <cmath>

#include "deskhand/core/params.h"

namespace deskhand {

JsonObject interactionSnapshot(platform::Platform& platform) {
  std::optional<platform::RunningApplication> front = platform.workspace.frontmostApplication();
  platform::Point cursor = platform::pointerLocation(platform.events).value_or(platform::Point{0, 0});
  int64_t frontmostPid = front ? front->pid : 0;
  std::string frontmostId;
  // The name stands in when there is no bundle identifier.
  if (front) frontmostId = front->bundleIdentifier ? *front->bundleIdentifier : front->localizedName.value_or("");
  return JsonObject{
      {"helperPid", platform.system.ownPid()},
      {"frontmostPid", frontmostPid},
      {"frontmostId", frontmostId},
      {"cursorX", cursor.x},
      {"cursorY", cursor.y},
  };
}

JsonObject inputReceipt(platform::Platform& platform, int32_t targetPid, const JsonObject& before) {
  // Taken before the target is looked up, to stay close to the moment of posting.
  JsonObject after = interactionSnapshot(platform);
  auto frontmostPid = [](const JsonObject& snapshot) {
    // A value that cannot be read as an integer counts as 0, the same as no frontmost application.
    return truncatedInteger<int64_t>(number(snapshot, "frontmostPid")).value_or(0);
  };
  std::optional<platform::RunningApplication> target = platform.workspace.applicationWithPid(targetPid);
  bool targetAlive = target && !target->terminated;
  bool frontmostUnchanged = frontmostPid(before) == frontmostPid(after);
  // The tolerance applies to each axis: a move from 100 to 100.005 counts as unchanged, one to
  // 100.02 does not.
  bool cursorUnchanged = std::fabs(number(before, "cursorX") - number(after, "cursorX")) < 0.01 &&
                         std::fabs(number(before, "cursorY") - number(after, "cursorY")) < 0.01;
  // The second snapshot is moved into the result, so the comparisons have to be finished before
  // this point.
  return JsonObject{
      {"posted", true},
      {"targetPid", targetPid},
      {"targetAlive", targetAlive},
      {"frontmostUnchanged", frontmostUnchanged},
      {"cursorUnchanged", cursorUnchanged},
      {"before", before},
      {"after", std::move(after)},
  };
}

JsonValue interactionSnapshotMethod(platform::Platform& platform, const JsonObject&) { return interactionSnapshot(platform); }

}  // namespace deskhand
