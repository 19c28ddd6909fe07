// Reading the accessibility trees of a world file: elements, their typed attribute values and
// references, and the refusal of cycles.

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

// Turns an element name into its NodeId, and fails at the pointer of the member that holds the
// name. It sees only elements already added, so the lists and attributes parsed below call it from
// deferred steps, which finish() runs once the whole input has been read. The dereference relies
// on fail() not returning.
NodeId WorldParser::resolve(const std::string& name, const std::string& pointer) {
  auto node = world_.elementNamed(name);
  if (!node) fail(pointer, "expected the id of an element (no element is named \"" + name + "\")");
  return *node;
}

// Scalars map straight to their variant alternative; any other value must be an object whose only
// key picks the boxed kind. The "element" and "elements" kinds look names up at once, so a caller
// that may meet them must wait until the named elements exist.
TypedValue WorldParser::parseTypedValue(const json::value& v, const std::string& p) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool();
  if (v.is_int64()) return v.get_int64();
  // The JSON parser yields uint64 only for integers too large for int64, such as
  // 9223372036854775808, and TypedValue has no unsigned alternative, so these become doubles and
  // may lose low digits.
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) {
    if (!std::isfinite(v.get_double())) fail(p, "expected a finite number");
    return v.get_double();
  }
  constexpr const char* kExpected =
      "expected a string, number, bool or one of {\"point\"}, {\"size\"}, {\"range\"}, {\"element\"}, "
      "{\"elements\"}, {\"strings\"}, {\"error\"}";
  // Exactly one member is required, so {"point": [1, 2], "size": [3, 4]} is refused instead of one
  // kind silently winning. The size test also makes the begin() below valid.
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

// Fills one list of an element that is already in world_. Nested definitions are parsed on the
// spot through parseElement, which calls back here for their own lists; {"ref"} entries only
// reserve a slot that a deferred step fills. The result replaces whatever the list held, including
// the empty default.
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
      // The 0 is a placeholder that keeps file order: for [{"ref": "a"}, {...}] the list starts as
      // {0, n}, and the deferred step later overwrites slot 0. Since 0 is also a real NodeId, the
      // list must not be walked before the deferred steps have run.
      nodes.push_back(0);
      size_t index = nodes.size() - 1;
      std::string rp = pointerTo(ep, "ref");
      // Everything is captured by value because the step runs after this call has returned. It
      // finds the list again through the owner's id and the list name, as references into
      // world_.elements do not survive the vector growing.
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
      // The position in the file, not the count of defined elements, goes into the path, so with
      // prefix "w0." the entry at index 2 gets the path "w0.2" even if entry 0 is a reference.
      nodes.push_back(parseElement(entry, ep, pid, pathPrefix + std::to_string(i), owner, false));
      noteEntry(owner, nodes.back(), ep, false);
    }
  }
  // Taken only after the loop: parseElement appends to world_.elements, and a reference obtained
  // earlier could dangle.
  SimElement& e = world_.elements[owner];
  if (list == "popups") {
    e.popups = std::move(nodes);
  } else {
    e.attributes[list] = ElementList{std::move(nodes)};
  }
}

// Reads one element and, through parseElementList, everything defined below it. The element is
// added to world_ before its lists are read, so nested elements can store its NodeId as parent and
// always get higher ids than it. Whatever names other elements is queued in deferred_.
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
    // This catches an explicit id that repeats any earlier name, generated ones included; the
    // check in the other branch catches the reverse, a generated name such as "101:w0" that an
    // earlier element took as its id.
    if (world_.elementNamed(element.name)) {
      fail(pointerTo(p, "id"), "expected an id no other element has (\"" + element.name + "\" is taken)");
    }
  } else {
    element.name = std::to_string(pid) + ":" + path;
    if (world_.elementNamed(element.name)) {
      fail(p, "expected an \"id\": the generated name \"" + element.name + "\" is taken by another element");
    }
  }
  // Defaults go in before the members are read so that those can replace them: "title" on the
  // application element wins over the app's name, and "role" over "AXApplication".
  element.attributes["AXChildren"] = ElementList{};
  if (isApplication) {
    element.attributes["AXRole"] = std::string("AXApplication");
    element.attributes["AXWindows"] = ElementList{};
    if (const SimApp* app = world_.appWithPid(pid); app && app->name) element.attributes["AXTitle"] = *app->name;
  }
  const NodeId node = world_.addElement(std::move(element));
  // Looks the element up by id on each call, because the local object has been moved from and a
  // stored reference would be invalidated once nested elements are added.
  auto at = [this, node]() -> SimElement& { return world_.elements[node]; };

  static const std::pair<const char*, const char*> kStrings[] = {
      {"role", "AXRole"}, {"subrole", "AXSubrole"}, {"title", "AXTitle"}, {"description", "AXDescription"},
      {"help", "AXHelp"}};
  for (const auto& [member, attribute] : kStrings) {
    if (const json::value* s = o.if_contains(member)) at().attributes[attribute] = asString(*s, pointerTo(p, member));
  }
  if (const json::value* value = o.if_contains("value")) {
    std::string vp = pointerTo(p, "value");
    // Boxed kinds are refused here, which also keeps parseTypedValue from resolving element names
    // at a point where later elements are not yet known.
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
  // The flag is set on this element alone; elements defined below it keep their own "dead" value.
  if (const json::value* b = o.if_contains("dead")) at().dead = asBool(*b, pointerTo(p, "dead"));

  if (const json::value* actions = o.if_contains("actions")) {
    std::string ap = pointerTo(p, "actions");
    // An object means that reading the actions fails with a code, an array lists the names, and an
    // absent member leaves the empty list.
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
    // Unlike "actions", the object form is a map from attribute name to code, so a key "error"
    // here would be taken as an attribute name.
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
      // An array selects the fixed mode and supplies its range as well: [3, 2] stores location 3
      // and length 2.
      at().selectionReadBack = SelectionReadBack::fixed;
      at().selectionReadBackRange = asRange(*mode, mp);
    } else {
      fail(mp, "expected \"exact\", \"none\" or [location, length]");
    }
  }

  // The application element's own path is left out of its descendants' names: its children use
  // "a", giving "a0", while a window with path "w0" passes on "w0.".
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

  // Deferred because the named element may be defined later, even under another app. A wrong name
  // is therefore reported only when finish() runs the step.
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
    // Called for its check only: the shape error is raised now, and the deferred step can call
    // get_object() without testing again.
    asObject(*attributes, ap, "an object attribute name -> typed value");
    json::value copy = *attributes;
    // Steps run in queue order, and this one is queued after the element's own reference and focus
    // steps. That order is what lets "attributes" override them, for example by replacing the
    // "AXMainWindow" that "focusedWindow" set.
    deferred_.push_back([this, node, copy, ap] {
      for (const auto& member : copy.get_object()) {
        const std::string mp = pointerTo(ap, member.key());
        TypedValue value = parseTypedValue(member.value(), mp);
        // Notes the entries of any element list, whatever the attribute; refuseCycles looks up
        // only the pairs that form a cycle. This has to precede the move below, since list points
        // into value.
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

void WorldParser::noteEntry(NodeId owner, NodeId element, const std::string& pointer, bool reference) {
  // Indexing creates an Entry with an empty pointer, which marks the pair as new. After that, the
  // first reference replaces a definition, and nothing replaces a reference.
  Entry& entry = entries_[{owner, element}];
  // A reference names the member that closes a cycle better than a definition does.
  if (entry.pointer.empty() || (reference && !entry.reference)) entry = Entry{pointer, reference};
}

namespace {

// The elements an element lists in the hierarchy: its "AXChildren" and "AXWindows" element
// lists and its pop-ups.
std::vector<NodeId> hierarchyBelow(const World& world, NodeId node) {
  // Returns a copy in list order, and an element listed twice appears twice. An attribute
  // overridden with something other than an element list contributes nothing.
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

// Must run after the deferred steps, since placeholder slots would otherwise count as real
// entries. It fails on the first cycle found and changes nothing in world_.
void WorldParser::refuseCycles() {
  // Depth-first from every element read here, without recursion (a chain of references may be
  // as long as the world is large); each element is entered once, so the walk is linear.
  enum class Mark : uint8_t { unseen, onPath, finished };
  const World& world = world_;
  // An element marked onPath is an ancestor in the current walk, so meeting it again is a cycle. A
  // finished one has been followed to the end without a cycle, so an element with two parents is
  // accepted and not walked twice. The marks cover all elements because the walk can reach ones
  // before firstNew_.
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
      // The index advances before the push below, which may reallocate path and leave top
      // dangling; the loop fetches top afresh each time round.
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
      // Searches back for the step where the cycle starts; it is certain to be found because the
      // element is marked onPath. With path X, A, B and B listing A, first stops at 2, the loop
      // collects (A, B), and the closing pair (B, A) follows; X stays out. An element that lists
      // itself gives just one pair.
      size_t first = path.size();
      while (path[first - 1].node != element) --first;
      for (size_t k = first - 1; k + 1 < path.size(); ++k) cycle.emplace_back(path[k].node, path[k + 1].node);
      cycle.emplace_back(owner, element);
      const Entry* named = nullptr;
      // Goes backwards from the closing pair, so among entries of the same kind the one nearest
      // the close is named, while a reference anywhere in the cycle beats a definition.
      for (auto it = cycle.rbegin(); it != cycle.rend(); ++it) {
        auto found = entries_.find(*it);
        if (found == entries_.end()) continue;
        if (!named || (found->second.reference && !named->reference)) named = &found->second;
      }
      // The pointer is empty if none of the cycle's pairs was noted by this parser.
      fail(named ? named->pointer : std::string(),
           "expected an element that does not contain itself (\"" + world.elements[element].name +
               "\" would be its own descendant)");
    }
  }
}

}  // namespace deskhand::sim
