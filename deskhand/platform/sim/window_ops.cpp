// Control ops on windows: "moveWindow", "resizeWindow", "closeWindow", "openWindow",
// "minimize", "deminimize". A window record and its accessibility element are linked by the
// element's "windowNumber", equal to the record's "id"; these ops change both views.

#include "deskhand/platform/sim/control_ops.h"
#include "deskhand/platform/sim/world_parser.h"

namespace deskhand::sim {

namespace json = boost::json;

namespace {

// Moves (or resizes) a window in the window server and its element.
json::object changeFrame(SimDesktop& desktop, const json::object& command, bool move) {
  int64_t id = integerMember(command, "window");
  double a = numberMember(command, move ? "x" : "w");
  double b = numberMember(command, move ? "y" : "h");
  // Positions may be negative, sizes may not. The check comes before the world is entered, so a
  // refused command changes nothing.
  if (!move && (a < 0 || b < 0)) throw CommandError{"expected a size of 0 or more"};
  Notifications notes;
  desktop.withWorld([&](World& world) {
    SimWindow* window = world.windowWithId(id);
    auto element = world.elementForWindow(id);
    // One view is enough to go on. The throw comes before either view is touched.
    if (!window && !element) throw CommandError{"no window " + std::to_string(id)};
    // The half passed as nullopt keeps its present value in the record's bounds.
    if (window && move) world.setWindowFrame(*window, Point{a, b}, std::nullopt);
    if (window && !move) world.setWindowFrame(*window, std::nullopt, Size{a, b});
    if (element) {
      auto& attributes = world.elements[*element].attributes;
      if (move) {
        attributes["AXPosition"] = Point{a, b};
      } else {
        attributes["AXSize"] = Size{a, b};
      }
      // Notifications are addressed to elements, so a window that has only a record changes
      // without one.
      notes.emplace_back(*element, move ? "AXMoved" : "AXResized");
    }
  });
  sendNotifications(desktop, notes);
  return {};
}

// Takes the window out of both views: first the record, then the references held by its app, and
// last the element with everything defined below it.
json::object closeWindowOp(SimDesktop& desktop, const json::object& command) {
  int64_t id = integerMember(command, "window");
  Notifications notes;
  desktop.withWorld([&](World& world) {
    auto element = world.elementForWindow(id);
    // A record without a usable id yields nullopt, which equals no number, so it can't be closed
    // by accident.
    auto record = std::find_if(world.windows.begin(), world.windows.end(),
                               [&](const SimWindow& w) { return windowRecordId(w) == id; });
    if (record == world.windows.end() && !element) throw CommandError{"no window " + std::to_string(id)};
    if (record != world.windows.end()) world.windows.erase(record);
    if (!element) return;
    if (SimApp* app = world.appWithPid(world.elements[*element].pid)) {
      auto& attributes = world.elements[app->axElement].attributes;
      // The app's attributes name the window by node. Left in place, they would go on listing a
      // window that is dead.
      if (auto it = attributes.find("AXWindows"); it != attributes.end()) {
        if (auto* list = std::get_if<ElementList>(&it->second)) std::erase(list->nodes, *element);
      }
      for (const char* attribute : {"AXFocusedWindow", "AXMainWindow"}) {
        auto it = attributes.find(attribute);
        if (it != attributes.end() && it->second == TypedValue(ElementRef{*element})) attributes.erase(it);
      }
    }
    // Killing marks elements dead but keeps their slots, so the node stays a valid address for the
    // notification that follows.
    world.killSubtree(*element);
    notes.emplace_back(*element, "AXUIElementDestroyed");
  });
  sendNotifications(desktop, notes);
  return {};
}

// Opens a window from a record, an element or both, and answers with the element's name when one
// was given.
json::object openWindowOp(SimDesktop& desktop, const json::object& command) {
  int32_t pid = pidMember(command, "pid");
  const json::value* record = command.if_contains("window");
  const json::value* element = command.if_contains("element");
  if (!record && !element) throw CommandError{"expected \"window\" (a window record) and/or \"element\""};
  Notifications notes;
  json::object answer;
  desktop.withWorld([&](World& world) {
    // All parsing and checking works on a copy. A throw at any point drops the copy and leaves the
    // real world as it was, with no half-added elements.
    World scratch = world;
    WorldParser parser(scratch);
    std::optional<SimWindow> window;
    if (record) {
      window = parser.parseWindow(*record, "/window");
      // Record ids must stay unique because windowWithId returns the first match. A record without
      // an id skips this check.
      if (auto id = windowRecordId(*window); id && scratch.windowWithId(*id)) {
        throw CommandError{"/window/id: window " + std::to_string(*id) + " exists already"};
      }
    }
    std::optional<NodeId> node;
    if (element) {
      const SimApp* app = scratch.appWithPid(pid);
      if (!app || app->terminated) throw CommandError{"no running app with pid " + std::to_string(pid)};
      node = parser.parseWindowElement(pid, *element, "/element");
      parser.finish();
      SimElement& e = scratch.elements[*node];
      // Links the two views when the element brings no number of its own. Record id 42 gives
      // windowNumber 42; -1 or 4294967296 does not fit 32 unsigned bits and leaves the element
      // unlinked.
      if (!e.windowNumber && window) {
        if (auto id = windowRecordId(*window); id && *id >= 0 && *id <= UINT32_MAX) e.windowNumber = static_cast<uint32_t>(*id);
      }
      answer["element"] = e.name;
    }
    // A new window opens in front.
    if (window) scratch.windows.insert(scratch.windows.begin(), std::move(*window));
    // The commit: nothing after this line in the callback can refuse the command.
    world = std::move(scratch);
    if (node) notes.emplace_back(*node, "AXWindowCreated");
  });
  sendNotifications(desktop, notes);
  return answer;
}

// Addresses the window by element, not by window id, so a live element is required while the
// record is optional. It notifies even when the state was already the requested one.
json::object setMinimized(SimDesktop& desktop, const json::object& command, bool minimized) {
  Notifications notes;
  desktop.withWorld([&](World& world) {
    NodeId node = elementMember(world, command, "element");
    if (!world.alive(node)) throw CommandError{"the element is dead"};
    world.elements[node].attributes["AXMinimized"] = minimized;
    if (SimWindow* window = world.windowForElement(node)) window->onScreen = json::value(!minimized);
    notes.emplace_back(node, minimized ? "AXWindowMiniaturized" : "AXWindowDeminiaturized");
  });
  sendNotifications(desktop, notes);
  return {};
}

}  // namespace

// SimWorkspace::changeWindow looks up "moveWindow", "resizeWindow" and "closeWindow" by these
// exact names and uses the result unchecked, so a rename must be made in both places.
void addWindowOps(ControlOpRegistry& registry) {
  registry.add("moveWindow", [](SimDesktop& d, const json::object& c) { return changeFrame(d, c, true); });
  registry.add("resizeWindow", [](SimDesktop& d, const json::object& c) { return changeFrame(d, c, false); });
  registry.add("closeWindow", closeWindowOp);
  registry.add("openWindow", openWindowOp);
  registry.add("minimize", [](SimDesktop& d, const json::object& c) { return setMinimized(d, c, true); });
  registry.add("deminimize", [](SimDesktop& d, const json::object& c) { return setMinimized(d, c, false); });
}

}  // namespace deskhand::sim
