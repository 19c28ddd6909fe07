#include "deskhand/platform/sim/sim_workspace.h"

#include "deskhand/platform/sim/control_ops.h"

namespace deskhand::sim {

namespace {

platform::RunningApplication record(const SimApp& app) {
  platform::RunningApplication r;
  r.pid = app.pid;
  r.bundleIdentifier = app.bundleId;
  r.localizedName = app.name;
  r.bundlePath = app.bundlePath;
  r.regular = app.regular;
  r.hidden = app.hidden;
  r.terminated = app.terminated;
  r.active = app.active;
  return r;
}

}  // namespace

std::vector<platform::RunningApplication> SimWorkspace::runningApplications() {
  return desktop_.withWorld([](World& world) {
    std::vector<platform::RunningApplication> apps;
    for (const SimApp& app : world.apps) {
      if (!app.terminated) apps.push_back(record(app));
    }
    return apps;
  });
}

std::optional<platform::RunningApplication> SimWorkspace::frontmostApplication() {
  return desktop_.withWorld([](World& world) -> std::optional<platform::RunningApplication> {
    if (!world.frontmost) return std::nullopt;
    const SimApp* app = world.appWithPid(*world.frontmost);
    if (!app || app->terminated) return std::nullopt;
    return record(*app);
  });
}

std::optional<platform::RunningApplication> SimWorkspace::applicationWithPid(int32_t pid) {
  return desktop_.withWorld([&](World& world) -> std::optional<platform::RunningApplication> {
    const SimApp* app = world.appWithPid(pid);
    if (!app || app->terminated) return std::nullopt;
    return record(*app);
  });
}

std::string SimWorkspace::executablePath(int32_t pid) {
  return desktop_.withWorld([&](World& world) -> std::string {
    const SimApp* app = world.appWithPid(pid);
    if (app && !app->terminated && app->executablePath) return *app->executablePath;
    for (const SimProcess& process : world.processes) {
      if (process.pid == pid) return process.executablePath;
    }
    return "";
  });
}

bool SimWorkspace::unhideApplication(int32_t pid) {
  desktop_.log(boost::json::object{{"kind", "unhide"}, {"pid", pid}});
  Notifications notes;
  bool running = desktop_.withWorld([&](World& world) {
    SimApp* app = world.appWithPid(pid);
    if (!app || app->terminated) return false;
    if (app->hidden) {
      world.setAppHidden(*app, false);
      notes.emplace_back(app->axElement, "AXApplicationShown");
    }
    return true;
  });
  sendNotifications(desktop_, notes);
  return running;
}

}  // namespace deskhand::sim
