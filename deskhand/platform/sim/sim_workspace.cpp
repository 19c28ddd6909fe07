/*
 * Answers workspace queries and changes for the simulated desktop by reading and editing the
 * shared world inside desktop_.withWorld. Frame changes and closing go through the registered
 * control ops, while minimize, restore, unhide and launch edit the world directly. Changes that
 * notify collect their notes inside the callback and send them once it has returned. The frame
 * saved by maximize waits in framesBeforeMaximize_, under its own mutex, until a restore takes it
 * out.
 */
#include "deskhand/platform/sim/sim_workspace.h"

#include "deskhand/platform/sim/control_ops.h"

namespace deskhand::sim {

namespace {

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte
// characters pass through untouched.
std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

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
    // The front pid is only a number in the world: it may be unset, match no app or belong to a
    // terminated one, and each case gives no answer.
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
    // A running app's own path wins. An app that is terminated or has no path falls through to the
    // bare processes, and an unknown pid ends as an empty string.
    if (app && !app->terminated && app->executablePath) return *app->executablePath;
    for (const SimProcess& process : world.processes) {
      if (process.pid == pid) return process.executablePath;
    }
    return "";
  });
}

bool SimWorkspace::unhideApplication(int32_t pid) {
  // Logged before the lookup, so a request for an unknown pid leaves an entry too.
  desktop_.log(boost::json::object{{"kind", "unhide"}, {"pid", pid}});
  Notifications notes;
  bool running = desktop_.withWorld([&](World& world) {
    SimApp* app = world.appWithPid(pid);
    if (!app || app->terminated) return false;
    // An app that already shows gets no notification but still counts as success.
    if (app->hidden) {
      world.setAppHidden(*app, false);
      notes.emplace_back(app->axElement, "AXApplicationShown");
    }
    return true;
  });
  sendNotifications(desktop_, notes);
  return running;
}

bool SimWorkspace::changeWindow(uint32_t windowId, platform::WindowChange change, const platform::Rect& frame) {
  using platform::WindowChange;
  // Adds the window id to its own copy of the command and runs the op. A refusal, such as a
  // negative size, becomes false; any other exception passes through.
  const auto run = [&](const char* op, boost::json::object command) {
    command["window"] = windowId;
    try {
      (*controlOps().find(op))(desktop_, command);
      return true;
    } catch (const CommandError&) {
      return false;  // no such window
    }
  };
  // The resize runs only if the move succeeded, so false can also follow a completed move.
  const auto setFrame = [&](const platform::Rect& r) {
    return run("moveWindow", {{"x", r.origin.x}, {"y", r.origin.y}}) &&
        run("resizeWindow", {{"w", r.size.width}, {"h", r.size.height}});
  };
  switch (change) {
    case WindowChange::setFrame:
      return setFrame(frame);
    case WindowChange::close:
      return run("closeWindow", {});
    case WindowChange::maximize: {
      std::optional<platform::Rect> now = desktop_.withWorld([&](World& world) -> std::optional<platform::Rect> {
        SimWindow* window = world.windowWithId(windowId);
        if (!window || !window->bounds || !window->bounds->is_object()) return std::nullopt;
        const auto& b = window->bounds->as_object();
        // A member that is missing or not a number reads as 0: bounds with only x 10 and w 300
        // give origin 10,0 and size 300,0.
        const auto n = [&](const char* k) { return b.contains(k) && b.at(k).is_number() ? b.at(k).to_number<double>() : 0.0; };
        return platform::Rect{{n("x"), n("y")}, {n("w"), n("h")}};
      });
      // Without a record that has object bounds there is no frame to save, so maximize is refused
      // even if an element exists.
      if (!now) return false;
      {
        MutexLock lock(mutex_);
        // emplace keeps an entry that is already there, so maximizing twice still restores the
        // frame from before the first time. The lock ends before setFrame enters the world.
        framesBeforeMaximize_.emplace(windowId, *now);
      }
      return setFrame(platform::Rect{{0, 25}, {1440, 875}});
    }
    case WindowChange::minimize:
    case WindowChange::restore: {
      const bool minimize = change == WindowChange::minimize;
      Notifications notes;
      const bool found = desktop_.withWorld([&](World& world) {
        SimWindow* window = world.windowWithId(windowId);
        std::optional<NodeId> element = world.elementForWindow(windowId);
        if (!window && !element) return false;
        if (window) window->onScreen = boost::json::value(!minimize);
        if (element) {
          // A missing attribute counts as not minimized, so restoring a window that was never
          // minimized sends no notification.
          const bool was = world.elements[*element].attributes["AXMinimized"] == TypedValue(true);
          world.elements[*element].attributes["AXMinimized"] = minimize;
          if (was != minimize) notes.emplace_back(*element, minimize ? "AXWindowMiniaturized" : "AXWindowDeminiaturized");
        }
        return true;
      });
      sendNotifications(desktop_, notes);
      // Minimize stops here and leaves a saved frame in place for a later restore.
      if (!found || minimize) return found;
      std::optional<platform::Rect> before;
      {
        MutexLock lock(mutex_);
        if (auto it = framesBeforeMaximize_.find(windowId); it != framesBeforeMaximize_.end()) {
          before = it->second;
          framesBeforeMaximize_.erase(it);
        }
      }
      // Having no saved frame is success. The entry was erased above, so a second restore does not
      // move the window again.
      return !before || setFrame(*before);
    }
  }
  return false;
}

platform::LaunchedApplication SimWorkspace::launchApplication(const std::string& identifierOrName) {
  const std::string wanted = asciiLower(identifierOrName);
  platform::LaunchedApplication launched = desktop_.withWorld([&](World& world) {
    platform::LaunchedApplication out;
    out.error = "not-installed";
    for (SimApp& app : world.apps) {
      // The bundle id must match exactly, the name only up to ASCII case: "NOTES" finds an app
      // named "Notes". The first match in world order wins.
      const bool named = (app.bundleId && *app.bundleId == identifierOrName) || (app.name && asciiLower(*app.name) == wanted);
      if (!named) continue;
      out.pid = app.pid;
      out.bundleIdentifier = app.bundleId.value_or("");
      out.name = app.name.value_or("");
      out.error.clear();
      app.terminated = false;
      break;
    }
    return out;
  });
  // A pid of 0 stands for no match and is not logged.
  if (launched.pid != 0) desktop_.log(boost::json::object{{"kind", "launch"}, {"pid", launched.pid}});
  return launched;
}

}  // namespace deskhand::sim
