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

namespace deskhand::sim {

namespace json = boost::json;

std::string WorldParseError::text() const {
  if (pointer.empty()) return expected;
  return pointer + ": " + expected;
}

std::string pointerTo(const std::string& base, std::string_view key) {
  std::string out = base + "/";
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string pointerTo(const std::string& base, size_t index) {
  return base + "/" + std::to_string(index);
}

namespace {

[[noreturn]] void fail(const std::string& pointer, std::string expected) {
  throw WorldParseError{pointer, std::move(expected)};
}

const json::object& asObject(const json::value& v, const std::string& p, const char* what = "an object") {
  if (!v.is_object()) fail(p, std::string("expected ") + what);
  return v.get_object();
}

const json::array& asArray(const json::value& v, const std::string& p, const char* what = "an array") {
  if (!v.is_array()) fail(p, std::string("expected ") + what);
  return v.get_array();
}

void onlyMembers(const json::object& o, const std::string& p, std::initializer_list<std::string_view> allowed,
                 const char* what) {
  for (const auto& member : o) {
    bool known = false;
    for (std::string_view name : allowed) known = known || member.key() == name;
    if (!known) fail(pointerTo(p, member.key()), std::string("unknown member of ") + what);
  }
}

std::string asString(const json::value& v, const std::string& p) {
  if (!v.is_string()) fail(p, "expected a string");
  return std::string(v.get_string());
}

bool asBool(const json::value& v, const std::string& p) {
  if (!v.is_bool()) fail(p, "expected true or false");
  return v.get_bool();
}

double asNumber(const json::value& v, const std::string& p) {
  auto d = jsonNumber(v);
  if (!d || !std::isfinite(*d)) fail(p, "expected a number");
  return *d;
}

int64_t asInteger(const json::value& v, const std::string& p, int64_t lo, int64_t hi, const char* what) {
  auto i = jsonInteger(v);
  if (!i || *i < lo || *i > hi) fail(p, std::string("expected ") + what);
  return *i;
}

int32_t asPid(const json::value& v, const std::string& p) {
  return static_cast<int32_t>(asInteger(v, p, 1, INT32_MAX, "a process id (an integer from 1 to 2147483647)"));
}

int32_t asErrorCode(const json::value& v, const std::string& p) {
  return static_cast<int32_t>(asInteger(v, p, INT32_MIN, INT32_MAX, "an error code (a 32-bit integer)"));
}

// The code a failing call reports: never 0 (success).
int32_t asFailureCode(const json::value& v, const std::string& p) {
  int32_t code = asErrorCode(v, p);
  if (code == 0) fail(p, "expected a non-zero error code");
  return code;
}

uint32_t asUInt32(const json::value& v, const std::string& p) {
  return static_cast<uint32_t>(asInteger(v, p, 0, UINT32_MAX, "an integer from 0 to 4294967295"));
}

std::pair<double, double> asNumberPair(const json::value& v, const std::string& p, const char* what) {
  if (!v.is_array() || v.get_array().size() != 2) fail(p, std::string("expected ") + what);
  const auto& a = v.get_array();
  return {asNumber(a[0], pointerTo(p, 0)), asNumber(a[1], pointerTo(p, 1))};
}

TextRange asRange(const json::value& v, const std::string& p) {
  if (!v.is_array() || v.get_array().size() != 2) fail(p, "expected [location, length]");
  const auto& a = v.get_array();
  return TextRange{asInteger(a[0], pointerTo(p, 0), INT64_MIN, INT64_MAX, "an integer"),
                   asInteger(a[1], pointerTo(p, 1), INT64_MIN, INT64_MAX, "an integer")};
}

SimError asError(const json::value& v, const std::string& p) {
  const auto& o = asObject(v, p, "an error {\"domain\", \"code\", \"message\"}");
  onlyMembers(o, p, {"domain", "code", "message"}, "an error");
  SimError error;
  for (const char* required : {"domain", "code", "message"}) {
    if (!o.contains(required)) fail(pointerTo(p, required), "expected a member of the error");
  }
  error.domain = asString(o.at("domain"), pointerTo(p, "domain"));
  error.code = asInteger(o.at("code"), pointerTo(p, "code"), INT64_MIN, INT64_MAX, "an integer");
  error.message = asString(o.at("message"), pointerTo(p, "message"));
  return error;
}

std::vector<PasteboardItem> asPasteboardItems(const json::value& v, const std::string& p) {
  std::vector<PasteboardItem> items;
  const auto& array = asArray(v, p, "an array of pasteboard items");
  for (size_t i = 0; i < array.size(); ++i) {
    std::string ip = pointerTo(p, i);
    PasteboardItem item;
    const auto& reps = asArray(array[i], ip, "an item: an array of representations");
    for (size_t k = 0; k < reps.size(); ++k) {
      std::string rp = pointerTo(ip, k);
      const auto& o = asObject(reps[k], rp, "a representation {\"type\", \"text\" or \"base64\"}");
      onlyMembers(o, rp, {"type", "text", "base64"}, "a representation");
      Representation rep;
      if (!o.contains("type")) fail(pointerTo(rp, "type"), "expected a type identifier");
      rep.type = asString(o.at("type"), pointerTo(rp, "type"));
      if (o.contains("text") && o.contains("base64")) {
        fail(pointerTo(rp, "base64"), "expected either \"text\" or \"base64\", not both");
      }
      if (const json::value* text = o.if_contains("text")) rep.data = asString(*text, pointerTo(rp, "text"));
      if (const json::value* b64 = o.if_contains("base64")) {
        rep.data = base64Decode(asString(*b64, pointerTo(rp, "base64")));
        if (!rep.data) fail(pointerTo(rp, "base64"), "expected base64 text");
      }
      item.push_back(std::move(rep));
    }
    items.push_back(std::move(item));
  }
  return items;
}

Displays asDisplays(const json::value& v, const std::string& p) {
  const auto& o = asObject(v, p, "a displays object");
  onlyMembers(o, p, {"online", "models", "virtual", "nextVirtualId"}, "displays");
  Displays displays;
  if (const json::value* online = o.if_contains("online")) {
    std::string op = pointerTo(p, "online");
    if (online->is_null()) {
      displays.online = std::nullopt;
    } else {
      const auto& ids = asArray(*online, op, "an array of display ids or null");
      std::vector<uint32_t> list;
      for (size_t i = 0; i < ids.size(); ++i) list.push_back(asUInt32(ids[i], pointerTo(op, i)));
      displays.online = std::move(list);
    }
  }
  if (const json::value* models = o.if_contains("models")) {
    std::string mp = pointerTo(p, "models");
    for (const auto& member : asObject(*models, mp, "an object display id -> model number")) {
      std::string key(member.key());
      std::string kp = pointerTo(mp, key);
      char* end = nullptr;
      errno = 0;
      unsigned long long id = key.empty() || key[0] == '-' ? 0 : std::strtoull(key.c_str(), &end, 10);
      if (key.empty() || key[0] == '-' || *end != '\0' || errno != 0 || id > UINT32_MAX) {
        fail(kp, "expected a display id (a decimal number) as the member name");
      }
      displays.models[static_cast<uint32_t>(id)] = asUInt32(member.value(), kp);
    }
  }
  if (const json::value* mode = o.if_contains("virtual")) {
    std::string vp = pointerTo(p, "virtual");
    std::string s = mode->is_string() ? std::string(mode->get_string()) : std::string();
    if (s == "available") {
      displays.virtualMode = VirtualDisplayMode::available;
    } else if (s == "missing") {
      displays.virtualMode = VirtualDisplayMode::missing;
    } else if (s == "throws") {
      displays.virtualMode = VirtualDisplayMode::throws;
    } else if (s == "create-fails") {
      displays.virtualMode = VirtualDisplayMode::createFails;
    } else if (s == "apply-fails") {
      displays.virtualMode = VirtualDisplayMode::applyFails;
    } else {
      fail(vp, "expected \"available\", \"missing\", \"throws\", \"create-fails\" or \"apply-fails\"");
    }
  }
  if (const json::value* next = o.if_contains("nextVirtualId")) {
    displays.nextVirtualId = asUInt32(*next, pointerTo(p, "nextVirtualId"));
  }
  return displays;
}

const char* const kPrivateFunctionNames[] = {"CGEventSetWindowLocation", "_SLPSSetFrontProcessWithOptions",
                                             "SLPSPostEventRecordTo", "GetProcessForPID",
                                             "_AXUIElementGetWindow"};

}  // namespace

NodeId WorldParser::resolve(const std::string& name, const std::string& pointer) {
  auto node = world_.elementNamed(name);
  if (!node) fail(pointer, "expected the id of an element (no element is named \"" + name + "\")");
  return *node;
}

TypedValue WorldParser::parseTypedValue(const json::value& v, const std::string& p) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) {
    if (!std::isfinite(v.get_double())) fail(p, "expected a finite number");
    return v.get_double();
  }
  constexpr const char* kExpected =
      "expected a string, number, bool or one of {\"point\"}, {\"size\"}, {\"range\"}, {\"element\"}, "
      "{\"elements\"}, {\"strings\"}, {\"error\"}";
  if (!v.is_object() || v.get_object().size() != 1) fail(p, kExpected);
  const auto& member = *v.get_object().begin();
  std::string key(member.key());
  std::string kp = pointerTo(p, key);
  const json::value& inner = member.value();
  if (key == "point") {
    auto [x, y] = asNumberPair(inner, kp, "[x, y]");
    return Point{x, y};
  }
  if (key == "size") {
    auto [w, h] = asNumberPair(inner, kp, "[w, h]");
    return Size{w, h};
  }
  if (key == "range") return asRange(inner, kp);
  if (key == "element") return ElementRef{resolve(asString(inner, kp), kp)};
  if (key == "elements") {
    ElementList list;
    const auto& ids = asArray(inner, kp, "an array of element ids");
    for (size_t i = 0; i < ids.size(); ++i) {
      list.nodes.push_back(resolve(asString(ids[i], pointerTo(kp, i)), pointerTo(kp, i)));
    }
    return list;
  }
  if (key == "strings") {
    StringList list;
    const auto& strings = asArray(inner, kp, "an array of strings");
    for (size_t i = 0; i < strings.size(); ++i) list.push_back(asString(strings[i], pointerTo(kp, i)));
    return list;
  }
  if (key == "error") return ErrorCode{asFailureCode(inner, kp)};
  fail(p, kExpected);
}

void WorldParser::parseElementList(NodeId owner, const std::string& list, const json::value& v,
                                   const std::string& p, int32_t pid, const std::string& pathPrefix) {
  const auto& entries = asArray(v, p, "an array of elements");
  std::vector<NodeId> nodes;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string ep = pointerTo(p, i);
    const json::value& entry = entries[i];
    if (entry.is_object() && entry.get_object().contains("ref")) {
      const auto& o = entry.get_object();
      if (o.size() != 1) fail(ep, "expected {\"ref\": id} with no other member");
      std::string name = asString(o.at("ref"), pointerTo(ep, "ref"));
      nodes.push_back(0);
      size_t index = nodes.size() - 1;
      std::string rp = pointerTo(ep, "ref");
      deferred_.push_back([this, owner, list, index, name, rp] {
        NodeId target = resolve(name, rp);
        SimElement& e = world_.elements[owner];
        std::vector<NodeId>* slots = nullptr;
        if (list == "popups") {
          slots = &e.popups;
        } else if (auto it = e.attributes.find(list); it != e.attributes.end()) {
          if (auto* l = std::get_if<ElementList>(&it->second)) slots = &l->nodes;
        }
        if (slots && index < slots->size()) (*slots)[index] = target;
        noteEntry(owner, target, rp, true);
      });
    } else {
      nodes.push_back(parseElement(entry, ep, pid, pathPrefix + std::to_string(i), owner, false));
      noteEntry(owner, nodes.back(), ep, false);
    }
  }
  SimElement& e = world_.elements[owner];
  if (list == "popups") {
    e.popups = std::move(nodes);
  } else {
    e.attributes[list] = ElementList{std::move(nodes)};
  }
}

NodeId WorldParser::parseElement(const json::value& v, const std::string& p, int32_t pid, const std::string& path,
                                 std::optional<NodeId> parent, bool isApplication) {
  const auto& o = asObject(v, p, "an element object");
  onlyMembers(o, p,
              {"id", "role", "subrole", "title", "description", "help", "value", "position", "size", "children",
               "windows", "focusedWindow", "focusedElement", "popups", "selectedTextRange", "minimized", "focused",
               "windowNumber", "attributes", "actions", "settable", "actionResults", "setResults",
               "selectionReadBack", "dead"},
              "an element");
  if (!isApplication) {
    for (const char* appOnly : {"windows", "focusedWindow", "focusedElement", "popups"}) {
      if (o.contains(appOnly)) fail(pointerTo(p, appOnly), "expected only on the application element");
    }
  }
  SimElement element;
  element.pid = pid;
  element.parent = parent;
  element.isApplication = isApplication;
  if (const json::value* id = o.if_contains("id")) {
    element.name = asString(*id, pointerTo(p, "id"));
    if (element.name.empty()) fail(pointerTo(p, "id"), "expected a non-empty id");
    if (world_.elementNamed(element.name)) {
      fail(pointerTo(p, "id"), "expected an id no other element has (\"" + element.name + "\" is taken)");
    }
  } else {
    element.name = std::to_string(pid) + ":" + path;
    if (world_.elementNamed(element.name)) {
      fail(p, "expected an \"id\": the generated name \"" + element.name + "\" is taken by another element");
    }
  }
  element.attributes["AXChildren"] = ElementList{};
  if (isApplication) {
    element.attributes["AXRole"] = std::string("AXApplication");
    element.attributes["AXWindows"] = ElementList{};
    if (const SimApp* app = world_.appWithPid(pid); app && app->name) element.attributes["AXTitle"] = *app->name;
  }
  const NodeId node = world_.addElement(std::move(element));
  auto at = [this, node]() -> SimElement& { return world_.elements[node]; };

  static const std::pair<const char*, const char*> kStrings[] = {
      {"role", "AXRole"}, {"subrole", "AXSubrole"}, {"title", "AXTitle"}, {"description", "AXDescription"},
      {"help", "AXHelp"}};
  for (const auto& [member, attribute] : kStrings) {
    if (const json::value* s = o.if_contains(member)) at().attributes[attribute] = asString(*s, pointerTo(p, member));
  }
  if (const json::value* value = o.if_contains("value")) {
    std::string vp = pointerTo(p, "value");
    if (!value->is_string() && !value->is_number() && !value->is_bool()) fail(vp, "expected a string, number or bool");
    at().attributes["AXValue"] = parseTypedValue(*value, vp);
  }
  if (const json::value* position = o.if_contains("position")) {
    auto [x, y] = asNumberPair(*position, pointerTo(p, "position"), "[x, y]");
    at().attributes["AXPosition"] = Point{x, y};
  }
  if (const json::value* size = o.if_contains("size")) {
    auto [w, h] = asNumberPair(*size, pointerTo(p, "size"), "[w, h]");
    at().attributes["AXSize"] = Size{w, h};
  }
  if (const json::value* range = o.if_contains("selectedTextRange")) {
    at().attributes["AXSelectedTextRange"] = asRange(*range, pointerTo(p, "selectedTextRange"));
  }
  if (const json::value* b = o.if_contains("minimized")) at().attributes["AXMinimized"] = asBool(*b, pointerTo(p, "minimized"));
  if (const json::value* b = o.if_contains("focused")) at().attributes["AXFocused"] = asBool(*b, pointerTo(p, "focused"));
  if (const json::value* n = o.if_contains("windowNumber")) at().windowNumber = asUInt32(*n, pointerTo(p, "windowNumber"));
  if (const json::value* b = o.if_contains("dead")) at().dead = asBool(*b, pointerTo(p, "dead"));

  if (const json::value* actions = o.if_contains("actions")) {
    std::string ap = pointerTo(p, "actions");
    if (actions->is_object()) {
      const auto& eo = actions->get_object();
      if (eo.size() != 1 || !eo.contains("error")) fail(ap, "expected an array of action names or {\"error\": code}");
      at().actions = ErrorCode{asFailureCode(eo.at("error"), pointerTo(ap, "error"))};
    } else {
      const auto& names = asArray(*actions, ap, "an array of action names or {\"error\": code}");
      StringList list;
      for (size_t i = 0; i < names.size(); ++i) list.push_back(asString(names[i], pointerTo(ap, i)));
      at().actions = std::move(list);
    }
  }
  if (const json::value* settable = o.if_contains("settable")) {
    std::string sp = pointerTo(p, "settable");
    if (settable->is_object()) {
      std::map<std::string, int32_t> codes;
      for (const auto& member : settable->get_object()) {
        codes[std::string(member.key())] = asErrorCode(member.value(), pointerTo(sp, member.key()));
      }
      at().settable = std::move(codes);
    } else {
      const auto& names = asArray(*settable, sp, "an array of attribute names or an object name -> error code");
      StringList list;
      for (size_t i = 0; i < names.size(); ++i) list.push_back(asString(names[i], pointerTo(sp, i)));
      at().settable = std::move(list);
    }
  }
  for (const char* member : {"actionResults", "setResults"}) {
    const json::value* results = o.if_contains(member);
    if (!results) continue;
    std::string rp = pointerTo(p, member);
    std::map<std::string, int32_t> codes;
    for (const auto& entry : asObject(*results, rp, "an object name -> error code")) {
      codes[std::string(entry.key())] = asErrorCode(entry.value(), pointerTo(rp, entry.key()));
    }
    (std::string(member) == "actionResults" ? at().actionResults : at().setResults) = std::move(codes);
  }
  if (const json::value* mode = o.if_contains("selectionReadBack")) {
    std::string mp = pointerTo(p, "selectionReadBack");
    if (mode->is_string() && mode->get_string() == "exact") {
      at().selectionReadBack = SelectionReadBack::exact;
    } else if (mode->is_string() && mode->get_string() == "none") {
      at().selectionReadBack = SelectionReadBack::none;
    } else if (mode->is_array()) {
      at().selectionReadBack = SelectionReadBack::fixed;
      at().selectionReadBackRange = asRange(*mode, mp);
    } else {
      fail(mp, "expected \"exact\", \"none\" or [location, length]");
    }
  }

  std::string prefix = isApplication ? std::string() : path + ".";
  if (const json::value* windows = o.if_contains("windows")) {
    parseElementList(node, "AXWindows", *windows, pointerTo(p, "windows"), pid, "w");
  }
  if (const json::value* children = o.if_contains("children")) {
    parseElementList(node, "AXChildren", *children, pointerTo(p, "children"), pid, isApplication ? "a" : prefix);
  }
  if (const json::value* popups = o.if_contains("popups")) {
    parseElementList(node, "popups", *popups, pointerTo(p, "popups"), pid, "p");
  }

  for (const auto& [member, attribute] : {std::pair{"focusedWindow", "AXFocusedWindow"},
                                          std::pair{"focusedElement", "AXFocusedUIElement"}}) {
    const json::value* id = o.if_contains(member);
    if (!id) continue;
    std::string ip = pointerTo(p, member);
    std::string name = asString(*id, ip);
    std::string attr = attribute;
    deferred_.push_back([this, node, name, ip, attr] {
      NodeId target = resolve(name, ip);
      world_.elements[node].attributes[attr] = ElementRef{target};
      if (attr == "AXFocusedWindow") world_.elements[node].attributes["AXMainWindow"] = ElementRef{target};
    });
  }
  if (const json::value* attributes = o.if_contains("attributes")) {
    std::string ap = pointerTo(p, "attributes");
    asObject(*attributes, ap, "an object attribute name -> typed value");
    json::value copy = *attributes;
    deferred_.push_back([this, node, copy, ap] {
      for (const auto& member : copy.get_object()) {
        const std::string mp = pointerTo(ap, member.key());
        TypedValue value = parseTypedValue(member.value(), mp);
        if (const auto* list = std::get_if<ElementList>(&value)) {
          for (size_t i = 0; i < list->nodes.size(); ++i) {
            noteEntry(node, list->nodes[i], pointerTo(pointerTo(mp, "elements"), i), true);
          }
        }
        world_.elements[node].attributes[std::string(member.key())] = std::move(value);
      }
    });
  }
  return node;
}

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

void WorldParser::parseSetting(std::string_view key, const json::value& v, const std::string& p) {
  if (key == "trusted") {
    world_.trusted = asBool(v, p);
  } else if (key == "osVersion") {
    constexpr const char* kExpected = "expected a version \"major.minor\" or \"major.minor.patch\"";
    std::string s = asString(v, p);
    int parts[3] = {0, 0, 0};
    int count = 0;
    size_t start = 0;
    while (true) {
      size_t dot = s.find('.', start);
      std::string piece = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (piece.empty() || piece.size() > 6 || count == 3 ||
          piece.find_first_not_of("0123456789") != std::string::npos) {
        fail(p, kExpected);
      }
      parts[count++] = std::stoi(piece);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (count < 2) fail(p, kExpected);
    world_.osVersion = OsVersion{parts[0], parts[1], parts[2]};
  } else if (key == "pointer") {
    if (v.is_null()) {
      world_.pointer = std::nullopt;
    } else {
      const auto& o = asObject(v, p, "{\"x\", \"y\"} or null");
      onlyMembers(o, p, {"x", "y"}, "a point");
      if (!o.contains("x")) fail(pointerTo(p, "x"), "expected a number");
      if (!o.contains("y")) fail(pointerTo(p, "y"), "expected a number");
      world_.pointer = Point{asNumber(o.at("x"), pointerTo(p, "x")), asNumber(o.at("y"), pointerTo(p, "y"))};
    }
  } else if (key == "frontmost") {
    if (v.is_null()) {
      world_.frontmost = std::nullopt;
    } else {
      int32_t pid = asPid(v, p);
      if (!world_.appWithPid(pid)) fail(p, "expected the pid of one of the apps, or null");
      world_.frontmost = pid;
    }
  } else if (key == "doubleClickInterval") {
    world_.doubleClickInterval = asNumber(v, p);
    if (world_.doubleClickInterval <= 0) fail(p, "expected a number of seconds above 0");
  } else if (key == "privateFunctions") {
    std::map<std::string, bool> found;
    for (const auto& member : asObject(v, p, "an object function name -> bool")) {
      bool known = false;
      for (const char* name : kPrivateFunctionNames) known = known || member.key() == name;
      if (!known) {
        fail(pointerTo(p, member.key()),
             "expected one of CGEventSetWindowLocation, _SLPSSetFrontProcessWithOptions, SLPSPostEventRecordTo, "
             "GetProcessForPID, _AXUIElementGetWindow");
      }
      found[std::string(member.key())] = asBool(member.value(), pointerTo(p, member.key()));
    }
    world_.privateFunctions = std::move(found);
  } else if (key == "failEventCreation") {
    std::set<std::string> kinds;
    const auto& array = asArray(v, p);
    for (size_t i = 0; i < array.size(); ++i) {
      std::string kind = array[i].is_string() ? std::string(array[i].get_string()) : std::string();
      if (kind != "keyboard" && kind != "mouse" && kind != "scroll" && kind != "pointerProbe") {
        fail(pointerTo(p, i), "expected \"keyboard\", \"mouse\", \"scroll\" or \"pointerProbe\"");
      }
      kinds.insert(kind);
    }
    world_.failEventCreation = std::move(kinds);
  } else if (key == "monitorRefused") {
    world_.monitorRefused = asBool(v, p);
  } else if (key == "processes") {
    std::vector<SimProcess> processes;
    const auto& array = asArray(v, p);
    for (size_t i = 0; i < array.size(); ++i) {
      std::string ip = pointerTo(p, i);
      const auto& o = asObject(array[i], ip, "a process {\"pid\", \"executablePath\"}");
      onlyMembers(o, ip, {"pid", "executablePath"}, "a process");
      SimProcess process;
      if (!o.contains("pid")) fail(pointerTo(ip, "pid"), "expected the process id");
      process.pid = asPid(o.at("pid"), pointerTo(ip, "pid"));
      if (const json::value* path = o.if_contains("executablePath")) {
        process.executablePath = asString(*path, pointerTo(ip, "executablePath"));
      }
      processes.push_back(std::move(process));
    }
    world_.processes = std::move(processes);
  } else if (key == "shareableContentError") {
    world_.shareableContentError = asError(v, p);
  } else if (key == "pasteboards") {
    std::map<std::string, std::vector<PasteboardItem>> boards;
    for (const auto& member : asObject(v, p, "an object pasteboard name -> items")) {
      boards[std::string(member.key())] = asPasteboardItems(member.value(), pointerTo(p, member.key()));
    }
    if (!boards.count("general")) boards["general"] = {};
    world_.pasteboards = std::move(boards);
  } else if (key == "displays") {
    world_.displays = asDisplays(v, p);
  } else {
    fail(p, "unknown member of a world");
  }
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

void WorldParser::noteEntry(NodeId owner, NodeId element, const std::string& pointer, bool reference) {
  Entry& entry = entries_[{owner, element}];
  // A reference names the member that closes a cycle better than a definition does.
  if (entry.pointer.empty() || (reference && !entry.reference)) entry = Entry{pointer, reference};
}

namespace {

// The elements an element lists in the hierarchy: its "AXChildren" and "AXWindows" element
// lists and its pop-ups.
std::vector<NodeId> hierarchyBelow(const World& world, NodeId node) {
  std::vector<NodeId> below;
  const SimElement& e = world.elements[node];
  for (const char* list : {"AXChildren", "AXWindows"}) {
    auto it = e.attributes.find(list);
    if (it == e.attributes.end()) continue;
    if (const auto* nodes = std::get_if<ElementList>(&it->second)) {
      below.insert(below.end(), nodes->nodes.begin(), nodes->nodes.end());
    }
  }
  below.insert(below.end(), e.popups.begin(), e.popups.end());
  return below;
}

}  // namespace

void WorldParser::refuseCycles() {
  // Depth-first from every element read here, without recursion (a chain of references may be
  // as long as the world is large); each element is entered once, so the walk is linear.
  enum class Mark : uint8_t { unseen, onPath, finished };
  const World& world = world_;
  std::vector<Mark> marks(world.elements.size(), Mark::unseen);
  struct Step {
    NodeId node;
    std::vector<NodeId> below;
    size_t next = 0;
  };
  std::vector<Step> path;
  for (NodeId start = firstNew_; start < world.elements.size(); ++start) {
    if (marks[start] != Mark::unseen) continue;
    marks[start] = Mark::onPath;
    path.push_back(Step{start, hierarchyBelow(world, start)});
    while (!path.empty()) {
      Step& top = path.back();
      if (top.next == top.below.size()) {
        marks[top.node] = Mark::finished;
        path.pop_back();
        continue;
      }
      const NodeId owner = top.node;
      const NodeId element = top.below[top.next++];
      if (element >= world.elements.size() || marks[element] == Mark::finished) continue;
      if (marks[element] == Mark::unseen) {
        marks[element] = Mark::onPath;
        path.push_back(Step{element, hierarchyBelow(world, element)});
        continue;
      }
      // The element contains itself: name the entry that closes the cycle, a reference when
      // one of the cycle's entries is one.
      std::vector<std::pair<NodeId, NodeId>> cycle;
      size_t first = path.size();
      while (path[first - 1].node != element) --first;
      for (size_t k = first - 1; k + 1 < path.size(); ++k) cycle.emplace_back(path[k].node, path[k + 1].node);
      cycle.emplace_back(owner, element);
      const Entry* named = nullptr;
      for (auto it = cycle.rbegin(); it != cycle.rend(); ++it) {
        auto found = entries_.find(*it);
        if (found == entries_.end()) continue;
        if (!named || (found->second.reference && !named->reference)) named = &found->second;
      }
      fail(named ? named->pointer : std::string(),
           "expected an element that does not contain itself (\"" + world.elements[element].name +
               "\" would be its own descendant)");
    }
  }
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
