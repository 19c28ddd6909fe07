/*
 * Implements the lookups and edits on the simulated world and the conversions between its values
 * and JSON. Apps are found by pid, elements by index or name, and window records by the integer in
 * their id, which an element's windowNumber repeats to link the two views. Elements are marked
 * dead rather than removed, so a node index keeps its meaning. Nothing here takes a lock or sends
 * notifications; that is left to the callers.
 */
#include "deskhand/platform/sim/world.h"

#include <cmath>

namespace deskhand::sim {

namespace json = boost::json;

const SimApp* World::appWithPid(int32_t pid) const {
  for (const SimApp& app : apps) {
    if (app.pid == pid) return &app;
  }
  return nullptr;
}

SimApp* World::appWithPid(int32_t pid) {
  for (SimApp& app : apps) {
    if (app.pid == pid) return &app;
  }
  return nullptr;
}

std::optional<NodeId> World::elementNamed(const std::string& name) const {
  auto it = elementIds.find(name);
  if (it == elementIds.end()) return std::nullopt;
  return it->second;
}

bool World::privateFunctionFound(const std::string& name) const {
  auto it = privateFunctions.find(name);
  // A name that isn't listed counts as found; only an explicit false makes a function missing.
  return it == privateFunctions.end() || it->second;
}

// The node is the element's index, so it is taken before the push. The name is registered before
// the element is moved from, and a name already registered keeps its first node.
NodeId World::addElement(SimElement element) {
  NodeId node = static_cast<NodeId>(elements.size());
  elementIds.emplace(element.name, node);
  elements.push_back(std::move(element));
  return node;
}

SimWindow* World::windowWithId(int64_t id) {
  for (SimWindow& window : windows) {
    if (windowRecordId(window) == id) return &window;
  }
  return nullptr;
}

// Scans in index order and skips dead elements, so after a window is closed its number can be used
// by a new element and resolves to that one.
std::optional<NodeId> World::elementForWindow(int64_t id) const {
  for (NodeId node = 0; node < elements.size(); ++node) {
    const SimElement& e = elements[node];
    if (e.windowNumber && static_cast<int64_t>(*e.windowNumber) == id && alive(node)) return node;
  }
  return std::nullopt;
}

// Follows the link from element to record without asking whether the element is alive; callers
// that care check that first.
SimWindow* World::windowForElement(NodeId node) {
  if (node >= elements.size() || !elements[node].windowNumber) return nullptr;
  return windowWithId(*elements[node].windowNumber);
}

// An element lives only as long as its app runs. Terminating an app therefore ends all its
// elements without touching their flags, and clearing the app's terminated flag brings back those
// not marked dead.
bool World::alive(NodeId node) const {
  if (node >= elements.size() || elements[node].dead) return false;
  const SimApp* app = appWithPid(elements[node].pid);
  return app && !app->terminated;
}

void World::killSubtree(NodeId node) {
  // Only the elements defined below this one (their derived parent leads here) die; an element
  // merely referenced from a child list belongs to its own place.
  std::multimap<NodeId, NodeId> definedBelow;
  // Elements store only their parent, so the reverse index is built once here instead of scanning
  // all elements for each node visited.
  for (NodeId child = 0; child < elements.size(); ++child) {
    if (elements[child].parent) definedBelow.emplace(*elements[child].parent, child);
  }
  std::vector<NodeId> pending{node};
  while (!pending.empty()) {
    NodeId current = pending.back();
    pending.pop_back();
    // Skipping elements already dead also ends the walk if parents form a loop.
    if (current >= elements.size() || elements[current].dead) continue;
    elements[current].dead = true;
    auto [first, last] = definedBelow.equal_range(current);
    for (auto it = first; it != last; ++it) pending.push_back(it->second);
  }
}

namespace {

// Whole numbers stay integers in the world file's form.
json::value numberValue(double d) {
  // 120.0 is stored as 120 and 120.5 stays a real. Below 9e15 a double still holds whole numbers
  // exactly, so the cast loses nothing; NaN fails the first test and stays a double.
  if (d == std::trunc(d) && std::fabs(d) < 9e15) return static_cast<int64_t>(d);
  return d;
}

}  // namespace

// Changes the given half of the record's bounds and leaves the other as it is. Only the record is
// edited; the element's attributes are the caller's part.
void World::setWindowFrame(SimWindow& window, std::optional<Point> origin, std::optional<Size> size) {
  // Unusable bounds are replaced first, with the size taken from the linked element. With an
  // "AXSize" of 300 by 200, a move to 10,20 gives x 10, y 20, w 300, h 200.
  if (!window.bounds || !window.bounds->is_object()) {
    Size known;
    if (auto id = windowRecordId(window)) {
      if (auto element = elementForWindow(*id)) {
        auto it = elements[*element].attributes.find("AXSize");
        if (it != elements[*element].attributes.end()) {
          if (const auto* s = std::get_if<Size>(&it->second)) known = *s;
        }
      }
    }
    window.bounds = json::object{{"x", 0}, {"y", 0}, {"w", numberValue(known.width)}, {"h", numberValue(known.height)}};
  }
  json::object& bounds = window.bounds->get_object();
  if (origin) {
    bounds["x"] = numberValue(origin->x);
    bounds["y"] = numberValue(origin->y);
  }
  if (size) {
    bounds["w"] = numberValue(size->width);
    bounds["h"] = numberValue(size->height);
  }
}

void World::setAppHidden(SimApp& app, bool hidden) {
  // Needed for more than speed: hiding twice would clear the remembered list and then find the
  // windows already off screen, so showing the app would bring none of them back.
  if (app.hidden == hidden) return;
  app.hidden = hidden;
  if (hidden) {
    app.windowsHiddenWithApp.clear();
    for (SimWindow& window : windows) {
      if (!window.pid || jsonInteger(*window.pid) != app.pid) continue;
      // Only windows that are on screen now are hidden and remembered. One that was minimized
      // before stays off screen when the app shows again.
      if (!window.onScreen || !window.onScreen->is_bool() || !window.onScreen->get_bool()) continue;
      window.onScreen = json::value(false);
      if (auto id = windowRecordId(window)) app.windowsHiddenWithApp.push_back(*id);
    }
  } else {
    for (int64_t id : app.windowsHiddenWithApp) {
      // Ids are remembered rather than pointers, since records can be erased or moved meanwhile; a
      // window closed while the app was hidden is skipped.
      if (SimWindow* window = windowWithId(id)) window->onScreen = json::value(true);
    }
    app.windowsHiddenWithApp.clear();
  }
}

std::optional<int64_t> windowRecordId(const SimWindow& window) {
  if (!window.id) return std::nullopt;
  return jsonInteger(*window.id);
}

std::optional<int64_t> jsonInteger(const json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    // Values above the signed maximum are refused, as the cast would turn them negative.
    if (value.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(value.get_uint64());
  }
  if (value.is_double()) {
    double d = value.get_double();
    // Only integral reals well inside the 64-bit range convert; anything else is no integer.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> jsonNumber(const json::value& value) {
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  if (value.is_double()) return value.get_double();
  return std::nullopt;
}

// Compares by value rather than by stored kind, at every depth, so 1 equals 1.0 even inside nested
// arrays and objects.
bool jsonEqual(const json::value& a, const json::value& b) {
  if (a.is_number() && b.is_number()) {
    auto ia = jsonInteger(a);
    auto ib = jsonInteger(b);
    // Integers are compared as integers because doubles would merge large neighbours such as
    // 9007199254740992 and 9007199254740993.
    if (ia && ib) return *ia == *ib;
    return jsonNumber(a) == jsonNumber(b);
  }
  if (a.is_array() && b.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!jsonEqual(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    // Keys are unique within an object, so equal sizes and a match for each member of one side are
    // enough; member order plays no part.
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      const json::value* other = y.if_contains(member.key());
      if (!other || !jsonEqual(member.value(), *other)) return false;
    }
    return true;
  }
  // Strings, booleans, nulls and values of different kinds end here.
  return a == b;
}

namespace {

json::array pair(double a, double b) { return json::array{a, b}; }

// An index past the end gives an empty name instead of reading outside the vector.
std::string nameOf(const World& world, NodeId node) {
  return node < world.elements.size() ? world.elements[node].name : std::string();
}

}  // namespace

// Strings, numbers and booleans come out plain. Other kinds are wrapped in an object with one
// member that names the kind, so a range at 2 of length 5 becomes {"range": [2, 5]} and can't be
// mistaken for a list. Elements are written by name, not by index.
json::value typedValueToJson(const TypedValue& value, const World& world) {
  struct Visitor {
    const World& world;
    json::value operator()(const std::string& s) const { return json::value(s); }
    json::value operator()(int64_t i) const { return json::value(i); }
    json::value operator()(double d) const { return json::value(d); }
    json::value operator()(bool b) const { return json::value(b); }
    json::value operator()(const Point& p) const { return json::object{{"point", pair(p.x, p.y)}}; }
    json::value operator()(const Size& s) const {
      return json::object{{"size", pair(s.width, s.height)}};
    }
    json::value operator()(const TextRange& r) const {
      return json::object{{"range", json::array{r.location, r.length}}};
    }
    json::value operator()(const ElementRef& r) const {
      return json::object{{"element", nameOf(world, r.node)}};
    }
    json::value operator()(const ElementList& list) const {
      json::array names;
      for (NodeId node : list.nodes) names.emplace_back(nameOf(world, node));
      return json::object{{"elements", std::move(names)}};
    }
    json::value operator()(const StringList& list) const {
      json::array strings;
      for (const std::string& s : list) strings.emplace_back(s);
      return json::object{{"strings", std::move(strings)}};
    }
    json::value operator()(const ErrorCode& e) const { return json::object{{"error", e.code}}; }
  };
  return std::visit(Visitor{world}, value);
}

}  // namespace deskhand::sim
