/*
 * Answers accessibility calls (attribute reads and sets, actions, observers, hit tests) from the
 * simulated world. An element is a small handle naming a desktop and a node, a pid or the whole
 * system; calls resolve that handle first, then check it and use the node within one withWorld
 * section, so the element cannot die between check and use. Reads fire their triggers before the
 * value is taken, sets and actions after the result is known. Notifications raised by a set are
 * gathered under the world's lock and sent after it is released; they come back through the
 * desktop's sink to deliver, which posts the observers' callbacks to the main loop.
 */
#include "deskhand/platform/sim/sim_accessibility.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>

#include <asio/post.hpp>

#include "deskhand/platform/sim/control_ops.h"
#include "deskhand/platform/trace_redaction.h"

namespace deskhand::sim {

namespace json = boost::json;
using platform::AttributeResult;
using platform::AttributeValue;
using platform::Element;

// Compares only the field that the kind gives meaning to. The desktop is part of identity because
// node numbers are indexes into one world: node 5 of two desktops is two elements.
bool SimElementHandle::sameAs(const platform::ElementHandle& other) const {
  const auto* o = dynamic_cast<const SimElementHandle*>(&other);
  if (!o || o->desktop != desktop || o->kind != kind) return false;
  switch (kind) {
    case Kind::node: return o->node == node;
    case Kind::systemWide: return true;
    case Kind::process: return o->pid == pid;
  }
  return false;
}

// Must agree with sameAs: whatever is mixed in here has to be compared there. Multiplying by 4
// leaves room for the kind, so node 202 and pid 202 both start from 808 and then differ by their
// kind's number. The desktop is left out, which costs only a collision between equal nodes of two
// desktops.
size_t SimElementHandle::hashValue() const {
  size_t value = kind == Kind::node ? node : kind == Kind::process ? static_cast<size_t>(pid) : 0;
  return std::hash<size_t>()(value * 4 + static_cast<size_t>(kind));
}

// Null for an element without a handle, with another implementation's handle, or of another
// desktop. The pointer refers into the element's own handle, so it must not be kept longer than
// that element.
const SimElementHandle* simHandle(const Element& element, const SimDesktop& desktop) {
  const auto* handle = dynamic_cast<const SimElementHandle*>(element.handle());
  return handle && handle->desktop == &desktop ? handle : nullptr;
}

// Gives nullopt for system-wide and process handles too. The node may have died since the handle
// was made; callers check that under the lock.
std::optional<NodeId> simNode(const Element& element, const SimDesktop& desktop) {
  const SimElementHandle* handle = simHandle(element, desktop);
  if (!handle || handle->kind != SimElementHandle::Kind::node) return std::nullopt;
  return handle->node;
}

// Like simNode but without the desktop check, so the number means something only in the world the
// element came from.
std::optional<NodeId> simElementNode(const Element& element) {
  const auto* handle = dynamic_cast<const SimElementHandle*>(element.handle());
  if (!handle || handle->kind != SimElementHandle::Kind::node) return std::nullopt;
  return handle->node;
}

// Needs no lock, since it records only the desktop's address and the number. Whether the node is
// alive is decided when the element is used.
Element simElement(const SimDesktop& desktop, NodeId node) {
  return Element(std::make_shared<SimElementHandle>(&desktop, SimElementHandle::Kind::node, node, 0));
}

namespace {

using Kind = SimElementHandle::Kind;

// A non-zero code marks the failure; the value part is left default and carries nothing.
AttributeResult failed(int32_t code) { return AttributeResult{code, {}}; }

// Turns a stored value into a call's answer. References become fresh element handles without a
// check that their nodes are still alive, so a client can hold an element whose next call fails.
AttributeResult toAttribute(const SimDesktop& desktop, const TypedValue& value) {
  struct Visitor {
    const SimDesktop& desktop;
    AttributeResult operator()(const std::string& v) const { return {0, v}; }
    AttributeResult operator()(int64_t v) const { return {0, v}; }
    AttributeResult operator()(double v) const { return {0, v}; }
    AttributeResult operator()(bool v) const { return {0, v}; }
    AttributeResult operator()(const Point& v) const { return {0, v}; }
    AttributeResult operator()(const Size& v) const { return {0, v}; }
    AttributeResult operator()(const TextRange& v) const { return {0, v}; }
    AttributeResult operator()(const ElementRef& v) const { return {0, simElement(desktop, v.node)}; }
    AttributeResult operator()(const ElementList& v) const {
      std::vector<Element> elements;
      elements.reserve(v.nodes.size());
      for (NodeId node : v.nodes) elements.push_back(simElement(desktop, node));
      return {0, std::move(elements)};
    }
    AttributeResult operator()(const StringList& v) const { return {0, v}; }
    // An attribute can hold an error code in place of a value; reading it then fails with that
    // code.
    AttributeResult operator()(const ErrorCode& v) const { return failed(v.code); }
  };
  return std::visit(Visitor{desktop}, value);
}

// An attribute value in typed form; nullopt for an element of another desktop.
std::optional<TypedValue> toTyped(const SimDesktop& desktop, const AttributeValue& value) {
  struct Visitor {
    const SimDesktop& desktop;
    std::optional<TypedValue> operator()(const std::string& v) const { return v; }
    std::optional<TypedValue> operator()(int64_t v) const { return v; }
    std::optional<TypedValue> operator()(double v) const { return v; }
    std::optional<TypedValue> operator()(bool v) const { return v; }
    std::optional<TypedValue> operator()(const Point& v) const { return v; }
    std::optional<TypedValue> operator()(const Size& v) const { return v; }
    std::optional<TypedValue> operator()(const TextRange& v) const { return v; }
    std::optional<TypedValue> operator()(const Element& v) const {
      // An element of this desktop is also refused when it is a system-wide or process handle,
      // because ElementRef can name only a node.
      auto node = simNode(v, desktop);
      if (!node) return std::nullopt;
      return ElementRef{*node};
    }
    std::optional<TypedValue> operator()(const std::vector<Element>& v) const {
      ElementList list;
      for (const Element& e : v) {
        auto node = simNode(e, desktop);
        // One element that cannot be named rejects the whole list; it is not dropped silently.
        if (!node) return std::nullopt;
        list.nodes.push_back(*node);
      }
      return list;
    }
    std::optional<TypedValue> operator()(const std::vector<std::string>& v) const { return StringList(v); }
  };
  return std::visit(Visitor{desktop}, value);
}

// The common checks before a call on an element: 0 when the call may go on.
int32_t callableNode(const World& world, const SimElementHandle* handle) {
  // The order decides which error wins. A foreign handle is a bad argument even in an untrusted
  // world, but an untrusted world answers kAXErrorAPIDisabled before the handle's kind or the
  // node's life is looked at.
  if (!handle) return platform::kAXErrorIllegalArgument;
  if (!world.trusted) return platform::kAXErrorAPIDisabled;
  switch (handle->kind) {
    case Kind::systemWide: return platform::kAXErrorIllegalArgument;
    // A process handle stands for a pid that had no app when the element was made, so there is
    // nothing to talk to.
    case Kind::process: return platform::kAXErrorCannotComplete;
    case Kind::node: return world.alive(handle->node) ? 0 : platform::kAXErrorInvalidUIElement;
  }
  // Reached only if kind holds a value outside its enumerators.
  return platform::kAXErrorFailure;
}

// The node must be a valid index; it is not checked here. The pointer leads into the element's
// attribute map, so use it only while the world stays locked and that entry stays in place. The
// value found may be an ErrorCode, so callers still test its type.
const TypedValue* attributeOf(const World& world, NodeId node, const std::string& name) {
  const auto& attributes = world.elements[node].attributes;
  auto it = attributes.find(name);
  return it == attributes.end() ? nullptr : &it->second;
}

// Needs both AXPosition and AXSize with the right types. If either is missing or holds an error
// code, the element counts as having no frame at all.
std::optional<platform::Rect> frameOf(const World& world, NodeId node) {
  const TypedValue* position = attributeOf(world, node, "AXPosition");
  const TypedValue* size = attributeOf(world, node, "AXSize");
  if (!position || !size) return std::nullopt;
  const auto* p = std::get_if<Point>(position);
  const auto* s = std::get_if<Size>(size);
  if (!p || !s) return std::nullopt;
  return platform::Rect{*p, *s};
}

// Null when the attribute is missing or is not an element list; an empty list gives a non-null
// pointer to an empty vector.
const std::vector<NodeId>* listOf(const World& world, NodeId node, const std::string& name) {
  const TypedValue* value = attributeOf(world, node, name);
  const auto* list = value ? std::get_if<ElementList>(value) : nullptr;
  return list ? &list->nodes : nullptr;
}

// Depth counts from 0 at the root being searched, so depths are compared only within one root.
struct Hit {
  NodeId node;
  int depth;
};

// The deepest element at the point below node: an element whose frame does not contain the
// point is not searched further; one without a frame is passed through (its children are
// searched, it is never the answer). Among equally deep hits the first in child order wins.
// Each element is searched once per hit test (visited), where it is first met: a hierarchy that
// lists an element under several parents, or that leads back to an element above, costs no more
// than a tree of its size.
std::optional<Hit> deepestAt(const World& world, NodeId node, double x, double y, int depth,
                             std::vector<bool>& visited) {
  // The size test must come before visited is indexed. The depth limit bounds the recursion on a
  // long chain of children: levels 0 to 256 are searched, anything deeper is ignored.
  if (depth > 256 || node >= visited.size() || visited[node] || !world.alive(node)) return std::nullopt;
  // Marked before the frame test, so an element that misses the point is not tried again under
  // another parent; the point is the same, so its frame would miss again.
  visited[node] = true;
  std::optional<Hit> best;
  if (auto frame = frameOf(world, node)) {
    // The left and top edges belong to the frame, the right and bottom edges do not. With rows at
    // y 180 and 204, both 24 high, y = 204 hits only the second row, because 180 + 24 is already
    // outside the first.
    bool inside = x >= frame->origin.x && x < frame->origin.x + frame->size.width && y >= frame->origin.y &&
                  y < frame->origin.y + frame->size.height;
    if (!inside) return std::nullopt;
    best = Hit{node, depth};
  }
  if (const auto* children = listOf(world, node, "AXChildren")) {
    for (NodeId child : *children) {
      auto hit = deepestAt(world, child, x, y, depth + 1, visited);
      if (hit && (!best || hit->depth > best->depth)) best = hit;
    }
  }
  return best;
}

// A missing AXMinimized, or one that is not a boolean, counts as not minimised.
bool minimized(const World& world, NodeId node) {
  const TypedValue* value = attributeOf(world, node, "AXMinimized");
  return value && std::holds_alternative<bool>(*value) && std::get<bool>(*value);
}

}  // namespace

// ---- observers

struct SimAccessibility::ObserverState {
  // The app being watched. deliver picks observers by this pid first and looks at registrations
  // only afterwards.
  int32_t pid = 0;
  // Set before the state enters observers_ and left alone afterwards, which is why it is called
  // without taking the mutex.
  platform::ObserverCallback callback;
  // Cleared when the observer is destroyed and tested by tasks that were posted earlier; atomic
  // because it is read and written without the mutex.
  std::atomic<bool> alive{true};
  Mutex mutex;
  // Pairs of element and notification name. Being a set, it also detects a second registration of
  // the same pair.
  std::set<std::pair<NodeId, std::string>> registrations GUARDED_BY(mutex);
};

// The client's end of an observer. Its state is shared with the owner's list and with posted
// callbacks, so it can outlast this object. The owner is held by reference and used in the
// destructor, so the SimAccessibility must outlive its observers.
class SimAccessibility::SimObserver : public platform::Observer {
 public:
  SimObserver(SimAccessibility& owner, std::shared_ptr<ObserverState> state)
      : owner_(owner), state_(std::move(state)) {}

  ~SimObserver() override {
    // Cleared first, so a callback already waiting in the main loop finds false and does nothing.
    // Removing the state from the list then keeps later notifications from finding it.
    state_->alive = false;
    MutexLock lock(owner_.observersMutex_);
    std::erase(owner_.observers_, state_);
  }

  int32_t addNotification(const Element& element, const std::string& notification) override {
    // registrable takes and releases the world's lock before the state's mutex is taken, so the
    // two are not held together here.
    auto node = registrable(element);
    if (!node.first) return node.second;
    MutexLock lock(state_->mutex);
    // emplace reports false for a pair already present, so a repeat changes nothing and returns an
    // error.
    if (!state_->registrations.emplace(*node.first, notification).second) {
      return platform::kAXErrorNotificationAlreadyRegistered;
    }
    return platform::kAXErrorSuccess;
  }

  int32_t removeNotification(const Element& element, const std::string& notification) override {
    // The element is checked as for adding: one that has died returns its own error here and the
    // set is not looked at.
    auto node = registrable(element);
    if (!node.first) return node.second;
    MutexLock lock(state_->mutex);
    if (state_->registrations.erase({*node.first, notification}) == 0) {
      return platform::kAXErrorNotificationNotRegistered;
    }
    return platform::kAXErrorSuccess;
  }

 private:
  // The element's node when it can take registrations of this observer, else the error.
  std::pair<std::optional<NodeId>, int32_t> registrable(const Element& element) {
    const SimElementHandle* handle = simHandle(element, owner_.desktop_);
    return owner_.desktop_.withWorld([&](World& world) -> std::pair<std::optional<NodeId>, int32_t> {
      int32_t error = callableNode(world, handle);
      if (error != 0) return {std::nullopt, error};
      // An observer watches one app, and deliver filters by that app's pid. A registration on
      // another app's element could never fire, so it is refused.
      if (world.elements[handle->node].pid != state_->pid) return {std::nullopt, platform::kAXErrorIllegalArgument};
      return {handle->node, 0};
    });
  }

  // Used for the desktop and for the list that the state must leave on destruction.
  SimAccessibility& owner_;
  std::shared_ptr<ObserverState> state_;
};

// The sink captures this, so from here on the desktop's notifications arrive in deliver.
SimAccessibility::SimAccessibility(SimDesktop& desktop) : desktop_(desktop) {
  desktop_.setNotificationSink([this](NodeId node, const std::string& notification) { deliver(node, notification); });
}

// Takes the sink out again, since it would otherwise keep a pointer to an object that is gone.
SimAccessibility::~SimAccessibility() { desktop_.setNotificationSink(nullptr); }

// Works in steps that each take one lock and release it before the next: the world for the pid,
// the list for that app's observers, then each observer's own mutex for its registrations.
// Callbacks are posted with none of them held, so a callback may call back into this class.
void SimAccessibility::deliver(NodeId node, const std::string& notification) {
  struct Target {
    int32_t pid;
    // A registration on the application element receives that notification from any element of the
    // app, so its node is looked up as a second key.
    std::optional<NodeId> application;
  };
  auto target = desktop_.withWorld([&](World& world) -> std::optional<Target> {
    // Only the range is checked, not whether the node is alive, so a notification about an element
    // that has gone still goes out.
    if (node >= world.elements.size()) return std::nullopt;
    Target t{world.elements[node].pid, std::nullopt};
    if (const SimApp* app = world.appWithPid(t.pid)) t.application = app->axElement;
    return t;
  });
  if (!target) return;
  std::vector<std::shared_ptr<ObserverState>> watching;
  {
    MutexLock lock(observersMutex_);
    for (const auto& state : observers_) {
      // Copies the shared pointers, which keeps each state valid after the list's lock is released
      // even if its observer is destroyed meanwhile.
      if (state->pid == target->pid) watching.push_back(state);
    }
  }
  std::vector<std::shared_ptr<ObserverState>> receivers;
  for (const auto& state : watching) {
    MutexLock lock(state->mutex);
    bool onElement = state->registrations.count({node, notification}) > 0;
    bool onApplication = target->application && state->registrations.count({*target->application, notification}) > 0;
    // An observer registered on both the element and its application still gets one callback per
    // notification. The callback is given the element that changed, not the application.
    if (onElement || onApplication) receivers.push_back(state);
  }
  for (auto& state : receivers) {
    // The task holds its own reference to the state and its own copies of the element and name, so
    // nothing it uses depends on this call still running.
    asio::post(desktop_.mainLoop(), [state, element = simElement(desktop_, node), notification] {
      // Tested when the task runs, not when it is posted, because the observer may be destroyed in
      // between.
      if (state->alive) state->callback(element, notification);
    });
  }
}

platform::ObserverResult SimAccessibility::createObserver(int32_t pid, platform::ObserverCallback callback) {
  int32_t error = desktop_.withWorld([&](World& world) {
    const SimApp* app = world.appWithPid(pid);
    // A pid without an app yields 0, so creating an observer for it succeeds; only an app with a
    // non-zero observerError refuses.
    return app ? app->observerError : 0;
  });
  if (error != 0) return platform::ObserverResult{error, nullptr};
  auto state = std::make_shared<ObserverState>();
  state->pid = pid;
  state->callback = std::move(callback);
  {
    // The state is complete before it is listed, because another thread may deliver to it as soon
    // as the lock is released.
    MutexLock lock(observersMutex_);
    observers_.push_back(state);
  }
  return platform::ObserverResult{platform::kAXErrorSuccess, std::make_unique<SimObserver>(*this, std::move(state))};
}

// ---- elements

bool SimAccessibility::isProcessTrusted() {
  return desktop_.withWorld([](World& world) { return world.trusted; });
}

// Gives the app's own node when the pid has one, else a process handle that merely remembers the
// pid. The choice is made here once: a process handle stays one even if an app with that pid
// appears later.
Element SimAccessibility::applicationElement(int32_t pid) {
  auto node = desktop_.withWorld([&](World& world) -> std::optional<NodeId> {
    const SimApp* app = world.appWithPid(pid);
    if (!app) return std::nullopt;
    return app->axElement;
  });
  if (node) return simElement(desktop_, *node);
  return Element(std::make_shared<SimElementHandle>(&desktop_, Kind::process, 0, pid));
}

Element SimAccessibility::systemWideElement() {
  return Element(std::make_shared<SimElementHandle>(&desktop_, Kind::systemWide, 0, 0));
}

platform::PidResult SimAccessibility::elementPid(const Element& element) {
  const SimElementHandle* handle = simHandle(element, desktop_);
  // A process handle carries its pid, so it is answered without the lock and before the trust
  // check. Calls that go through callableNode refuse the same handle with kAXErrorCannotComplete.
  if (handle && handle->kind == Kind::process) return {platform::kAXErrorSuccess, handle->pid};
  return desktop_.withWorld([&](World& world) -> platform::PidResult {
    int32_t error = callableNode(world, handle);
    if (error != 0) return {error, 0};
    return {platform::kAXErrorSuccess, world.elements[handle->node].pid};
  });
}

// The name used in logs and triggers: "systemWide", "202:app" for a process handle on pid 202, or
// the node's name in the world. It takes the world's lock itself for a node. A node out of range,
// or a null handle, gives an empty string; a dead node still gives its stored name.
std::string SimAccessibility::nameOf(const SimElementHandle* handle) {
  if (!handle) return "";
  switch (handle->kind) {
    case Kind::systemWide: return "systemWide";
    case Kind::process: return std::to_string(handle->pid) + ":app";
    case Kind::node:
      return desktop_.withWorld([&](World& world) {
        return handle->node < world.elements.size() ? world.elements[handle->node].name : std::string();
      });
  }
  return "";
}

std::string SimAccessibility::describeElement(const Element& element) { return nameOf(simHandle(element, desktop_)); }

// Collects the texts by which an element is judged for redaction. It works on a World passed in
// and takes no lock, so the caller must hold it. The value attribute is not among the facts.
platform::RedactionFacts simRedactionFacts(const World& world, NodeId node) {
  platform::RedactionFacts facts;
  if (node >= world.elements.size() || !world.alive(node)) {
    facts.error = platform::kAXErrorInvalidUIElement;
    return facts;
  }
  // A missing attribute, or one that is not a string, reads as empty and does not count as an
  // error.
  auto text = [&](const char* name) -> std::string {
    const TypedValue* value = attributeOf(world, node, name);
    const auto* s = value ? std::get_if<std::string>(value) : nullptr;
    return s ? *s : std::string();
  };
  facts.error = platform::kAXErrorSuccess;
  facts.role = text("AXRole");
  facts.subrole = text("AXSubrole");
  facts.title = text("AXTitle");
  facts.description = text("AXDescription");
  facts.help = text("AXHelp");
  return facts;
}

// Follows pid to app to focused element; pid 0 means the frontmost app. The error starts as
// kAXErrorNoValue, and each early return for a missing link leaves it so.
platform::RedactionFacts simFocusedRedactionFacts(const World& world, int32_t pid) {
  platform::RedactionFacts facts;
  facts.error = platform::kAXErrorNoValue;
  if (pid == 0) {
    if (!world.frontmost) return facts;
    pid = *world.frontmost;
  }
  const SimApp* app = world.appWithPid(pid);
  if (!app || !world.alive(app->axElement)) return facts;
  const TypedValue* focused = attributeOf(world, app->axElement, "AXFocusedUIElement");
  if (!focused) return facts;
  // A stored error is passed on as it is, so a caller can tell a failing focus read from an app
  // without focus.
  if (const auto* error = std::get_if<ErrorCode>(focused)) {
    facts.error = error->code;
    return facts;
  }
  const auto* ref = std::get_if<ElementRef>(focused);
  if (!ref) return facts;
  // A focused element that has died reports kAXErrorInvalidUIElement from here.
  return simRedactionFacts(world, ref->node);
}

platform::RedactionFacts SimAccessibility::redactionFacts(const Element& element) {
  const SimElementHandle* handle = simHandle(element, desktop_);
  // Only nodes have a role or title to judge; other handles are refused without taking the lock.
  if (!handle || handle->kind != Kind::node) {
    platform::RedactionFacts facts;
    facts.error = platform::kAXErrorIllegalArgument;
    return facts;
  }
  return desktop_.withWorld([&](World& world) { return simRedactionFacts(world, handle->node); });
}

platform::RedactionFacts SimAccessibility::focusedRedactionFacts(int32_t pid) {
  return desktop_.withWorld([&](World& world) { return simFocusedRedactionFacts(world, pid); });
}

AttributeResult SimAccessibility::copyAttributeValue(const Element& element, const std::string& attribute) {
  const SimElementHandle* handle = simHandle(element, desktop_);
  // The name costs a locked lookup, so it is fetched only if a log or a trigger will use it.
  if (desktop_.logKept() || desktop_.hasTriggers()) {
    std::string name = nameOf(handle);
    desktop_.log(json::object{{"kind", "read"}, {"element", name}, {"attribute", attribute}});
    // Fired before the value is taken and with no lock held, so a change that a trigger makes
    // during this call is what the read returns.
    desktop_.fireTriggers("read", json::object{{"element", name}, {"attribute", attribute}});
  }
  return desktop_.withWorld([&](World& world) -> AttributeResult {
    if (!handle) return failed(platform::kAXErrorIllegalArgument);
    if (!world.trusted) return failed(platform::kAXErrorAPIDisabled);
    // Handled before callableNode, which refuses system-wide handles. That is why the handle and
    // trust checks are repeated just above.
    if (handle->kind == Kind::systemWide) {
      // The system-wide element answers its role and what has the keyboard focus.
      if (attribute == "AXRole") return {0, std::string("AXSystemWide")};
      if (attribute != "AXFocusedApplication" && attribute != "AXFocusedUIElement") {
        return failed(platform::kAXErrorAttributeUnsupported);
      }
      const SimApp* front = world.frontmost ? world.appWithPid(*world.frontmost) : nullptr;
      // No frontmost app, or one whose element is dead, means there is no value; that differs from
      // an attribute the system-wide element does not know.
      if (!front || !world.alive(front->axElement)) return failed(platform::kAXErrorNoValue);
      if (attribute == "AXFocusedApplication") return {0, simElement(desktop_, front->axElement)};
      const TypedValue* focused = attributeOf(world, front->axElement, "AXFocusedUIElement");
      if (!focused) return failed(platform::kAXErrorNoValue);
      return toAttribute(desktop_, *focused);
    }
    int32_t error = callableNode(world, handle);
    if (error != 0) return failed(error);
    const SimElement& e = world.elements[handle->node];
    // Tested ahead of the lookup, so the range stays hidden even when one is stored.
    if (attribute == "AXSelectedTextRange" && e.selectionReadBack == SelectionReadBack::none) {
      return failed(platform::kAXErrorNoValue);
    }
    // A stored attribute comes first, so an AXParent written in the attributes overrides the
    // tree's parent below.
    if (const TypedValue* value = attributeOf(world, handle->node, attribute)) return toAttribute(desktop_, *value);
    if (attribute == "AXParent") {
      // A root answers "no value" for AXParent, since the attribute itself is supported; an
      // unknown name falls through to "unsupported".
      if (!e.parent) return failed(platform::kAXErrorNoValue);
      return {0, simElement(desktop_, *e.parent)};
    }
    return failed(platform::kAXErrorAttributeUnsupported);
  });
}

platform::SettableResult SimAccessibility::isAttributeSettable(const Element& element, const std::string& attribute) {
  const SimElementHandle* handle = simHandle(element, desktop_);
  return desktop_.withWorld([&](World& world) -> platform::SettableResult {
    int32_t error = callableNode(world, handle);
    if (error != 0) return {error, false};
    const SimElement& e = world.elements[handle->node];
    // Settable is kept in one of two forms. As a list, a name in it is settable and a name outside
    // it is a successful answer of false.
    if (const auto* names = std::get_if<StringList>(&e.settable)) {
      return {platform::kAXErrorSuccess, std::find(names->begin(), names->end(), attribute) != names->end()};
    }
    // As a map, each name has a result code: 0 means settable, any other code is returned as the
    // error of this query, and a missing name is again a successful false.
    const auto& codes = std::get<std::map<std::string, int32_t>>(e.settable);
    auto it = codes.find(attribute);
    if (it == codes.end()) return {platform::kAXErrorSuccess, false};
    if (it->second != 0) return {it->second, false};
    return {platform::kAXErrorSuccess, true};
  });
}

// Runs in a fixed order: convert, log, change the world under its lock, notify, fire triggers. The
// element's settable list is not consulted; setResults is what makes a set fail.
int32_t SimAccessibility::setAttributeValue(const Element& element, const std::string& attribute,
                                            const AttributeValue& value) {
  const SimElementHandle* handle = simHandle(element, desktop_);
  // Converted up front, but a failed conversion is reported only after the element's own checks,
  // so a dead element still answers kAXErrorInvalidUIElement.
  std::optional<TypedValue> typed = toTyped(desktop_, value);
  std::string name;
  if (desktop_.logKept() || desktop_.hasTriggers()) {
    name = nameOf(handle);
    json::object entry{{"kind", "set"}, {"element", name}, {"attribute", attribute}};
    // A secret set into a protected element is logged without its value.
    const bool secret =
        platform::setCarriesSecret(attribute, value) &&
        platform::tracedAsProtected(redactionFacts(element), desktop_.protectedRule());
    // The entry is written before the set is tried, so a set that fails is logged too and needs
    // the same redaction. The element's facts are fetched only when the attribute and value could
    // carry a secret, as the first test guards the second.
    if (secret) {
      platform::redactSetEntry(entry, value);
    } else {
      // Conversion to JSON needs the world, hence the short lock. A value that could not be
      // converted is logged as null.
      entry["value"] = typed ? desktop_.withWorld([&](World& world) { return typedValueToJson(*typed, world); })
                             : json::value(nullptr);
    }
    desktop_.log(std::move(entry));
  }
  // Filled under the lock and sent after it, because delivery locks the world again to find the
  // element's app.
  Notifications notes;
  int32_t result = desktop_.withWorld([&](World& world) -> int32_t {
    int32_t error = callableNode(world, handle);
    if (error != 0) return error;
    if (!typed) return platform::kAXErrorIllegalArgument;
    const NodeId node = handle->node;
    SimElement& e = world.elements[node];
    // A non-zero code refuses the set before anything is changed. An entry of 0 behaves like no
    // entry, and the set goes on.
    if (auto it = e.setResults.find(attribute); it != e.setResults.end() && it->second != 0) return it->second;

    // Imitates an element that accepts a selection but keeps its own: with a fixed range of start
    // 3, length 0, setting start 0, length 9 succeeds and reads back 3, 0. No notification is
    // raised.
    if (attribute == "AXSelectedTextRange" && e.selectionReadBack == SelectionReadBack::fixed) {
      e.attributes[attribute] = e.selectionReadBackRange;
      return platform::kAXErrorSuccess;
    }
    // Stored whatever its type. The side effects below look at the type, so a non-boolean
    // AXFocused is kept as an attribute but moves no focus.
    e.attributes[attribute] = *typed;
    const auto* flag = std::get_if<bool>(&*typed);
    if (attribute == "AXValue") {
      notes.emplace_back(node, "AXValueChanged");
    } else if (attribute == "AXFocused" && flag && *flag) {
      // The element becomes its application's focused element.
      if (SimApp* app = world.appWithPid(e.pid)) {
        auto& appAttributes = world.elements[app->axElement].attributes;
        if (auto it = appAttributes.find("AXFocusedUIElement"); it != appAttributes.end()) {
          // The node test matters: on an element that already has the focus, clearing the previous
          // holder would undo the true stored just above.
          if (const auto* previous = std::get_if<ElementRef>(&it->second); previous && previous->node != node) {
            auto& old = world.elements[previous->node].attributes;
            // Only an existing boolean is cleared; the old holder is not given an AXFocused it
            // never had.
            if (auto f = old.find("AXFocused"); f != old.end() && std::holds_alternative<bool>(f->second)) {
              f->second = false;
            }
          }
        }
        // Creates the attribute when the application had none, so later focus reads find this
        // element.
        appAttributes["AXFocusedUIElement"] = ElementRef{node};
        notes.emplace_back(node, "AXFocusedUIElementChanged");
      }
    } else if (attribute == "AXMinimized" && flag) {
      // onScreen is the inverse of the flag: minimising (true) stores false. The notification goes
      // out even when the element has no window record.
      if (SimWindow* window = world.windowForElement(node)) window->onScreen = json::value(!*flag);
      notes.emplace_back(node, *flag ? "AXWindowMiniaturized" : "AXWindowDeminiaturized");
    } else if (attribute == "AXPosition" || attribute == "AXSize") {
      // A window moved or resized through its element moves in the window server too.
      if (SimWindow* window = world.windowForElement(node)) {
        if (const auto* p = std::get_if<Point>(&*typed)) {
          world.setWindowFrame(*window, *p, std::nullopt);
          notes.emplace_back(node, "AXMoved");
        } else if (const auto* s = std::get_if<Size>(&*typed)) {
          world.setWindowFrame(*window, std::nullopt, *s);
          notes.emplace_back(node, "AXResized");
        }
      }
    }
    return platform::kAXErrorSuccess;
  });
  // A set that failed left the list empty, so only a set that took effect notifies anyone.
  sendNotifications(desktop_, notes);
  // Fires whatever the result was, after the notifications have been sent. The name is looked up
  // again if it was not fetched at the start, for example when a trigger was added in the
  // meantime.
  if (desktop_.hasTriggers()) {
    if (name.empty()) name = nameOf(handle);
    desktop_.fireTriggers("set", json::object{{"element", name}, {"attribute", attribute}});
  }
  return result;
}

platform::ActionNamesResult SimAccessibility::copyActionNames(const Element& element) {
  const SimElementHandle* handle = simHandle(element, desktop_);
  return desktop_.withWorld([&](World& world) -> platform::ActionNamesResult {
    int32_t error = callableNode(world, handle);
    if (error != 0) return {error, {}};
    const SimElement& e = world.elements[handle->node];
    // The actions can be an error code instead of a list, which makes this query fail with that
    // code.
    if (const auto* code = std::get_if<ErrorCode>(&e.actions)) return {code->code, {}};
    return {platform::kAXErrorSuccess, std::get<StringList>(e.actions)};
  });
}

// Changes nothing in the world itself: it decides a result code and then fires the "performed"
// triggers, which is where an action can be given an effect.
int32_t SimAccessibility::performAction(const Element& element, const std::string& action) {
  const SimElementHandle* handle = simHandle(element, desktop_);
  std::string name;
  if (desktop_.logKept() || desktop_.hasTriggers()) {
    name = nameOf(handle);
    desktop_.log(json::object{{"kind", "action"}, {"element", name}, {"action", action}});
  }
  int32_t result = desktop_.withWorld([&](World& world) -> int32_t {
    int32_t error = callableNode(world, handle);
    if (error != 0) return error;
    const SimElement& e = world.elements[handle->node];
    // When actions holds an error code there is no list to check against, so the call goes
    // straight to actionResults.
    if (const auto* names = std::get_if<StringList>(&e.actions)) {
      if (std::find(names->begin(), names->end(), action) == names->end()) return platform::kAXErrorActionUnsupported;
    }
    // An action without an entry succeeds; an entry supplies the code to return.
    auto it = e.actionResults.find(action);
    return it == e.actionResults.end() ? platform::kAXErrorSuccess : it->second;
  });
  // Fired for a refused action as well as for a successful one.
  if (desktop_.hasTriggers()) {
    if (name.empty()) name = nameOf(handle);
    desktop_.fireTriggers("performed", json::object{{"element", name}, {"action", action}});
  }
  return result;
}

// Hit-testing: the owning processes are searched in the window server's front-to-back order
// (the first window record of each pid), then apps that own no window record, in workspace
// order. Hidden and terminated apps are skipped. Within an app the roots are searched in this
// order: its pop-ups, its children (menus), its windows ("AXWindows" order; minimised ones
// skipped); the first root with a hit answers, with its deepest element at the point.
// An application element as the first argument limits the search to that application.
platform::HitTestResult SimAccessibility::elementAtPosition(const Element& systemWide, float x, float y) {
  const SimElementHandle* handle = simHandle(systemWide, desktop_);
  return desktop_.withWorld([&](World& world) -> platform::HitTestResult {
    if (!handle) return {platform::kAXErrorIllegalArgument, {}};
    if (!world.trusted) return {platform::kAXErrorAPIDisabled, {}};
    // Stays empty for the system-wide element, which searches all apps; an application element
    // sets its pid as a filter.
    std::optional<int32_t> only;
    if (handle->kind == Kind::process) return {platform::kAXErrorCannotComplete, {}};
    if (handle->kind == Kind::node) {
      if (!world.alive(handle->node)) return {platform::kAXErrorInvalidUIElement, {}};
      // A plain element inside an app cannot limit the search; only the application's own element
      // can.
      if (!world.elements[handle->node].isApplication) return {platform::kAXErrorIllegalArgument, {}};
      only = world.elements[handle->node].pid;
    }
    std::vector<int32_t> owners;
    auto addOwner = [&](int64_t pid) {
      // World files may hold pids that do not fit int32_t, so the range is checked before the
      // cast. Dropping repeats keeps each pid at its first, frontmost place.
      if (pid < 1 || pid > INT32_MAX) return;
      if (std::find(owners.begin(), owners.end(), pid) == owners.end()) owners.push_back(static_cast<int32_t>(pid));
    };
    for (const SimWindow& window : world.windows) {
      if (window.pid) {
        // A window record without a pid, or with one that is not an integer, has no owner to
        // search and is passed over.
        if (auto pid = jsonInteger(*window.pid)) addOwner(*pid);
      }
    }
    // Apps already found through a window keep their earlier place, since addOwner ignores
    // repeats; the others follow at the end.
    for (const SimApp& app : world.apps) addOwner(app.pid);

    // Widened once, so the comparisons with the frames are made in double.
    const double px = x;
    const double py = y;
    // Shared by all apps and roots of this one hit test and sized to the elements, which deepestAt
    // relies on for its range check.
    std::vector<bool> visited(world.elements.size(), false);
    for (int32_t pid : owners) {
      if (only && pid != *only) continue;
      const SimApp* app = world.appWithPid(pid);
      // A window may belong to a process that is no app, as with the demo's pid 405. It has no
      // element tree, so the search goes on to the next owner instead of stopping at that window.
      if (!app || app->terminated || app->hidden || !world.alive(app->axElement)) continue;
      // A copy, because children and windows are appended to it and the element's own pop-up list
      // must not grow.
      std::vector<NodeId> roots = world.elements[app->axElement].popups;
      if (const auto* children = listOf(world, app->axElement, "AXChildren")) {
        roots.insert(roots.end(), children->begin(), children->end());
      }
      if (const auto* windows = listOf(world, app->axElement, "AXWindows")) {
        for (NodeId window : *windows) {
          if (!minimized(world, window)) roots.push_back(window);
        }
      }
      for (NodeId root : roots) {
        // Depths of different roots are not compared: a hit on a pop-up at depth 0 beats one at
        // depth 5 in a window, because the pop-up comes first.
        if (auto hit = deepestAt(world, root, px, py, 0, visited)) return {platform::kAXErrorSuccess, simElement(desktop_, hit->node)};
      }
    }
    return {platform::kAXErrorNoValue, {}};
  });
}

}  // namespace deskhand::sim
