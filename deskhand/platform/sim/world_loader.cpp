// The world-file loader: reads and validates every member of a world file.
//
// Choices where the world-file format leaves room:
// - Objects of the format accept only their documented members; an unknown member is an error
//   (a misspelt member would otherwise be silently ignored).
// - Elements without an "id" are named "<pid>:<path>": the application element "<pid>:app",
//   its windows "<pid>:w<i>", its children "<pid>:a<i>", its pop-ups "<pid>:p<i>", then
//   ".<child index>" per level ("101:w0.2" is the third child of the first window), counting
//   positions in the file (a {"ref"} entry takes a position too), whatever ids the ancestors
//   have. Ids are unique across the whole world.
// - An element's "AXParent" is the element it is defined under; an element that is also listed
//   elsewhere through {"ref": id} keeps that one parent.
// - An element may be listed under several parents, but never below itself: a hierarchy
//   ("children", "windows", "popups", and element lists of "AXChildren" or "AXWindows" in
//   "attributes") in which an element contains itself is refused, naming the entry that closes
//   the cycle. (A "setAttribute" command can still make one at run time; the simulator's walks
//   visit each element once, so it costs nothing more than a tree.)
// - Every element answers "AXChildren" (an empty list unless it has "children"); the
//   application element answers "AXWindows" likewise, "AXRole" "AXApplication" and, when the
//   app has a "name", "AXTitle" with it. "focusedWindow" also sets "AXMainWindow".
//   "attributes" is applied last and overrides all of these.
// - A window element is linked to its window-server record by "windowNumber" equal to the
//   record's integer "id".
// - "frontmost" must be the pid of one of the apps. App pids are unique.
// - Errors ({"domain", "code", "message"}) need all three members.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "deskhand/base/base64.h"
#include "deskhand/platform/sim/sim_desktop.h"
#include "deskhand/platform/sim/world_parser.h"
#include "deskhand/platform/sim/world_values.h"

namespace deskhand::sim {

namespace json = boost::json;

void WorldParser::parseApp(const json::value& v, const std::string& p) {
  const auto& o = asObject(v, p, "an app object");
  onlyMembers(o, p,
              {"pid", "bundleId", "name", "bundlePath", "executablePath", "regular", "hidden", "terminated", "active",
               "frontSwitch", "processSerialError", "observerError", "ax"},
              "an app");
  SimApp app;
  if (!o.contains("pid")) fail(pointerTo(p, "pid"), "expected the app's process id");
  app.pid = asPid(o.at("pid"), pointerTo(p, "pid"));
  if (world_.appWithPid(app.pid)) fail(pointerTo(p, "pid"), "expected a pid no other app has");
  for (const auto& [member, field] : {std::pair{"bundleId", &app.bundleId}, std::pair{"name", &app.name},
                                      std::pair{"bundlePath", &app.bundlePath},
                                      std::pair{"executablePath", &app.executablePath}}) {
    if (const json::value* s = o.if_contains(member)) *field = asString(*s, pointerTo(p, member));
  }
  for (const auto& [member, field] : {std::pair{"regular", &app.regular}, std::pair{"hidden", &app.hidden},
                                      std::pair{"terminated", &app.terminated}, std::pair{"active", &app.active},
                                      std::pair{"processSerialError", &app.processSerialError}}) {
    if (const json::value* b = o.if_contains(member)) *field = asBool(*b, pointerTo(p, member));
  }
  if (const json::value* mode = o.if_contains("frontSwitch")) {
    std::string s = mode->is_string() ? std::string(mode->get_string()) : std::string();
    if (s == "accept") {
      app.frontSwitch = FrontSwitch::accept;
    } else if (s == "refuse") {
      app.frontSwitch = FrontSwitch::refuse;
    } else if (s == "slow") {
      app.frontSwitch = FrontSwitch::slow;
    } else if (s == "never") {
      app.frontSwitch = FrontSwitch::never;
    } else {
      fail(pointerTo(p, "frontSwitch"), "expected \"accept\", \"refuse\", \"slow\" or \"never\"");
    }
  }
  if (const json::value* code = o.if_contains("observerError")) {
    app.observerError = asErrorCode(*code, pointerTo(p, "observerError"));
  }
  // The record goes in first so that the application element can take the app's name.
  world_.apps.push_back(app);
  static const json::value kNoElement = json::object{};
  const json::value* ax = o.if_contains("ax");
  NodeId root = parseElement(ax ? *ax : kNoElement, pointerTo(p, "ax"), app.pid, "app", std::nullopt, true);
  world_.appWithPid(app.pid)->axElement = root;
}

NodeId WorldParser::parseWindowElement(int32_t pid, const json::value& v, const std::string& p) {
  SimApp* app = world_.appWithPid(pid);
  if (!app) fail(p, "expected an app's pid for a window element");
  NodeId appNode = app->axElement;
  auto& windows = world_.elements[appNode].attributes["AXWindows"];
  if (!std::holds_alternative<ElementList>(windows)) windows = ElementList{};
  size_t index = std::get<ElementList>(windows).nodes.size();
  // A closed window keeps its name; the new one takes the next free position name.
  while (world_.elementNamed(std::to_string(pid) + ":w" + std::to_string(index))) ++index;
  NodeId node = parseElement(v, p, pid, "w" + std::to_string(index), appNode, false);
  std::get<ElementList>(world_.elements[appNode].attributes["AXWindows"]).nodes.push_back(node);
  return node;
}

SimWindow WorldParser::parseWindow(const json::value& v, const std::string& p) {
  const auto& o = asObject(v, p, "a window record object");
  onlyMembers(o, p, {"id", "pid", "owner", "title", "layer", "onScreen", "bounds", "desktopElement", "capture"},
              "a window record");
  SimWindow window;
  for (const auto& [member, field] :
       {std::pair{"id", &window.id}, std::pair{"pid", &window.pid}, std::pair{"owner", &window.owner},
        std::pair{"title", &window.title}, std::pair{"layer", &window.layer}, std::pair{"onScreen", &window.onScreen}}) {
    if (const json::value* raw = o.if_contains(member)) *field = *raw;
  }
  if (const json::value* bounds = o.if_contains("bounds")) {
    std::string bp = pointerTo(p, "bounds");
    constexpr const char* kExpected = "expected {\"x\", \"y\", \"w\", \"h\"} or \"malformed\"";
    if (bounds->is_string()) {
      if (bounds->get_string() != "malformed") fail(bp, kExpected);
    } else if (bounds->is_object()) {
      const auto& b = bounds->get_object();
      onlyMembers(b, bp, {"x", "y", "w", "h"}, "bounds");
      for (const char* key : {"x", "y", "w", "h"}) {
        if (!b.contains(key)) fail(pointerTo(bp, key), "expected a number");
        asNumber(b.at(key), pointerTo(bp, key));
      }
    } else {
      fail(bp, kExpected);
    }
    window.bounds = *bounds;
  }
  if (const json::value* b = o.if_contains("desktopElement")) window.desktopElement = asBool(*b, pointerTo(p, "desktopElement"));
  if (const json::value* capture = o.if_contains("capture")) {
    std::string cp = pointerTo(p, "capture");
    const auto& c = asObject(*capture, cp, "a capture object");
    onlyMembers(c, cp, {"shareable", "scale", "delayMs", "hang", "error", "deliveredSize"}, "capture settings");
    CaptureSettings& s = window.capture;
    if (const json::value* b = c.if_contains("shareable")) s.shareable = asBool(*b, pointerTo(cp, "shareable"));
    if (const json::value* n = c.if_contains("scale")) {
      s.scale = asNumber(*n, pointerTo(cp, "scale"));
      if (s.scale <= 0) fail(pointerTo(cp, "scale"), "expected a number above 0");
    }
    if (const json::value* n = c.if_contains("delayMs")) {
      s.delayMs = asNumber(*n, pointerTo(cp, "delayMs"));
      if (s.delayMs < 0) fail(pointerTo(cp, "delayMs"), "expected a number of milliseconds, 0 or more");
    }
    if (const json::value* b = c.if_contains("hang")) s.hang = asBool(*b, pointerTo(cp, "hang"));
    if (const json::value* e = c.if_contains("error")) s.error = asError(*e, pointerTo(cp, "error"));
    if (const json::value* d = c.if_contains("deliveredSize")) {
      auto [w, h] = asNumberPair(*d, pointerTo(cp, "deliveredSize"), "[w, h]");
      if (w < 0 || h < 0) fail(pointerTo(cp, "deliveredSize"), "expected [w, h] of 0 or more");
      s.deliveredSize = Size{w, h};
    }
  }
  return window;
}

void WorldParser::parseWorld(const json::value& v) {
  const auto& o = asObject(v, "", "a JSON object");
  // Apps come first: "frontmost" names one of them.
  if (const json::value* apps = o.if_contains("apps")) {
    const auto& array = asArray(*apps, "/apps");
    for (size_t i = 0; i < array.size(); ++i) parseApp(array[i], pointerTo("/apps", i));
  }
  if (const json::value* windows = o.if_contains("windows")) {
    const auto& array = asArray(*windows, "/windows");
    for (size_t i = 0; i < array.size(); ++i) world_.windows.push_back(parseWindow(array[i], pointerTo("/windows", i)));
  }
  for (const auto& member : o) {
    if (member.key() == "apps" || member.key() == "windows") continue;
    parseSetting(member.key(), member.value(), pointerTo("", member.key()));
  }
  finish();
}

void WorldParser::finish() {
  // Resolving may not add more deferred work, but keep it robust if it does.
  for (size_t i = 0; i < deferred_.size(); ++i) {
    auto step = std::move(deferred_[i]);
    step();
  }
  deferred_.clear();
  refuseCycles();
}

World parseWorld(const json::value& value, const std::string& where) {
  World world;
  try {
    WorldParser(world).parseWorld(value);
  } catch (const WorldParseError& e) {
    throw WorldError{"deskhand: " + where + ": " + e.text()};
  }
  return world;
}

World loadWorldFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw WorldError{"deskhand: " + path + ": cannot be read (" + std::strerror(errno) + ")"};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw WorldError{"deskhand: " + path + ": cannot be read"};
  std::string text = buffer.str();

  json::parse_options options;
  options.max_depth = 1000;
  json::stream_parser parser({}, options);
  json::error_code ec;
  size_t used = parser.write(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (ec) {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < used && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw WorldError{"deskhand: " + path + ": not valid JSON at line " + std::to_string(line) + ", column " +
                     std::to_string(column) + " (" + ec.message() + ")"};
  }
  return parseWorld(parser.release(), path);
}

}  // namespace deskhand::sim
