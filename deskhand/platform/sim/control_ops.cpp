#include "deskhand/platform/sim/control_ops.h"

#include <cmath>

#include "deskhand/platform/sim/world_parser.h"

namespace deskhand::sim {

namespace json = boost::json;

const ControlOpRegistry& controlOps() {
  static const ControlOpRegistry registry = [] {
    ControlOpRegistry r;
    addDesktopOps(r);
    addWindowOps(r);
    addAppOps(r);
    addAccessibilityOps(r);
    addInputMonitorOps(r);
    return r;
  }();
  return registry;
}

const json::value& commandMember(const json::object& command, std::string_view key) {
  const json::value* value = command.if_contains(key);
  if (!value) throw CommandError{"missing member \"" + std::string(key) + "\""};
  return *value;
}

std::string stringMember(const json::object& command, std::string_view key) {
  const json::value& value = commandMember(command, key);
  if (!value.is_string()) throw CommandError{"\"" + std::string(key) + "\": expected a string"};
  return std::string(value.get_string());
}

double numberMember(const json::object& command, std::string_view key) {
  auto number = jsonNumber(commandMember(command, key));
  if (!number || !std::isfinite(*number)) throw CommandError{"\"" + std::string(key) + "\": expected a number"};
  return *number;
}

int64_t integerMember(const json::object& command, std::string_view key) {
  auto integer = jsonInteger(commandMember(command, key));
  if (!integer) throw CommandError{"\"" + std::string(key) + "\": expected an integer"};
  return *integer;
}

int32_t pidMember(const json::object& command, std::string_view key) {
  int64_t pid = integerMember(command, key);
  if (pid < 1 || pid > INT32_MAX) throw CommandError{"\"" + std::string(key) + "\": expected a process id"};
  return static_cast<int32_t>(pid);
}

NodeId elementMember(const World& world, const json::object& command, std::string_view key) {
  std::string name = stringMember(command, key);
  auto node = world.elementNamed(name);
  if (!node) throw CommandError{"no element named \"" + name + "\""};
  return *node;
}

void sendNotifications(SimDesktop& desktop, const Notifications& notifications) {
  for (const auto& [node, name] : notifications) desktop.notify(node, name);
}

namespace {

// Copies one top-level member from a freshly parsed world.
void takeSetting(World& to, World& from, std::string_view key) {
  if (key == "trusted") to.trusted = from.trusted;
  else if (key == "osVersion") to.osVersion = from.osVersion;
  else if (key == "pointer") to.pointer = from.pointer;
  else if (key == "frontmost") to.frontmost = from.frontmost;
  else if (key == "doubleClickInterval") to.doubleClickInterval = from.doubleClickInterval;
  else if (key == "privateFunctions") to.privateFunctions = std::move(from.privateFunctions);
  else if (key == "failEventCreation") to.failEventCreation = std::move(from.failEventCreation);
  else if (key == "monitorRefused") to.monitorRefused = from.monitorRefused;
  else if (key == "processes") to.processes = std::move(from.processes);
  else if (key == "shareableContentError") to.shareableContentError = std::move(from.shareableContentError);
  else if (key == "pasteboards") to.pasteboards = std::move(from.pasteboards);
  else if (key == "displays") to.displays = std::move(from.displays);
}

// The active flags follow the frontmost app.
void setFrontmost(World& world, std::optional<int32_t> pid) {
  world.frontmost = pid;
  for (SimApp& app : world.apps) app.active = pid && app.pid == *pid;
}

json::object setWorldOp(SimDesktop& desktop, const json::object& command) {
  desktop.withWorld([&](World& world) {
    // Each member is read into a scratch world first, so that a bad member changes nothing.
    World scratch;
    for (const SimApp& app : world.apps) {
      SimApp stub;
      stub.pid = app.pid;
      scratch.apps.push_back(stub);  // for "frontmost"
    }
    WorldParser parser(scratch);
    for (const auto& member : command) {
      if (member.key() == "op") continue;
      if (member.key() == "apps" || member.key() == "windows") {
        throw CommandError{"\"" + std::string(member.key()) +
                           "\" cannot be replaced (use launchApp, quitApp, openWindow, closeWindow)"};
      }
      if (member.key() == "frontmost" && member.value().is_int64()) {
        const SimApp* app = world.appWithPid(static_cast<int32_t>(member.value().get_int64()));
        if (app && app->terminated) throw CommandError{"/frontmost: expected the pid of a running app"};
      }
      parser.parseSetting(member.key(), member.value(), pointerTo("", member.key()));
    }
    for (const auto& member : command) {
      if (member.key() == "op") continue;
      takeSetting(world, scratch, member.key());
      if (member.key() == "frontmost") setFrontmost(world, world.frontmost);
    }
  });
  return {};
}

json::object whenOp(SimDesktop& desktop, const json::object& command) {
  const json::value& trigger = commandMember(command, "trigger");
  if (!trigger.is_object() || trigger.get_object().size() != 1) {
    throw CommandError{"\"trigger\": expected one of {\"posted\"}, {\"set\"}, {\"performed\"}, {\"frontSwitch\"}, {\"read\"}"};
  }
  const auto& [kind, condition] = *trigger.get_object().begin();
  static const std::map<std::string, std::vector<std::string>, std::less<>> kMembers = {
      {"posted", {"pid", "type", "nth"}},     {"set", {"element", "attribute"}},
      {"performed", {"element", "action"}},   {"frontSwitch", {"pid"}},
      {"read", {"element", "attribute"}}};
  auto known = kMembers.find(kind);
  if (known == kMembers.end()) {
    throw CommandError{"\"trigger\": unknown trigger \"" + std::string(kind) +
                       "\" (expected posted, set, performed, frontSwitch or read)"};
  }
  if (!condition.is_object()) throw CommandError{"\"trigger\": expected a condition object"};
  for (const auto& member : condition.get_object()) {
    bool allowed = false;
    for (const auto& name : known->second) allowed = allowed || member.key() == name;
    if (!allowed) throw CommandError{"\"trigger\": unknown member \"" + std::string(member.key()) + "\""};
  }
  if (const json::value* nth = condition.get_object().if_contains("nth")) {
    auto n = jsonInteger(*nth);
    if (!n || *n < 1) throw CommandError{"\"nth\": expected an integer from 1"};
  }
  const json::value& then = commandMember(command, "then");
  if (!then.is_array()) throw CommandError{"\"then\": expected an array of commands"};
  for (const json::value& step : then.get_array()) {
    const json::value* op = step.is_object() ? step.get_object().if_contains("op") : nullptr;
    if (!op || !op->is_string() || !controlOps().find(op->get_string())) {
      throw CommandError{"\"then\": expected commands with a known \"op\""};
    }
  }
  desktop.armTrigger(std::string(kind), condition.get_object(), then.get_array());
  return {};
}

json::object logOp(SimDesktop& desktop, const json::object& command) {
  bool clear = false;
  if (const json::value* c = command.if_contains("clear")) {
    if (!c->is_bool()) throw CommandError{"\"clear\": expected true or false"};
    clear = c->get_bool();
  }
  return json::object{{"entries", desktop.logEntries(clear)}};
}

json::object dumpOp(SimDesktop& desktop, const json::object&) {
  return json::object{{"world", desktop.withWorld([](World& world) { return worldToJson(world); })}};
}

json::object setFrontmostOp(SimDesktop& desktop, const json::object& command) {
  const json::value& pid = commandMember(command, "pid");
  std::optional<int32_t> front;
  if (!pid.is_null()) front = pidMember(command, "pid");
  desktop.withWorld([&](World& world) {
    if (front) {
      const SimApp* app = world.appWithPid(*front);
      if (!app || app->terminated) throw CommandError{"no running app with pid " + std::to_string(*front)};
    }
    setFrontmost(world, front);
  });
  return {};
}

json::object setPointerOp(SimDesktop& desktop, const json::object& command) {
  // {"x", "y"} moves it; "x": null (or "pointer": null) makes it unreadable.
  std::optional<Point> pointer;
  const json::value* x = command.if_contains("x");
  const json::value* p = command.if_contains("pointer");
  if ((x && x->is_null()) || (!x && p && p->is_null())) {
    pointer = std::nullopt;
  } else {
    pointer = Point{numberMember(command, "x"), numberMember(command, "y")};
  }
  desktop.withWorld([&](World& world) { world.pointer = pointer; });
  return {};
}

}  // namespace

void addDesktopOps(ControlOpRegistry& registry) {
  registry.add("setWorld", setWorldOp);
  registry.add("when", whenOp);
  registry.add("log", logOp);
  registry.add("dump", dumpOp);
  registry.add("setFrontmost", setFrontmostOp);
  registry.add("setPointer", setPointerOp);
}

}  // namespace deskhand::sim
