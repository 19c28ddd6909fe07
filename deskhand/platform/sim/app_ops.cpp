// Control ops on running applications: "launchApp", "quitApp", "hideApp", "showApp".

#include <algorithm>

#include "deskhand/platform/sim/control_ops.h"
#include "deskhand/platform/sim/world_parser.h"

namespace deskhand::sim {

namespace json = boost::json;

namespace {

json::object launchAppOp(SimDesktop& desktop, const json::object& command) {
  const json::value& app = commandMember(command, "app");
  const json::value* windows = command.if_contains("windows");
  if (windows && !windows->is_array()) throw CommandError{"\"windows\": expected an array of window records"};
  desktop.withWorld([&](World& world) {
    World scratch = world;
    // A pid of a terminated app may be reused: the old record goes, its elements stay dead
    // and lose their names.
    if (app.is_object()) {
      if (const json::value* pid = app.get_object().if_contains("pid")) {
        auto old = jsonInteger(*pid);
        auto it = std::find_if(scratch.apps.begin(), scratch.apps.end(),
                               [&](const SimApp& a) { return old && a.pid == *old && a.terminated; });
        if (it != scratch.apps.end()) {
          for (NodeId node = 0; node < scratch.elements.size(); ++node) {
            SimElement& e = scratch.elements[node];
            if (e.pid != it->pid) continue;
            e.dead = true;
            if (scratch.elementNamed(e.name) == node) scratch.elementIds.erase(e.name);
          }
          scratch.apps.erase(it);
        }
      }
    }
    WorldParser parser(scratch);
    parser.parseApp(app, "/app");
    if (windows) {
      std::vector<SimWindow> records;
      for (size_t i = 0; i < windows->get_array().size(); ++i) {
        records.push_back(parser.parseWindow(windows->get_array()[i], pointerTo("/windows", i)));
      }
      scratch.windows.insert(scratch.windows.begin(), records.begin(), records.end());
    }
    parser.finish();
    world = std::move(scratch);
  });
  return {};
}

json::object quitAppOp(SimDesktop& desktop, const json::object& command) {
  int32_t pid = pidMember(command, "pid");
  desktop.withWorld([&](World& world) {
    SimApp* app = world.appWithPid(pid);
    auto process = std::find_if(world.processes.begin(), world.processes.end(),
                                [&](const SimProcess& p) { return p.pid == pid; });
    if ((!app || app->terminated) && process == world.processes.end()) {
      throw CommandError{"no running app or process with pid " + std::to_string(pid)};
    }
    if (app) {
      // Its elements die with it (an element of a terminated app is dead).
      app->terminated = true;
      app->active = false;
      if (world.frontmost == pid) world.frontmost = std::nullopt;
    }
    if (process != world.processes.end()) world.processes.erase(process);
    std::erase_if(world.windows, [&](const SimWindow& w) { return w.pid && jsonInteger(*w.pid) == pid; });
  });
  return {};
}

json::object setHidden(SimDesktop& desktop, const json::object& command, bool hidden) {
  int32_t pid = pidMember(command, "pid");
  Notifications notes;
  desktop.withWorld([&](World& world) {
    SimApp* app = world.appWithPid(pid);
    if (!app || app->terminated) throw CommandError{"no running app with pid " + std::to_string(pid)};
    world.setAppHidden(*app, hidden);
    notes.emplace_back(app->axElement, hidden ? "AXApplicationHidden" : "AXApplicationShown");
  });
  sendNotifications(desktop, notes);
  return {};
}

}  // namespace

void addAppOps(ControlOpRegistry& registry) {
  registry.add("launchApp", launchAppOp);
  registry.add("quitApp", quitAppOp);
  registry.add("hideApp", [](SimDesktop& d, const json::object& c) { return setHidden(d, c, true); });
  registry.add("showApp", [](SimDesktop& d, const json::object& c) { return setHidden(d, c, false); });
}

}  // namespace deskhand::sim
