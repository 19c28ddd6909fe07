// The world in world-file form, for "dump". Reading the result back gives the same world:
// every element is written once, with its "id", where it is defined (under its parent), and
// as {"ref": id} wherever else it is listed. References to elements that are written nowhere
// (a closed window, say) are left out.

#include <set>

#include "deskhand/base/base64.h"
#include "deskhand/base/utf8.h"
#include "deskhand/platform/sim/sim_desktop.h"

namespace deskhand::sim {

namespace json = boost::json;

namespace {

json::value errorToJson(const SimError& e) {
  return json::object{{"domain", e.domain}, {"code", e.code}, {"message", e.message}};
}

class ElementWriter {
 public:
  explicit ElementWriter(const World& world) : world_(world) {}

  // Decides where each element is defined: at its first listing under its own parent.
  void plan(NodeId node) {
    planned_.insert(node);
    forEachList(node, [&](const std::vector<NodeId>& nodes) {
      for (NodeId entry : nodes) {
        if (definesHere(node, entry, planned_)) plan(entry);
      }
    });
  }

  json::object write(NodeId node) {
    written_.insert(node);
    const SimElement& e = world_.elements[node];
    json::object out;
    out["id"] = e.name;
    json::object extra;
    for (const auto& [name, value] : e.attributes) {
      if (!writeMember(e, name, value, out)) {
        if (auto v = valueToJson(value)) extra[name] = std::move(*v);
      }
    }
    if (e.isApplication && !e.popups.empty()) out["popups"] = writeList(node, e.popups);
    if (!extra.empty()) out["attributes"] = std::move(extra);
    if (const auto* error = std::get_if<ErrorCode>(&e.actions)) {
      out["actions"] = json::object{{"error", error->code}};
    } else if (const auto& list = std::get<StringList>(e.actions); !list.empty()) {
      out["actions"] = json::value_from(list);
    }
    if (const auto* codes = std::get_if<std::map<std::string, int32_t>>(&e.settable)) {
      json::object o;
      for (const auto& [name, code] : *codes) o[name] = code;
      out["settable"] = std::move(o);
    } else if (const auto& list = std::get<StringList>(e.settable); !list.empty()) {
      out["settable"] = json::value_from(list);
    }
    for (const auto& [member, codes] : {std::pair{"actionResults", &e.actionResults}, std::pair{"setResults", &e.setResults}}) {
      if (codes->empty()) continue;
      json::object o;
      for (const auto& [name, code] : *codes) o[name] = code;
      out[member] = std::move(o);
    }
    if (e.selectionReadBack == SelectionReadBack::none) out["selectionReadBack"] = "none";
    if (e.selectionReadBack == SelectionReadBack::fixed) {
      out["selectionReadBack"] = json::array{e.selectionReadBackRange.location, e.selectionReadBackRange.length};
    }
    if (e.windowNumber) out["windowNumber"] = *e.windowNumber;
    if (e.dead) out["dead"] = true;
    return out;
  }

 private:
  template <class F>
  void forEachList(NodeId node, F&& f) {
    const SimElement& e = world_.elements[node];
    for (const char* attribute : {"AXWindows", "AXChildren"}) {
      auto it = e.attributes.find(attribute);
      if (it == e.attributes.end()) continue;
      if (std::string(attribute) == "AXWindows" && !e.isApplication) continue;
      if (const auto* list = std::get_if<ElementList>(&it->second)) f(list->nodes);
    }
    if (e.isApplication) f(e.popups);
  }

  bool definesHere(NodeId container, NodeId entry, const std::set<NodeId>& done) const {
    return entry < world_.elements.size() && world_.elements[entry].parent == container && !done.count(entry);
  }

  json::array writeList(NodeId container, const std::vector<NodeId>& nodes) {
    json::array out;
    for (NodeId entry : nodes) {
      if (!planned_.count(entry)) continue;
      if (definesHere(container, entry, written_)) {
        out.emplace_back(write(entry));
      } else {
        out.emplace_back(json::object{{"ref", world_.elements[entry].name}});
      }
    }
    return out;
  }

  // Writes the attribute as its own element member when there is one for it; false otherwise.
  bool writeMember(const SimElement& e, const std::string& name, const TypedValue& value, json::object& out) {
    static const std::pair<const char*, const char*> kStrings[] = {
        {"AXRole", "role"}, {"AXSubrole", "subrole"}, {"AXTitle", "title"}, {"AXDescription", "description"},
        {"AXHelp", "help"}};
    for (const auto& [attribute, member] : kStrings) {
      if (name == attribute) {
        if (!std::holds_alternative<std::string>(value)) return false;
        out[member] = std::get<std::string>(value);
        return true;
      }
    }
    if (name == "AXValue") {
      if (const auto* s = std::get_if<std::string>(&value)) out["value"] = *s;
      else if (const auto* i = std::get_if<int64_t>(&value)) out["value"] = *i;
      else if (const auto* d = std::get_if<double>(&value)) out["value"] = *d;
      else if (const auto* b = std::get_if<bool>(&value)) out["value"] = *b;
      else return false;
      return true;
    }
    if (name == "AXPosition" || name == "AXSize") {
      if (const auto* p = std::get_if<Point>(&value); p && name == "AXPosition") {
        out["position"] = json::array{p->x, p->y};
        return true;
      }
      if (const auto* s = std::get_if<Size>(&value); s && name == "AXSize") {
        out["size"] = json::array{s->width, s->height};
        return true;
      }
      return false;
    }
    if (name == "AXSelectedTextRange") {
      const auto* r = std::get_if<TextRange>(&value);
      if (!r) return false;
      out["selectedTextRange"] = json::array{r->location, r->length};
      return true;
    }
    if (name == "AXMinimized" || name == "AXFocused") {
      const auto* b = std::get_if<bool>(&value);
      if (!b) return false;
      out[name == "AXMinimized" ? "minimized" : "focused"] = *b;
      return true;
    }
    if (name == "AXChildren" || (name == "AXWindows" && e.isApplication)) {
      const auto* list = std::get_if<ElementList>(&value);
      if (!list) return false;
      NodeId self = static_cast<NodeId>(&e - world_.elements.data());
      if (!list->nodes.empty()) out[name == "AXChildren" ? "children" : "windows"] = writeList(self, list->nodes);
      return true;
    }
    if (e.isApplication && (name == "AXFocusedWindow" || name == "AXFocusedUIElement")) {
      const auto* ref = std::get_if<ElementRef>(&value);
      if (!ref) return false;
      if (planned_.count(ref->node)) out[name == "AXFocusedWindow" ? "focusedWindow" : "focusedElement"] = world_.elements[ref->node].name;
      return true;
    }
    if (e.isApplication && name == "AXMainWindow") {
      // Reading "focusedWindow" back sets it; write it only when it differs.
      auto focused = e.attributes.find("AXFocusedWindow");
      if (focused != e.attributes.end() && focused->second == value) return true;
      return false;
    }
    return false;
  }

  // A typed value; element references to elements written nowhere are dropped (nullopt when
  // nothing is left of a single reference).
  std::optional<json::value> valueToJson(const TypedValue& value) {
    if (const auto* ref = std::get_if<ElementRef>(&value)) {
      if (!planned_.count(ref->node)) return std::nullopt;
    }
    if (const auto* list = std::get_if<ElementList>(&value)) {
      ElementList kept;
      for (NodeId node : list->nodes) {
        if (planned_.count(node)) kept.nodes.push_back(node);
      }
      return typedValueToJson(kept, world_);
    }
    return typedValueToJson(value, world_);
  }

  const World& world_;
  std::set<NodeId> planned_;
  std::set<NodeId> written_;
};

const char* virtualModeName(VirtualDisplayMode mode) {
  switch (mode) {
    case VirtualDisplayMode::available: return "available";
    case VirtualDisplayMode::missing: return "missing";
    case VirtualDisplayMode::throws: return "throws";
    case VirtualDisplayMode::createFails: return "create-fails";
    case VirtualDisplayMode::applyFails: return "apply-fails";
  }
  return "available";
}

const char* frontSwitchName(FrontSwitch mode) {
  switch (mode) {
    case FrontSwitch::accept: return "accept";
    case FrontSwitch::refuse: return "refuse";
    case FrontSwitch::slow: return "slow";
    case FrontSwitch::never: return "never";
  }
  return "accept";
}

}  // namespace

json::object worldToJson(const World& world) {
  json::object out;
  out["trusted"] = world.trusted;
  std::string version = std::to_string(world.osVersion.major) + "." + std::to_string(world.osVersion.minor);
  if (world.osVersion.patch != 0) version += "." + std::to_string(world.osVersion.patch);
  out["osVersion"] = version;
  if (world.pointer) {
    out["pointer"] = json::object{{"x", world.pointer->x}, {"y", world.pointer->y}};
  } else {
    out["pointer"] = nullptr;
  }
  if (world.frontmost) {
    out["frontmost"] = *world.frontmost;
  } else {
    out["frontmost"] = nullptr;
  }
  out["doubleClickInterval"] = world.doubleClickInterval;
  json::object functions;
  for (const auto& [name, found] : world.privateFunctions) functions[name] = found;
  out["privateFunctions"] = std::move(functions);
  json::array failing;
  for (const auto& kind : world.failEventCreation) failing.emplace_back(kind);
  out["failEventCreation"] = std::move(failing);
  out["monitorRefused"] = world.monitorRefused;

  ElementWriter elements(world);
  for (const SimApp& app : world.apps) elements.plan(app.axElement);
  json::array apps;
  for (const SimApp& app : world.apps) {
    json::object a;
    a["pid"] = app.pid;
    if (app.bundleId) a["bundleId"] = *app.bundleId;
    if (app.name) a["name"] = *app.name;
    if (app.bundlePath) a["bundlePath"] = *app.bundlePath;
    if (app.executablePath) a["executablePath"] = *app.executablePath;
    a["regular"] = app.regular;
    a["hidden"] = app.hidden;
    a["terminated"] = app.terminated;
    a["active"] = app.active;
    a["frontSwitch"] = frontSwitchName(app.frontSwitch);
    a["processSerialError"] = app.processSerialError;
    a["observerError"] = app.observerError;
    a["ax"] = elements.write(app.axElement);
    apps.emplace_back(std::move(a));
  }
  out["apps"] = std::move(apps);

  json::array processes;
  for (const SimProcess& process : world.processes) {
    processes.emplace_back(json::object{{"pid", process.pid}, {"executablePath", process.executablePath}});
  }
  out["processes"] = std::move(processes);

  json::array windows;
  for (const SimWindow& window : world.windows) {
    json::object w;
    for (const auto& [member, field] :
         {std::pair{"id", &window.id}, std::pair{"pid", &window.pid}, std::pair{"owner", &window.owner},
          std::pair{"title", &window.title}, std::pair{"layer", &window.layer}, std::pair{"onScreen", &window.onScreen},
          std::pair{"bounds", &window.bounds}}) {
      if (*field) w[member] = **field;
    }
    if (window.desktopElement) w["desktopElement"] = true;
    const CaptureSettings& c = window.capture;
    json::object capture{{"shareable", c.shareable}, {"scale", c.scale}, {"delayMs", c.delayMs}, {"hang", c.hang}};
    if (c.error) capture["error"] = errorToJson(*c.error);
    if (c.deliveredSize) capture["deliveredSize"] = json::array{c.deliveredSize->width, c.deliveredSize->height};
    w["capture"] = std::move(capture);
    windows.emplace_back(std::move(w));
  }
  out["windows"] = std::move(windows);

  if (world.shareableContentError) out["shareableContentError"] = errorToJson(*world.shareableContentError);

  json::object boards;
  for (const auto& [name, items] : world.pasteboards) {
    json::array itemsOut;
    for (const PasteboardItem& item : items) {
      json::array reps;
      for (const Representation& rep : item) {
        json::object r{{"type", rep.type}};
        if (rep.data) {
          if (isValidUtf8(*rep.data)) {
            r["text"] = *rep.data;
          } else {
            r["base64"] = base64Encode(rep.data->data(), rep.data->size());
          }
        }
        reps.emplace_back(std::move(r));
      }
      itemsOut.emplace_back(std::move(reps));
    }
    boards[name] = std::move(itemsOut);
  }
  out["pasteboards"] = std::move(boards);

  const Displays& d = world.displays;
  json::object displays;
  if (d.online) {
    json::array online;
    for (uint32_t id : *d.online) online.emplace_back(id);
    displays["online"] = std::move(online);
  } else {
    displays["online"] = nullptr;
  }
  json::object models;
  for (const auto& [id, model] : d.models) models[std::to_string(id)] = model;
  displays["models"] = std::move(models);
  displays["virtual"] = virtualModeName(d.virtualMode);
  displays["nextVirtualId"] = d.nextVirtualId;
  out["displays"] = std::move(displays);
  return out;
}

}  // namespace deskhand::sim
