// Control ops on accessibility elements: "setAttribute", "setTitle", "focusWindow", "notify".

#include "deskhand/platform/sim/control_ops.h"
#include "deskhand/platform/sim/world_parser.h"

namespace deskhand::sim {

namespace json = boost::json;

namespace {

// Sets one attribute to a typed value, as it stands: no notification, no other view follows.
json::object setAttributeOp(SimDesktop& desktop, const json::object& command) {
  std::string attribute = stringMember(command, "attribute");
  const json::value& value = commandMember(command, "value");
  desktop.withWorld([&](World& world) {
    NodeId node = elementMember(world, command, "element");
    TypedValue typed = WorldParser(world).parseTypedValue(value, "/value");
    world.elements[node].attributes[attribute] = std::move(typed);
  });
  return {};
}

// The title of an element; a linked window record's title follows when it has one.
json::object setTitleOp(SimDesktop& desktop, const json::object& command) {
  std::string title = stringMember(command, "title");
  Notifications notes;
  desktop.withWorld([&](World& world) {
    NodeId node = elementMember(world, command, "element");
    world.elements[node].attributes["AXTitle"] = title;
    if (SimWindow* window = world.windowForElement(node); window && window->title) window->title = json::value(title);
    notes.emplace_back(node, "AXTitleChanged");
  });
  sendNotifications(desktop, notes);
  return {};
}

// Makes a window its app's focused and main window. The window server's order is unchanged.
json::object focusWindowOp(SimDesktop& desktop, const json::object& command) {
  Notifications notes;
  desktop.withWorld([&](World& world) {
    NodeId node = elementMember(world, command, "element");
    SimApp* app = world.appWithPid(world.elements[node].pid);
    if (!app || app->terminated) throw CommandError{"the element's app is not running"};
    auto& attributes = world.elements[app->axElement].attributes;
    attributes["AXFocusedWindow"] = ElementRef{node};
    attributes["AXMainWindow"] = ElementRef{node};
    notes.emplace_back(node, "AXFocusedWindowChanged");
    notes.emplace_back(node, "AXMainWindowChanged");
  });
  sendNotifications(desktop, notes);
  return {};
}

json::object notifyOp(SimDesktop& desktop, const json::object& command) {
  std::string notification = stringMember(command, "notification");
  NodeId node = desktop.withWorld([&](World& world) { return elementMember(world, command, "element"); });
  desktop.notify(node, notification);
  return {};
}

}  // namespace

void addAccessibilityOps(ControlOpRegistry& registry) {
  registry.add("setAttribute", setAttributeOp);
  registry.add("setTitle", setTitleOp);
  registry.add("focusWindow", focusWindowOp);
  registry.add("notify", notifyOp);
}

}  // namespace deskhand::sim
