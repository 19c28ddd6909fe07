/*
 * Starts an application and answers once it shows a new window, or with the reason none came. The
 * ids of the windows on screen are taken before the start, and a shared Launch record then carries
 * them, the deadline and the reply through repeated looks at the window list. Each look either
 * answers or schedules the next one, so no thread waits in between. Failures before the first look
 * are thrown to the caller; later ones go through the reply.
 */
#include "deskhand/targeting/app_launch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>

#include "deskhand/core/params.h"
#include "deskhand/core/service_error.h"
#include "deskhand/targeting/targeting_errors.h"

namespace deskhand {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLookEvery = std::chrono::milliseconds(100);
constexpr double kDefaultTimeoutSeconds = 10;
constexpr double kMaxTimeoutSeconds = 60;

// One launch in progress, owned jointly by the scheduled looks. The platform is held by reference,
// so it must outlive them.
struct Launch {
  platform::Platform& platform;
  platform::LaunchedApplication launched;
  std::set<int64_t> windowsBefore;
  Clock::time_point started;
  Clock::time_point deadline;
  Reply reply;
};

// An ordinary window on screen (layer 0, larger than a point) and its row.
struct ScreenWindow {
  int64_t id = 0;
  int64_t pid = 0;
  JsonObject row;
};

std::vector<ScreenWindow> screenWindows(platform::Platform& platform) {
  std::vector<ScreenWindow> out;
  auto records = platform.windowList.copyWindowInfo(
      platform::kWindowListOptionOnScreenOnly | platform::kWindowListExcludeDesktopElements, 0);
  if (!records) return out;
  for (const platform::WindowRecord& record : *records) {
    const auto number = platform::windowFieldNumber(record.number);
    const auto pid = platform::windowFieldNumber(record.ownerPid);
    const auto bounds = platform::windowFieldRect(record.bounds);
    // A record without a number, owner or bounds is dropped, but a missing layer counts as 0, an
    // ordinary window.
    if (!number || !pid || !bounds || platform::windowFieldNumber(record.layer).value_or(0) != 0) continue;
    if (bounds->size.width <= 1 || bounds->size.height <= 1) continue;
    ScreenWindow window;
    window.id = static_cast<int64_t>(*number);
    window.pid = static_cast<int64_t>(*pid);
    window.row = JsonObject{{"id", window.id},
                            {"pid", window.pid},
                            {"title", platform::windowFieldString(record.name).value_or("")},
                            {"x", bounds->origin.x},
                            {"y", bounds->origin.y},
                            {"w", bounds->size.width},
                            {"h", bounds->size.height}};
    out.push_back(std::move(window));
  }
  return out;
}

// The processes whose windows count as the application's: the one started and every running
// process with the application's identifier.
std::set<int64_t> applicationPids(platform::Platform& platform, const platform::LaunchedApplication& launched) {
  // The started pid is in the set even if the process has ended, so a size of 1 means that no
  // other copy was found.
  std::set<int64_t> pids{launched.pid};
  if (launched.bundleIdentifier.empty()) return pids;
  for (const platform::RunningApplication& app : platform.workspace.runningApplications()) {
    if (app.bundleIdentifier == launched.bundleIdentifier) pids.insert(app.pid);
  }
  return pids;
}

JsonObject answer(const Launch& launch, JsonValue window) {
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - launch.started).count();
  return JsonObject{{"pid", launch.launched.pid},
                    {"id", launch.launched.bundleIdentifier},
                    {"name", launch.launched.name},
                    {"window", std::move(window)},
                    {"elapsedMs", std::floor(elapsed)}};
}

// The order of the checks decides the answer: a new window wins over cancellation, cancellation
// over an exited program, and that over the deadline.
void look(const std::shared_ptr<Launch>& launch) {
  if (launch->reply.answered()) return;
  try {
    const std::set<int64_t> pids = applicationPids(launch->platform, launch->launched);
    const std::vector<ScreenWindow> windows = screenWindows(launch->platform);
    const ScreenWindow* old = nullptr;
    for (const ScreenWindow& window : windows) {
      if (!pids.count(window.pid)) continue;
      if (!launch->windowsBefore.count(window.id)) return launch->reply.succeed(answer(*launch, window.row));
      // Only the first old window in list order is kept, as the fallback at the deadline; a new
      // one later in the list still wins.
      if (!old) old = &window;
    }
    if (launch->reply.cancel() && launch->reply.cancel()->cancelled()) {
      JsonObject out = answer(*launch, nullptr);
      out["cancelled"] = true;
      return launch->reply.succeed(std::move(out));
    }
    // The program ended, and no copy of the application runs to show the window instead.
    const auto startedPid = static_cast<int32_t>(launch->launched.pid);
    // An empty path alone does not prove the process is gone, since the path may be unreadable, so
    // the workspace is asked too.
    const bool startedRuns = !launch->platform.workspace.executablePath(startedPid).empty() ||
        launch->platform.workspace.applicationWithPid(startedPid).has_value();
    if (!startedRuns && pids.size() == 1) {
      throw ServiceError(kExitedBeforeWindow,
                         launch->launched.name + " exited before showing a window (pid " +
                             std::to_string(launch->launched.pid) + ")");
    }
    if (Clock::now() >= launch->deadline) {
      // At the deadline an earlier window of the application is a success marked alreadyOpen; with
      // none, window is null and timedOut is set.
      JsonObject out = answer(*launch, old ? JsonValue(old->row) : JsonValue(nullptr));
      out[old ? "alreadyOpen" : "timedOut"] = true;
      return launch->reply.succeed(std::move(out));
    }
    // The captured pointer keeps the Launch alive until the next look.
    launch->reply.scheduler().runAfter(kLookEvery, [launch] { look(launch); });
  } catch (...) {
    launch->reply.fail(std::current_exception());
  }
}

}  // namespace

void launchApplication(platform::Platform& platform, const JsonObject& params, const Reply& reply) {
  const std::string app = stringParam(params, "app").value_or("");
  if (app.empty()) throw ServiceError(kNotInstalled, "No installed application named \"\"");
  // Out-of-range values are clamped, not refused: 90 becomes 60 and -5 becomes 0, which still
  // allows one look.
  const double timeout = std::clamp(numberParam(params, "timeout").value_or(kDefaultTimeoutSeconds), 0.0, kMaxTimeoutSeconds);

  std::set<int64_t> before;
  // This must come before the launch, or a window that opens quickly would be taken for an old
  // one.
  for (const ScreenWindow& window : screenWindows(platform)) before.insert(window.id);
  platform::LaunchedApplication launched = platform.workspace.launchApplication(app);
  if (launched.error == "not-installed") {
    throw ServiceError(kNotInstalled, "No installed application named " + app);
  }
  if (launched.pid <= 0) {
    throw ServiceError(kLaunchFailed,
                       "Could not launch " + (launched.name.empty() ? app : launched.name) + ": " + launched.error);
  }
  // The clock starts after the launch call returns, so time spent starting the process counts
  // neither toward the timeout nor in elapsedMs.
  const auto started = Clock::now();
  auto launch = std::make_shared<Launch>(Launch{platform, std::move(launched), std::move(before), started,
                                                started + std::chrono::duration_cast<Clock::duration>(
                                                              std::chrono::duration<double>(timeout)),
                                                reply});
  look(launch);
}

void registerLaunchMethod(MethodRegistry& methods, platform::Platform& platform) {
  methods.addAsync("launchApplication", kUnguarded,
                   [&platform](const JsonObject& params, Reply reply) { launchApplication(platform, params, reply); });
}

}  // namespace deskhand
