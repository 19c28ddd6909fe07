/*
 * Answers accessibility reads for applications on the AT-SPI bus, turning AX attribute names into
 * D-Bus calls and the replies into values or error codes. An element's handle names a bus object,
 * a process or the whole system; objectOf turns it into an object reference, and
 * copyAttributeValue then picks the reader. Readers that need several replies add their calls to a
 * Batch, wait once and then collect, which saves round trips. Roles, interfaces and parents
 * learned on the way go into memo_, which later reads consult. The focus known from events is
 * checked with the application before use, with a search of the active window as fallback.
 */
#include "deskhand/platform/atspi/atspi_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include <systemd/sd-bus.h>

namespace deskhand::atspi {

using platform::AttributeResult;
using platform::AttributeValue;
using platform::Element;

namespace {

// Bounds the climb in topLevelOf: a step may cost a bus call, and an application that reports a
// cycle of parents would otherwise keep it climbing forever.
constexpr int kMaxAncestors = 64;
}  // namespace

// --- Handles ---

bool AtspiElementHandle::sameAs(const platform::ElementHandle& other) const {
  // The cast gives null for a handle of another backend, which is then simply unequal. The owner
  // counts too: the same object reached through two AtspiAccessibility instances makes two
  // different elements.
  const auto* o = dynamic_cast<const AtspiElementHandle*>(&other);
  if (!o || o->owner != owner || o->kind != kind) return false;
  switch (kind) {
    case Kind::object: return o->ref == ref;
    case Kind::systemWide: return true;
    case Kind::missingApp: return o->pid == pid;
  }
  return false;
}

// Must agree with sameAs: whatever a kind compares there is what is hashed here, so equal handles
// hash alike. The owner is left out, which can only cause collisions. Where std::hash returns the
// integer itself, a missing application with pid 100 hashes to 703.
size_t AtspiElementHandle::hashValue() const {
  switch (kind) {
    case Kind::object: return ObjectRefHash()(ref);
    case Kind::systemWide: return 1;
    case Kind::missingApp: return std::hash<int32_t>()(pid) * 7u + 3u;
  }
  return 0;
}

// Gives the bus name and path behind an element without any bus call. Only object handles have
// them; an application element made while its process was not on the bus yields nullopt, even if
// the process has joined since.
std::optional<AtspiObjectName> atspiObjectName(const Element& element) {
  const auto* handle = dynamic_cast<const AtspiElementHandle*>(element.handle());
  if (!handle || handle->kind != AtspiElementHandle::Kind::object) return std::nullopt;
  return AtspiObjectName{handle->ref.bus, handle->ref.path};
}

// --- Construction, the bus ---

AtspiAccessibility::AtspiAccessibility(asio::io_context& mainLoop, AtspiOptions options)
    : mainLoop_(mainLoop),
      options_(std::move(options)),
      windowSystem_(options_.windowSystem),
      bus_(options_.callTimeout, [this](DBusConnection& connection) { subscribeEvents(connection); },
           options_.windowRelative) {
  // Started in the body, when every member exists, because the callback given to bus_ captures
  // this object.
  bus_.start();
}

// The order matters: the expiry thread is stopped and joined first, then window watching ends, and
// the bus is closed last, so that neither of the first two can run against a closed bus.
AtspiAccessibility::~AtspiAccessibility() {
  {
    // Set under the mutex so that a thread which has just tested the flag and is about to sleep
    // cannot miss the wake-up. The lock is released before the join, since the thread may need it
    // to finish.
    MutexLock lock(expiryMutex_);
    expiryStop_ = true;
  }
  expiryWake_.notify_all();
  if (expiryThread_.joinable()) expiryThread_.join();
  // No window change reaches this object any more.
  if (windowWatching_ && windowSystem_) windowSystem_->unwatch();
  bus_.close();
}

bool AtspiAccessibility::isProcessTrusted() { return bus_.isTrusted(); }

// Acts only when a unique name loses its owner, that is, when a connection leaves the bus. ":1.42"
// with an empty new owner passes; a well-known name, or a name that has just gained an owner, is
// ignored.
void AtspiAccessibility::onNameOwnerChanged(const std::string& name, const std::string& newOwner) {
  if (name.empty() || name[0] != ':' || !newOwner.empty()) return;
  std::shared_ptr<ActionPeers> peers;  // closed outside the lock
  {
    MutexLock lock(peersMutex_);
    if (auto it = actionPeers_.find(name); it != actionPeers_.end()) {
      // An action in progress holds its own shared pointer to these peers, so erasing the entry
      // does not destroy connections it is using; the last holder does.
      peers = std::move(it->second);
      actionPeers_.erase(it);
    }
  }
  bus_.nameLeft(name);
  stopCaching(name);
}

std::vector<int32_t> AtspiAccessibility::applicationPids() { return bus_.applicationPids(); }

// An Accessibility of another backend gives an empty list, the same answer as a bus without
// applications.
std::vector<int32_t> atspiApplicationPids(platform::Accessibility& accessibility) {
  auto* atspi = dynamic_cast<AtspiAccessibility*>(&accessibility);
  return atspi ? atspi->applicationPids() : std::vector<int32_t>{};
}

// An application that bus_ has no information on counts as not using UTF-16 offsets.
bool AtspiAccessibility::countsUtf16(const std::string& bus) {
  std::optional<AppInfo> info = bus_.appInfo(bus);
  return info && info->utf16Offsets;
}

// --- Basics ---

AtspiAccessibility::Basics AtspiAccessibility::basics(const ObjectRef& ref, bool forText) {
  // Role, interfaces and states come from the memo when it holds enough; otherwise the missing
  // parts are asked for in one batch. Callers must check the error field before using the rest.
  Basics result;
  ObjectInfo info = memo_.objectInfo(ref);
  if (!info.role) info.role = keptRawRole(ref);
  // With forText, a remembered text entry role is not relied on: dropping it here makes the test
  // below fail, so role and states are read anew.
  if (info.role && forText && isTextEntryRole(*info.role)) info.role.reset();
  // States are required only for roles that depend on them. For other roles a memo hit returns
  // without states, so a caller must not read their absence as "no state set".
  if (info.role && info.interfaces && (!roleNeedsStates(*info.role) || info.roleStates)) {
    result.role = *info.role;
    result.interfaces = *info.interfaces;
    if (info.roleStates) result.states = *info.roleStates;
    return result;
  }
  Batch batch(bus_);
  auto role = batch.add<uint32_t>(ref, kAccessible, "GetRole", noArgs(), parseUint);
  auto states = batch.add<StateSet>(ref, kAccessible, "GetState", noArgs(), parseStates);
  std::shared_ptr<Out<uint32_t>> interfaces;
  // Stays null when the interfaces are already remembered; the same test decides further down
  // which source to use.
  if (!info.interfaces) interfaces = batch.add<uint32_t>(ref, kAccessible, "GetInterfaces", noArgs(), parseInterfaces);
  batch.wait();
  Out<uint32_t> roleOut = batch.get(role);
  Out<StateSet> statesOut = batch.get(states);
  if (roleOut.error != platform::kAXErrorSuccess) {
    result.error = roleOut.error;
    return result;
  }
  // Checked before anything is remembered, so a defunct object leaves no role in the memo. A
  // failed GetState alone is not an error: the role is still returned.
  if (statesOut.error == platform::kAXErrorSuccess && statesOut.value.has(kStateDefunct)) {
    result.error = platform::kAXErrorInvalidUIElement;
    return result;
  }
  result.role = roleOut.value;
  result.states = statesOut.value;
  memo_.rememberRole(ref, result.role, roleNeedsStates(result.role) ? std::optional<StateSet>(result.states) : std::nullopt);
  if (interfaces) {
    Out<uint32_t> interfacesOut = batch.get(interfaces);
    // Failing to read the interfaces does not fail the call. Nothing is remembered in that case,
    // so the next call asks again.
    if (interfacesOut.error == platform::kAXErrorSuccess) {
      result.interfaces = interfacesOut.value;
      memo_.rememberInterfaces(ref, result.interfaces);
    }
  } else {
    result.interfaces = *info.interfaces;
  }
  return result;
}

// --- Elements ---

Element AtspiAccessibility::elementFor(const ObjectRef& ref) {
  return Element(std::make_shared<AtspiElementHandle>(this, AtspiElementHandle::Kind::object, ref, 0));
}

// Every operation on a bus object starts from this reference. The error is written only when
// nullopt is returned, so callers set it to success beforehand.
std::optional<ObjectRef> AtspiAccessibility::objectOf(const Element& element, int32_t& error) {
  const auto* handle = dynamic_cast<const AtspiElementHandle*>(element.handle());
  if (!handle || handle->owner != this) {
    error = platform::kAXErrorIllegalArgument;
    return std::nullopt;
  }
  if (!bus_.connection()) {
    error = platform::kAXErrorAPIDisabled;
    return std::nullopt;
  }
  switch (handle->kind) {
    case AtspiElementHandle::Kind::object: return handle->ref;
    case AtspiElementHandle::Kind::missingApp:
      // Looked up at each use, not once: an element made for pid 4242 before that process joined
      // the bus starts to work as the application's root as soon as it has.
      if (std::optional<std::string> bus = bus_.busOfPid(handle->pid)) return ObjectRef{*bus, kRootPath};
      // An application that left the bus is gone; a process never seen there does not take
      // part in accessibility (yet).
      error = bus_.leftTheBus(handle->pid) ? platform::kAXErrorInvalidUIElement : platform::kAXErrorNotImplemented;
      return std::nullopt;
    case AtspiElementHandle::Kind::systemWide:
      error = platform::kAXErrorIllegalArgument;
      return std::nullopt;
  }
  return std::nullopt;
}

// Always returns an element, even with no connection or an unknown pid; the failure shows up
// later, when objectOf resolves it.
Element AtspiAccessibility::applicationElement(int32_t pid) {
  if (bus_.connection()) {
    if (std::optional<std::string> bus = bus_.busOfPid(pid)) return elementFor(ObjectRef{*bus, kRootPath});
  }
  return Element(std::make_shared<AtspiElementHandle>(this, AtspiElementHandle::Kind::missingApp, ObjectRef{}, pid));
}

// Uses only what the handle holds, so it needs no connection and also describes elements of
// another instance.
std::string AtspiAccessibility::describeElement(const Element& element) {
  const auto* handle = dynamic_cast<const AtspiElementHandle*>(element.handle());
  if (!handle) return "";
  switch (handle->kind) {
    case AtspiElementHandle::Kind::object: return handle->ref.bus + " " + handle->ref.path;
    case AtspiElementHandle::Kind::systemWide: return "system-wide";
    case AtspiElementHandle::Kind::missingApp: return "application " + std::to_string(handle->pid);
  }
  return "";
}

Element AtspiAccessibility::systemWideElement() {
  return Element(std::make_shared<AtspiElementHandle>(this, AtspiElementHandle::Kind::systemWide, ObjectRef{}, 0));
}

platform::PidResult AtspiAccessibility::elementPid(const Element& element) {
  const auto* handle = dynamic_cast<const AtspiElementHandle*>(element.handle());
  if (!handle || handle->owner != this) return {platform::kAXErrorIllegalArgument, 0};
  // The pid is in the handle itself, so this is answered before the connection is checked and
  // works without a bus.
  if (handle->kind == AtspiElementHandle::Kind::missingApp) return {platform::kAXErrorSuccess, handle->pid};
  if (handle->kind == AtspiElementHandle::Kind::systemWide) return {platform::kAXErrorIllegalArgument, 0};
  if (!bus_.connection()) return {platform::kAXErrorAPIDisabled, 0};
  std::optional<AppInfo> info = bus_.appInfo(handle->ref.bus);
  // A pid of 0 means the owner of the bus name is not known, and is reported like an application
  // that is gone.
  if (!info || info->pid == 0) return {platform::kAXErrorInvalidUIElement, 0};
  return {platform::kAXErrorSuccess, info->pid};
}

// --- Attributes ---

std::optional<Attr> engineAttr(std::string_view name) {
  // The attributes listed here are read through take. AXValue is not among them because
  // copyAttributeValue first tries a value fetched earlier and then falls back to readValue.
  if (name == "AXRole") return Attr::role;
  if (name == "AXSubrole") return Attr::subrole;
  if (name == "AXTitle") return Attr::title;
  if (name == "AXDescription") return Attr::description;
  if (name == "AXPosition") return Attr::position;
  if (name == "AXSize") return Attr::size;
  if (name == "AXChildren") return Attr::children;
  return std::nullopt;
}

AttributeResult AtspiAccessibility::copyAttributeValue(const Element& element, const std::string& attribute) {
  const auto* handle = dynamic_cast<const AtspiElementHandle*>(element.handle());
  // The system-wide element has no object of its own, so it is handled before objectOf, which
  // would refuse it as an illegal argument.
  if (handle && handle->owner == this && handle->kind == AtspiElementHandle::Kind::systemWide) {
    if (!bus_.connection()) return failed(platform::kAXErrorAPIDisabled);
    std::string bus;
    // The application last seen with the focus is preferred; without events, or before any focus
    // was seen, the window order decides.
    if (followingEvents()) bus = focus_.lastBus();
    if (bus.empty()) bus = activeApplicationBus();
    if (bus.empty()) return failed(platform::kAXErrorNoValue);
    if (attribute == "AXFocusedApplication") return ok(elementFor(ObjectRef{bus, kRootPath}));
    if (attribute == "AXFocusedUIElement") return readFocusedElement(bus);
    if (attribute == "AXRole") return ok(std::string("AXSystemWide"));
    return failed(platform::kAXErrorAttributeUnsupported);
  }
  int32_t error = platform::kAXErrorSuccess;
  std::optional<ObjectRef> ref = objectOf(element, error);
  if (!ref) return failed(error);
  // A peer state other than success is returned as it is, before the attribute is looked at, so no
  // read is sent to that application.
  if (int32_t state = bus_.peerState(ref->bus); state != platform::kAXErrorSuccess) return failed(state);

  if (std::optional<Attr> attr = engineAttr(attribute)) return take(*ref, *attr);
  if (attribute == "AXValue") {
    if (std::optional<AttributeResult> fetched = takeFetched(*ref, Attr::value)) return std::move(*fetched);
    return readValue(*ref);
  }
  if (attribute == "AXHelp") return failed(platform::kAXErrorAttributeUnsupported);  // AT-SPI has no help text here
  if (attribute == "AXParent") return readParent(*ref);
  // The last argument lets "sensitive" count as enabled too; the other state attributes test
  // exactly one state.
  if (attribute == "AXEnabled") return readState(*ref, kStateEnabled, true);
  if (attribute == "AXFocused") return readState(*ref, kStateFocused);
  if (attribute == "AXSelected") return readState(*ref, kStateSelected);
  if (attribute == "AXExpanded") return readState(*ref, kStateExpanded);
  if (attribute == "AXModal") return readState(*ref, kStateModal);
  if (attribute == "AXMinimized") return readState(*ref, kStateIconified);
  if (attribute == "AXMain") return readState(*ref, kStateActive);
  if (attribute == "AXSelectedTextRange") return readTextRange(*ref, false);
  if (attribute == "AXSelectedText") return readTextRange(*ref, true);
  if (attribute == "AXNumberOfCharacters") return readNumberOfCharacters(*ref);
  if (attribute == "AXRoleDescription") {
    Out<std::string> out = bus_.callOne<std::string>(*ref, kAccessible, "GetLocalizedRoleName", noArgs(), readString);
    return out.error ? failed(out.error) : ok(std::move(out.value));
  }
  if (attribute == "AXIdentifier") {
    Out<std::string> out = bus_.getProperty<std::string>(*ref, kAccessible, "AccessibleId", parseVariantString);
    return out.error ? failed(out.error) : ok(std::move(out.value));
  }
  if (attribute == "AXWindow" || attribute == "AXTopLevelUIElement") {
    // The root stands above the windows, so it has no window of its own.
    if (ref->isRoot()) return failed(platform::kAXErrorAttributeUnsupported);
    std::optional<ObjectRef> top = topLevelOf(*ref);
    return top ? ok(elementFor(*top)) : failed(platform::kAXErrorNoValue);
  }
  // These exist only on an application's root. On any other element they fall through to
  // "unsupported".
  if (ref->isRoot()) {
    if (attribute == "AXWindows") return readWindows(*ref, false);
    if (attribute == "AXFocusedWindow" || attribute == "AXMainWindow") return readWindows(*ref, true);
    if (attribute == "AXFocusedUIElement") return readFocusedElement(ref->bus);
    if (attribute == "AXMenuBar") return readMenuBar(*ref);
  }
  return failed(platform::kAXErrorAttributeUnsupported);
}

AttributeResult AtspiAccessibility::readParent(const ObjectRef& ref) {
  if (ref.isRoot()) return failed(platform::kAXErrorNoValue);
  Out<ObjectRef> out = bus_.getProperty<ObjectRef>(ref, kAccessible, "Parent", parseVariantRef);
  if (out.error) return failed(out.error);
  // A parent on another bus name is treated as none, which keeps a walk upwards within one
  // application.
  if (isNullRef(out.value) || out.value.bus != ref.bus) return failed(platform::kAXErrorNoValue);
  memo_.rememberParent(ref, out.value);
  return ok(elementFor(out.value));
}

// Asks the application each time and takes nothing from the memo, since states change. A defunct
// object is reported as invalid, not as having the state unset.
AttributeResult AtspiAccessibility::readState(const ObjectRef& ref, State state, bool orSensitive) {
  Out<StateSet> out = bus_.callOne<StateSet>(ref, kAccessible, "GetState", noArgs(), parseStates);
  if (out.error) return failed(out.error);
  if (out.value.has(kStateDefunct)) return failed(platform::kAXErrorInvalidUIElement);
  // GTK 4 leaves out "enabled" and keeps "sensitive"; either means enabled.
  bool set = out.value.has(state) || (orSensitive && out.value.has(kStateSensitive));
  return ok(set);
}

// Works in three rounds: role and states of the root's children, then the children of windows that
// might be pop-ups, then the role of an only child. The error is written only on failure, so
// callers must pass it in as success.
std::vector<AtspiAccessibility::WindowChild> AtspiAccessibility::windowChildren(const ObjectRef& app, int32_t& error) {
  std::vector<WindowChild> windows;
  Out<std::vector<ObjectRef>> children = bus_.callOne<std::vector<ObjectRef>>(app, kAccessible, "GetChildren", noArgs(), parseRefs);
  if (children.error) {
    error = children.error;
    return windows;
  }
  Batch batch(bus_);
  std::vector<std::pair<std::shared_ptr<Out<uint32_t>>, std::shared_ptr<Out<StateSet>>>> parts;
  for (const ObjectRef& child : children.value) {
    if (isNullRef(child)) {
      // An empty pair keeps parts[i] lined up with children.value[i]; the loop below skips it.
      parts.emplace_back(nullptr, nullptr);
      continue;
    }
    parts.emplace_back(batch.add<uint32_t>(child, kAccessible, "GetRole", noArgs(), parseUint),
                       batch.add<StateSet>(child, kAccessible, "GetState", noArgs(), parseStates));
  }
  batch.wait();
  for (size_t i = 0; i < children.value.size(); ++i) {
    if (!parts[i].first) continue;
    Out<uint32_t> role = batch.get(parts[i].first);
    Out<StateSet> states = batch.get(parts[i].second);
    if (role.error == platform::kAXErrorCannotComplete || states.error == platform::kAXErrorCannotComplete) {
      // The application stopped answering halfway: its windows are not known.
      error = platform::kAXErrorCannotComplete;
      return {};
    }
    // Any other failure concerns this child alone, which may have vanished since the list was
    // read, so only it is left out.
    if (role.error || states.error) continue;
    // Remembered for children that turn out not to be windows as well; topLevelOf can then stop at
    // them without asking for the parent.
    memo_.rememberParent(children.value[i], app);
    memo_.rememberRole(children.value[i], role.value, std::nullopt);
    if (!isTopLevelWindowRole(role.value)) continue;
    const StateSet s = states.value;
    // A window that was hidden but not destroyed is not one of the application's windows.
    if (!s.has(kStateVisible) && !s.has(kStateShowing) && !s.has(kStateIconified)) continue;
    windows.push_back(WindowChild{children.value[i], role.value, s});
  }
  // A bare pop-up (a top level holding only a menu) is the menu's, not a window of the
  // application. Only frames and the dialog roles are never pop-ups.
  Batch menus(bus_);
  // Indexed like windows; a null entry means the window was not asked about and is kept.
  std::vector<std::shared_ptr<Out<std::vector<ObjectRef>>>> popupChildren(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    if (windows[i].role != kRoleFrame && axRoleFor(windows[i].role, {}, 0, true).subrole != "AXDialog") {
      popupChildren[i] = menus.add<std::vector<ObjectRef>>(windows[i].ref, kAccessible, "GetChildren", noArgs(), parseRefs);
    }
  }
  menus.wait();
  std::vector<std::shared_ptr<Out<uint32_t>>> firstRoles(windows.size());
  Batch roles(bus_);
  for (size_t i = 0; i < windows.size(); ++i) {
    if (!popupChildren[i]) continue;
    Out<std::vector<ObjectRef>> kids = menus.get(popupChildren[i]);
    // Only a window with exactly one child can be a bare pop-up. Of a frame, a window holding just
    // a menu and a window with two children, the second is dropped and the other two are kept. If
    // either call fails, the window stays.
    if (kids.error == platform::kAXErrorSuccess && kids.value.size() == 1) {
      firstRoles[i] = roles.add<uint32_t>(kids.value[0], kAccessible, "GetRole", noArgs(), parseUint);
    }
  }
  roles.wait();
  std::vector<WindowChild> kept;
  for (size_t i = 0; i < windows.size(); ++i) {
    if (firstRoles[i]) {
      Out<uint32_t> role = roles.get(firstRoles[i]);
      if (role.error == platform::kAXErrorSuccess && (role.value == kRoleMenu || role.value == kRolePopupMenu)) continue;
    }
    kept.push_back(std::move(windows[i]));
  }
  return kept;
}

AttributeResult AtspiAccessibility::readWindows(const ObjectRef& app, bool activeOnly) {
  int32_t error = platform::kAXErrorSuccess;
  std::vector<WindowChild> windows = windowChildren(app, error);
  if (error) return failed(error);
  // The first active window in the application's own order wins. Having none gives "no value",
  // which callers can tell apart from an application that does not answer.
  if (activeOnly) {
    for (const WindowChild& w : windows) {
      if (w.states.has(kStateActive)) return ok(elementFor(w.ref));
    }
    return failed(platform::kAXErrorNoValue);
  }
  std::vector<Element> elements;
  elements.reserve(windows.size());
  for (const WindowChild& w : windows) elements.push_back(elementFor(w.ref));
  return ok(std::move(elements));
}

// Returns the shallowest match below the starting object, which itself never matches. An object
// whose role or states cannot be read cannot match, but its children are still searched if they
// are known.
std::optional<ObjectRef> AtspiAccessibility::searchDescendant(const ObjectRef& from,
                                                              const std::function<bool(uint32_t, StateSet)>& match,
                                                              size_t limit) {
  // Breadth first, one level of calls in flight at a time.
  std::vector<ObjectRef> level{from};
  size_t visited = 0;
  while (!level.empty() && visited < limit) {
    Batch batch(bus_);
    struct Parts {
      std::shared_ptr<Out<uint32_t>> role;
      std::shared_ptr<Out<StateSet>> states;
      std::shared_ptr<Out<std::vector<ObjectRef>>> children;
    };
    std::vector<Parts> parts;
    for (const ObjectRef& ref : level) {
      parts.push_back(Parts{batch.add<uint32_t>(ref, kAccessible, "GetRole", noArgs(), parseUint),
                            batch.add<StateSet>(ref, kAccessible, "GetState", noArgs(), parseStates),
                            batch.add<std::vector<ObjectRef>>(ref, kAccessible, "GetChildren", noArgs(), parseRefs)});
    }
    batch.wait();
    std::vector<ObjectRef> next;
    for (size_t i = 0; i < level.size(); ++i) {
      ++visited;
      Out<uint32_t> role = batch.get(parts[i].role);
      Out<StateSet> states = batch.get(parts[i].states);
      if (role.error == 0 && states.error == 0 && !(level[i] == from) && match(role.value, states.value)) {
        return level[i];
      }
      Out<std::vector<ObjectRef>> children = batch.get(parts[i].children);
      if (children.error) continue;
      // Large containers are not searched through.
      if (states.error == 0 && states.value.has(kStateManagesDescendants)) continue;
      for (ObjectRef& child : children.value) {
        // Counts queued and visited objects together so that one wide level cannot flood the bus.
        // With a limit of 300, a starting object with 500 children counts as 1 and queues 299 of
        // them; after that level the count is 300 and the search ends.
        if (!isNullRef(child) && next.size() + visited < limit) next.push_back(std::move(child));
      }
    }
    level = std::move(next);
  }
  return std::nullopt;
}

std::string AtspiAccessibility::activeApplicationBus() {
  // Without focus events: the application of the front-most top-level window that has an
  // active window on the bus.
  std::shared_ptr<WindowSystem> system = windowSystem_;
  if (!system) return "";
  std::vector<int32_t> tried;
  for (const WindowSystem::TopLevel& top : system->topLevels()) {
    // One process can own several windows but is asked only once: pids 10, 10, 0, 20 lead to tries
    // for 10 and 20.
    if (top.pid == 0 || std::find(tried.begin(), tried.end(), top.pid) != tried.end()) continue;
    tried.push_back(top.pid);
    // The fifth distinct process ends the search before it is asked, so at most four are. Those
    // not on the bus count as well. This bounds the wait when applications are slow to answer.
    if (tried.size() > 4) break;
    std::optional<std::string> bus = bus_.busOfPid(top.pid);
    if (!bus) continue;
    if (readWindows(ObjectRef{*bus, kRootPath}, true).error == platform::kAXErrorSuccess) return *bus;
  }
  return "";
}

AttributeResult AtspiAccessibility::readFocusedElement(const std::string& bus) {
  std::optional<ObjectRef> tracked;
  if (followingEvents()) tracked = focus_.focusedIn(bus);
  if (tracked) {
    // The tracked element may have lost the focus or been destroyed since its event, so it is
    // confirmed first. If it is not, or the call fails, the search below takes over.
    Out<StateSet> states = bus_.callOne<StateSet>(*tracked, kAccessible, "GetState", noArgs(), parseStates);
    if (states.error == 0 && states.value.has(kStateFocused) && !states.value.has(kStateDefunct)) {
      return ok(elementFor(*tracked));
    }
  }
  // Not followed since it took the focus: look for it in the active window.
  AttributeResult window = readWindows(ObjectRef{bus, kRootPath}, true);
  if (window.error == platform::kAXErrorCannotComplete) return window;  // not answering is not "no focus"
  if (window.error) return failed(platform::kAXErrorNoValue);
  // On success, readWindows with activeOnly returns an element made by elementFor, so the variant
  // holds an Element and the cast cannot give null.
  const auto* handle = dynamic_cast<const AtspiElementHandle*>(std::get<Element>(window.value).handle());
  std::optional<ObjectRef> found =
      searchDescendant(handle->ref, [](uint32_t, StateSet s) { return s.has(kStateFocused); }, 2000);
  if (!found) return failed(platform::kAXErrorNoValue);
  return ok(elementFor(*found));
}

AttributeResult AtspiAccessibility::readMenuBar(const ObjectRef& app) {
  int32_t error = platform::kAXErrorSuccess;
  std::vector<WindowChild> windows = windowChildren(app, error);
  if (error) return failed(error);
  // Active windows go first so that their menu bar wins; the sort is stable, so the rest keep the
  // application's order.
  std::stable_sort(windows.begin(), windows.end(), [](const WindowChild& a, const WindowChild& b) {
    return a.states.has(kStateActive) && !b.states.has(kStateActive);
  });
  for (const WindowChild& w : windows) {
    // The limit applies to each window separately, so one without a menu bar does not use up the
    // search of the next.
    if (auto bar = searchDescendant(w.ref, [](uint32_t role, StateSet) { return role == kRoleMenuBar; }, 300)) {
      return ok(elementFor(*bar));
    }
  }
  return failed(platform::kAXErrorNoValue);
}

// Climbs until the parent is the application's root. For a button in a panel in a frame it returns
// the frame, and for the frame it returns the frame itself. The root, a broken chain or one longer
// than kMaxAncestors gives nullopt.
std::optional<ObjectRef> AtspiAccessibility::topLevelOf(const ObjectRef& ref) {
  ObjectRef current = ref;
  for (int i = 0; i < kMaxAncestors; ++i) {
    if (current.isRoot()) return std::nullopt;
    // Parents found here or by the other readers are reused, so a repeated climb through the same
    // containers needs few or no calls.
    std::optional<ObjectRef> parent = memo_.objectInfo(current).parent;
    if (!parent) {
      Out<ObjectRef> out = bus_.getProperty<ObjectRef>(current, kAccessible, "Parent", parseVariantRef);
      if (out.error || isNullRef(out.value)) return std::nullopt;
      memo_.rememberParent(current, out.value);
      parent = out.value;
    }
    if (parent->isRoot()) return current;
    current = *parent;
  }
  return std::nullopt;
}

// The bus is started by the constructor, so the returned object needs no further call to begin.
std::unique_ptr<platform::Accessibility> makeAtspiAccessibility(asio::io_context& mainLoop, AtspiOptions options) {
  return std::make_unique<AtspiAccessibility>(mainLoop, std::move(options));
}

}  // namespace deskhand::atspi
