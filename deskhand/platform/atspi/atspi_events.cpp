// AT-SPI events: what the facility subscribes to, the notifications they become, and the
// observers that receive them on the main loop.
//
// AT-SPI event                           notification
// window:create                          AXWindowCreated (the new window)
// window:destroy                         AXUIElementDestroyed (the window)
// window:activate                        AXFocusedWindowChanged, AXMainWindowChanged (the window)
// window:minimize / window:restore,
// object:state-changed:iconified         AXWindowMiniaturized / AXWindowDeminiaturized (once each;
//                                        a de-miniaturisation only after a miniaturisation)
// object:property-change:accessible-name AXTitleChanged
// the window system's ConfigureNotify    AXMoved, AXResized (see "Window moves and resizes")
// object:bounds-changed of a window      AXResized when its size changed (without a window system)
// object:state-changed:focused, focus:   AXFocusedUIElementChanged (and the focus is followed)
// the application leaving the bus        AXUIElementDestroyed for its application element and for
//                                        every element registered for it
//
// Events are handled on the connection's thread in the order they arrived and posted to the
// main loop in that order; an event whose sender's pid is not known yet waits (and every event
// after it) until the bus daemon has said it.

#include <asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>
#include <tuple>

#include <systemd/sd-bus.h>

#include "deskhand/platform/atspi/atspi_backend.h"

namespace deskhand::atspi {

using platform::Element;

namespace {

constexpr auto kSubscribeTimeout = std::chrono::milliseconds(2000);

// The event names registered with the registry while at least one observer lives. An
// application sends only what some client asked for, and any registered event costs every
// application work on each change (GTK 3 types about five times slower), so an idle service
// asks for nothing. Text changes are deliberately absent: they carry the typed text, secrets
// included.
// Window sizes; not asked for when the window system reports moves and resizes.
constexpr const char* kBoundsChanged = "object:bounds-changed";
const char* const kEvents[] = {
    "window:create",
    "window:destroy",
    "window:activate",
    "window:minimize",
    "window:restore",
    "object:state-changed:iconified",
    "object:property-change:accessible-name",
    "object:property-change:accessible-role",
    kBoundsChanged,
    "object:state-changed:focused",
    "focus:",
};

// The signals routed to this connection: the members above and nothing else.
const char* const kMatchRules[] = {
    "type='signal',interface='org.a11y.atspi.Event.Window'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='PropertyChange'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='BoundsChanged'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='ChildrenChanged'",
    "type='signal',interface='org.a11y.atspi.Event.Focus'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
};

const std::string kAppLevel = "\x01" "app";

const ObjectRef kRegistry{"org.a11y.atspi.Registry", "/org/a11y/atspi/registry"};

}  // namespace

// Notifications travel from the connection's thread to the main loop through a bounded queue per
// observer, so that an application that floods events costs bounded memory and never holds the
// main loop (its timers, the deadlines of waiting requests) for long:
// - only notifications the observer registered for are queued;
// - a notification whose content is read when it is delivered (a title change, a move, a
//   resize, a focus change) is not queued again while the same one of the same element waits:
//   the one delivered says the latest;
// - beyond kMaxQueued waiting notifications, or once one has waited kDeliverWithin, further
//   ones are dropped and counted (Observer::droppedNotifications);
// - the main loop delivers them in turns of at most kDeliverSlice, other work in between.
namespace {

constexpr size_t kMaxQueued = 512;
constexpr auto kDeliverWithin = std::chrono::seconds(10);
constexpr auto kDeliverSlice = std::chrono::milliseconds(5);

bool coalescible(const std::string& notification) {
  return notification == "AXTitleChanged" || notification == "AXMoved" || notification == "AXResized" ||
      notification == "AXFocusedUIElementChanged" || notification == "AXFocusedWindowChanged" ||
      notification == "AXMainWindowChanged";
}

}  // namespace

struct AtspiAccessibility::ObserverState {
  int32_t pid = 0;
  platform::ObserverCallback callback;
  Mutex mutex;
  bool alive GUARDED_BY(mutex) = true;
  // (bus, path, notification); application-element registrations as (kAppLevel, "", name).
  std::set<std::tuple<std::string, std::string, std::string>> registrations GUARDED_BY(mutex);

  // Notifications on their way to the main loop, in the order they came.
  struct Queued {
    ObjectRef ref;
    std::string notification;
    Clock::time_point at;
  };
  std::deque<Queued> queued GUARDED_BY(mutex);
  std::unordered_set<std::string> queuedKeys GUARDED_BY(mutex);  // the coalescible ones among them
  bool draining GUARDED_BY(mutex) = false;  // a turn of delivery is posted to the main loop
  uint64_t dropped GUARDED_BY(mutex) = 0;

  static std::string keyOf(const ObjectRef& ref, const std::string& notification) {
    return ref.bus + '\n' + ref.path + '\n' + notification;
  }

  bool registered(const ObjectRef& ref, const std::string& name) {
    MutexLock lock(mutex);
    return registeredLocked(ref, name);
  }
  bool registeredLocked(const ObjectRef& ref, const std::string& name) REQUIRES(mutex) {
    if (!alive) return false;
    const bool app = ref.isRoot();
    return registrations.count({app ? kAppLevel : ref.bus, app ? "" : ref.path, name}) ||
        registrations.count({kAppLevel, "", name});
  }

  // Queues one notification (mutex held), unless the same one waits already or it is dropped.
  void enqueueLocked(const ObjectRef& ref, const std::string& notification, Clock::time_point now) REQUIRES(mutex) {
    const bool coalesce = coalescible(notification);
    std::string key;
    if (coalesce) {
      key = keyOf(ref, notification);
      if (queuedKeys.count(key)) return;
    }
    if (queued.size() >= kMaxQueued || (!queued.empty() && now - queued.front().at >= kDeliverWithin)) {
      ++dropped;
      return;
    }
    queued.push_back(Queued{ref, notification, now});
    if (coalesce) queuedKeys.insert(std::move(key));
  }
};

class AtspiAccessibility::AtspiObserver : public platform::Observer {
 public:
  AtspiObserver(AtspiAccessibility& owner, std::shared_ptr<ObserverState> state)
      : owner_(owner), state_(std::move(state)) {}
  ~AtspiObserver() override {
    {
      MutexLock lock(state_->mutex);
      state_->alive = false;
    }
    owner_.removeObserver(state_.get());
  }

  int32_t addNotification(const Element& element, const std::string& notification) override {
    std::optional<std::tuple<std::string, std::string, std::string>> key = keyOf(element, notification);
    if (!key) return platform::kAXErrorIllegalArgument;
    if (!owner_.delivers(notification)) return platform::kAXErrorNotificationUnsupported;
    MutexLock lock(state_->mutex);
    if (!state_->registrations.insert(*key).second) return platform::kAXErrorNotificationAlreadyRegistered;
    // A window the window system's changes may now be matched to.
    if (notification == "AXMoved" || notification == "AXResized") ++owner_.windowRegistrations_;
    return platform::kAXErrorSuccess;
  }

  int32_t removeNotification(const Element& element, const std::string& notification) override {
    std::optional<std::tuple<std::string, std::string, std::string>> key = keyOf(element, notification);
    if (!key) return platform::kAXErrorIllegalArgument;
    MutexLock lock(state_->mutex);
    return state_->registrations.erase(*key) ? platform::kAXErrorSuccess : platform::kAXErrorNotificationNotRegistered;
  }

  uint64_t droppedNotifications() override {
    MutexLock lock(state_->mutex);
    return state_->dropped;
  }

 private:
  std::optional<std::tuple<std::string, std::string, std::string>> keyOf(const Element& element,
                                                                         const std::string& notification) {
    const auto* handle = dynamic_cast<const AtspiElementHandle*>(element.handle());
    if (!handle || handle->owner != &owner_) return std::nullopt;
    switch (handle->kind) {
      case AtspiElementHandle::Kind::missingApp:
        if (handle->pid != state_->pid) return std::nullopt;
        return std::make_tuple(kAppLevel, std::string(), notification);
      case AtspiElementHandle::Kind::object:
        if (handle->ref.isRoot()) return std::make_tuple(kAppLevel, std::string(), notification);
        return std::make_tuple(handle->ref.bus, handle->ref.path, notification);
      case AtspiElementHandle::Kind::systemWide: return std::nullopt;
    }
    return std::nullopt;
  }

  AtspiAccessibility& owner_;
  std::shared_ptr<ObserverState> state_;
};

platform::ObserverResult AtspiAccessibility::createObserver(int32_t pid, platform::ObserverCallback callback) {
  if (!bus_.connection()) return {platform::kAXErrorAPIDisabled, nullptr};
  if (!callback) return {platform::kAXErrorIllegalArgument, nullptr};
  startWindowWatch();
  retainEvents();
  auto state = std::make_shared<ObserverState>();
  state->pid = pid;
  state->callback = std::move(callback);
  {
    MutexLock lock(observersMutex_);
    observers_.push_back(state);
  }
  return {platform::kAXErrorSuccess, std::make_unique<AtspiObserver>(*this, std::move(state))};
}

void AtspiAccessibility::removeObserver(ObserverState* state) {
  {
    MutexLock lock(observersMutex_);
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [&](const std::shared_ptr<ObserverState>& s) { return s.get() == state; }),
                     observers_.end());
  }
  releaseEvents();
}

void AtspiAccessibility::subscribeEvents(DBusConnection& bus) {
  for (const char* rule : kMatchRules) {
    bus.addMatch(rule, [this](sd_bus_message* m) { onEvent(m); }, kSubscribeTimeout);
  }
}

namespace {

// The observers' event names (without the bounds when the window system reports moves).
std::vector<const char*> observerEventNames(bool windowWatching) {
  std::vector<const char*> names;
  for (const char* event : kEvents) {
    if (windowWatching && std::string_view(event) == kBoundsChanged) continue;
    names.push_back(event);
  }
  return names;
}

}  // namespace

void AtspiAccessibility::registerEventNames(const std::shared_ptr<DBusConnection>& bus,
                                            std::span<const char* const> names) {
  if (!bus) return;
  if (namesOn_.expired() || namesOnRaw_ != bus.get()) {
    // The registrations went with the connection they were made on.
    namesOn_ = bus;
    namesOnRaw_ = bus.get();
    eventNameUsers_.clear();
  }
  // Registered, and the registry's answers awaited, before the caller goes on: the
  // applications hear of it from the registry right away.
  Batch batch(bus_);
  for (const char* event : names) {
    if (eventNameUsers_[event]++ > 0) continue;
    batch.add<bool>(
        kRegistry, "org.a11y.atspi.Registry", "RegisterEvent",
        [event](sd_bus_message* m) {
          int r = sd_bus_message_append(m, "s", event);
          if (r >= 0) r = sd_bus_message_append(m, "as", 0);
          if (r >= 0) r = sd_bus_message_append(m, "s", "");
          return r;
        },
        [](sd_bus_message*, bool&) { return true; });
  }
  batch.wait();
}

void AtspiAccessibility::deregisterEventNames(DBusConnection* bus, std::span<const char* const> names) {
  if (!bus || namesOn_.expired() || namesOnRaw_ != bus) return;
  // Not waited for: the applications stop sending as soon as the registry tells them.
  std::vector<MethodCall> calls;
  for (const char* event : names) {
    auto it = eventNameUsers_.find(event);
    if (it == eventNameUsers_.end() || --it->second > 0) continue;
    eventNameUsers_.erase(it);
    MethodCall call;
    call.destination = kRegistry.bus;
    call.path = kRegistry.path;
    call.interface = "org.a11y.atspi.Registry";
    call.member = "DeregisterEvent";
    call.args = [event](sd_bus_message* m) { return sd_bus_message_append(m, "s", event); };
    call.timeout = options_.callTimeout;
    call.onReply = [](sd_bus_message*, const CallFailure*) {};
    calls.push_back(std::move(call));
  }
  if (!calls.empty()) bus->call(std::move(calls));
}

void AtspiAccessibility::retainEvents() {
  std::shared_ptr<DBusConnection> bus = bus_.connection();
  MutexLock lock(registeredMutex_);
  ++eventUsers_;
  if (!bus || registeredOn_.lock() == bus) return;
  registeredOn_ = bus;
  const std::vector<const char*> names = observerEventNames(windowWatching_);
  registerEventNames(bus, names);
}

void AtspiAccessibility::releaseEvents() {
  std::shared_ptr<DBusConnection> bus;
  {
    MutexLock lock(registeredMutex_);
    if (eventUsers_ > 0) --eventUsers_;
    if (eventUsers_ > 0) return;
    bus = registeredOn_.lock();
    registeredOn_.reset();
    const std::vector<const char*> names = observerEventNames(windowWatching_);
    deregisterEventNames(bus.get(), names);
  }
  focus_.clear();  // what was followed is stale from now on
}

bool AtspiAccessibility::followingEvents() {
  std::shared_ptr<DBusConnection> bus = bus_.connection();
  MutexLock lock(registeredMutex_);
  return bus && registeredOn_.lock() == bus;
}

void AtspiAccessibility::onEvent(sd_bus_message* m) {
  const char* senderC = sd_bus_message_get_sender(m);
  const char* pathC = sd_bus_message_get_path(m);
  const char* interfaceC = sd_bus_message_get_interface(m);
  const char* memberC = sd_bus_message_get_member(m);
  if (!senderC || !pathC || !interfaceC || !memberC) return;
  const std::string_view interface = interfaceC, member = memberC;

  if (interface == "org.freedesktop.DBus") {
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) <= 0 || !name || !newOwner) return;
    if (newOwner[0] != '\0' || name[0] != ':') return;
    onNameOwnerChanged(name, newOwner);
    focus_.applicationLeft(name);
    pendingEvents_.push_back(PendingEvent{name, ObjectRef{name, kRootPath}, "AXUIElementDestroyed"});
    dispatchEvents();
    return;
  }

  const ObjectRef ref{senderC, pathC};
  const char* detailC = nullptr;
  int32_t detail1 = 0, detail2 = 0;
  if (sd_bus_message_read(m, "sii", &detailC, &detail1, &detail2) <= 0) return;
  const std::string_view detail = detailC ? detailC : "";
  cacheEvent(ref, interface, member, detail);

  std::vector<std::string> notifications;
  // A window is taken as shown until it is minimised: toolkits say "not iconified" of windows
  // that never were (GTK 3 as a dialog opens and closes), which is no de-miniaturisation.
  // Only minimised windows are remembered.
  auto iconified = [&](bool now) {
    auto it = iconified_.find(ref);
    if ((it != iconified_.end()) == now) return;
    if (now) {
      iconified_.insert(ref);
    } else {
      iconified_.erase(it);
    }
    notifications.push_back(now ? "AXWindowMiniaturized" : "AXWindowDeminiaturized");
  };
  auto focus = [&] {
    focus_.focused(ref);
    notifications.push_back("AXFocusedUIElementChanged");
  };

  if (interface == "org.a11y.atspi.Event.Window") {
    if (member == "Create") {
      notifications.push_back("AXWindowCreated");
    } else if (member == "Destroy") {
      notifications.push_back("AXUIElementDestroyed");
      iconified_.erase(ref);
      lastSizes_.erase(ref);
      forgetWindow(ref);
    } else if (member == "Activate") {
      notifications.push_back("AXFocusedWindowChanged");
      notifications.push_back("AXMainWindowChanged");
    } else if (member == "Minimize") {
      iconified(true);
    } else if (member == "Restore") {
      iconified(false);
    }
  } else if (interface == "org.a11y.atspi.Event.Object") {
    if (member == "StateChanged") {
      if (detail == "focused") {
        if (detail1) {
          focus();
        } else {
          focus_.unfocused(ref);
        }
      } else if (detail == "iconified") {
        iconified(detail1 != 0);
      }
    } else if (member == "PropertyChange") {
      if (detail == "accessible-name") notifications.push_back("AXTitleChanged");
      if (detail == "accessible-role") memo_.forgetRole(ref);
    } else if (member == "BoundsChanged" && !windowWatching_) {
      // Only a window's own size is followed; the rectangle's origin is not in screen
      // coordinates for every toolkit.
      const ObjectInfo info = memo_.objectInfo(ref);
      const bool window = (info.parent && info.parent->isRoot()) || (info.role && isWindowRole(*info.role));
      if (window) {
        Extents e;
        if (sd_bus_message_enter_container(m, 'v', "(iiii)") > 0 && parseExtents(m, e)) {
          auto [it, inserted] = lastSizes_.try_emplace(ref, std::make_pair(e.w, e.h));
          if (inserted || it->second != std::make_pair(e.w, e.h)) {
            it->second = {e.w, e.h};
            if (!inserted) notifications.push_back("AXResized");
          }
        }
      }
    }
  } else if (interface == "org.a11y.atspi.Event.Focus") {
    focus();
  }

  if (notifications.empty()) return;
  {
    MutexLock lock(observersMutex_);
    if (observers_.empty()) return;
  }
  for (std::string& name : notifications) {
    if (!options_.notifications.count(name)) continue;
    pendingEvents_.push_back(PendingEvent{ref.bus, ref, std::move(name)});
  }
  if (pendingEvents_.size() > 100000) pendingEvents_.pop_front();  // a sender that never says its pid
  dispatchEvents();
}

void AtspiAccessibility::dispatchEvents() {
  while (!pendingEvents_.empty()) {
    PendingEvent& head = pendingEvents_.front();
    int32_t pid = 0;
    if (auto it = eventPids_.find(head.bus); it != eventPids_.end()) {
      pid = it->second;
    } else {
      pid = bus_.knownPid(head.bus);
    }
    if (pid == 0 && !eventPids_.count(head.bus)) {
      // Ask the bus daemon once; everything waits behind this event to keep the order.
      if (pidLookups_.insert(head.bus).second) {
        // Not a reference: this runs on the connection's thread, which must never drop the
        // connection's last one.
        DBusConnection* bus = bus_.currentConnection();
        if (!bus) return;
        MethodCall call;
        call.destination = "org.freedesktop.DBus";
        call.path = "/org/freedesktop/DBus";
        call.interface = "org.freedesktop.DBus";
        call.member = "GetConnectionUnixProcessID";
        const std::string name = head.bus;
        call.args = [name](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); };
        call.timeout = options_.callTimeout;
        call.onReply = [this, name](sd_bus_message* reply, const CallFailure*) {
          uint32_t pid = 0;
          if (reply) parseUint(reply, pid);
          pidLookups_.erase(name);
          eventPids_[name] = static_cast<int32_t>(pid);  // 0: not known, delivered to no one
          dispatchEvents();
        };
        bus->call(std::move(call));
      }
      return;
    }
    if (eventPids_.size() > 4096) eventPids_.clear();
    eventPids_.try_emplace(head.bus, pid);
    PendingEvent event = std::move(head);
    pendingEvents_.pop_front();
    if (pid != 0) deliver(event.bus, pid, event.ref, event.notification);
  }
}

void AtspiAccessibility::deliver(const std::string& bus, int32_t pid, const ObjectRef& ref,
                                 const std::string& notification) {
  std::vector<std::shared_ptr<ObserverState>> targets;
  {
    MutexLock lock(observersMutex_);
    for (const auto& state : observers_) {
      if (state->pid == pid) targets.push_back(state);
    }
  }
  if (targets.empty()) return;
  const bool appGone = ref.isRoot() && notification == "AXUIElementDestroyed";
  const Clock::time_point now = Clock::now();
  for (auto& state : targets) {
    bool post = false;
    {
      MutexLock lock(state->mutex);
      if (!state->alive) continue;
      if (state->registeredLocked(ref, notification)) state->enqueueLocked(ref, notification, now);
      if (appGone) {
        // The application left: every element registered for the notification is destroyed.
        for (const auto& [b, path, name] : state->registrations) {
          if (b == bus && name == notification) state->enqueueLocked(ObjectRef{b, path}, notification, now);
        }
      }
      if (!state->draining && !state->queued.empty()) post = state->draining = true;
    }
    if (post) asio::post(mainLoop_, [this, state] { deliverQueued(state); });
  }
}

void AtspiAccessibility::deliverQueued(const std::shared_ptr<ObserverState>& state) {
  const Clock::time_point turnEnds = Clock::now() + kDeliverSlice;
  for (bool first = true;; first = false) {
    ObserverState::Queued next;
    {
      MutexLock lock(state->mutex);
      if (!state->alive || state->queued.empty()) {
        state->queued.clear();
        state->queuedKeys.clear();
        state->draining = false;
        return;
      }
      if (!first && Clock::now() >= turnEnds) break;
      next = std::move(state->queued.front());
      state->queued.pop_front();
      if (coalescible(next.notification)) state->queuedKeys.erase(ObserverState::keyOf(next.ref, next.notification));
      if (Clock::now() - next.at >= kDeliverWithin) {
        ++state->dropped;
        continue;
      }
      if (!state->registeredLocked(next.ref, next.notification)) continue;
    }
    state->callback(elementFor(next.ref), next.notification);
  }
  // The rest in a later turn, after what else waits on the main loop.
  asio::post(mainLoop_, [this, state] { deliverQueued(state); });
}


// --- Window moves and resizes ---
//
// Window moves and resizes, from the window system rather than from AT-SPI: toolkits send no
// AT-SPI event when a window only moves, and the window system's events say exactly when a
// window changed. AXMoved and AXResized are then delivered from them (AT-SPI's bounds changes
// are neither asked for nor used).
//
// A change names an X window; the observers registered their notifications on AT-SPI window
// objects. The window of a change is found among the windows registered for moves or resizes
// by an observer of the same process: the one whose title is the window's and whose size fits
// it best (the X window may be larger: client-side shadows; or smaller: GTK 3 counts the window
// manager's frame), an untitled one when none has the title. What was found is kept; a window
// that matched nothing is tried again only after another registration.

namespace {

constexpr uint32_t kCoordScreen = 0;
constexpr size_t kMaxCandidates = 64;
constexpr size_t kMaxRemembered = 4096;
// How much larger than the toolkit's window an untitled X window may be to be taken for it
// (client-side shadows), and how much smaller any (GTK 3 counts the window manager's frame in
// its window's size).
constexpr double kMaxUntitledExcess = 240;
constexpr double kMaxFrame = 80;

}  // namespace

bool AtspiAccessibility::delivers(const std::string& notification) {
  if (windowWatching_ && (notification == "AXMoved" || notification == "AXResized")) return true;
  return options_.notifications.count(notification) != 0;
}

void AtspiAccessibility::startWindowWatch() {
  std::call_once(windowWatchStarted_, [this] {
    std::shared_ptr<WindowSystem> system = windowSystem_;
    if (!system) return;
    if (system->watch([this](const WindowSystem::Change& change) { onWindowChange(change); })) windowWatching_ = true;
  });
}

void AtspiAccessibility::onWindowChange(const WindowSystem::Change& change) {
  if (change.pid == 0) return;
  {
    MutexLock lock(observersMutex_);
    bool watched = false;
    for (const auto& state : observers_) watched = watched || state->pid == change.pid;
    if (!watched) return;
  }
  std::optional<ObjectRef> ref;
  {
    MutexLock lock(windowRefsMutex_);
    if (auto it = windowRefs_.find(change.id); it != windowRefs_.end()) ref = it->second;
  }
  if (!ref) ref = resolveWindow(change.id, change.pid);
  if (!ref) return;
  deliver(ref->bus, change.pid, *ref, change.kind == WindowSystem::Change::Kind::moved ? "AXMoved" : "AXResized");
}

std::optional<ObjectRef> AtspiAccessibility::resolveWindow(uint32_t id, int32_t pid) {
  const uint64_t generation = windowRegistrations_.load();
  {
    MutexLock lock(windowRefsMutex_);
    if (auto it = unresolved_.find(id); it != unresolved_.end() && it->second == generation) return std::nullopt;
  }
  // The windows registered for moves or resizes by observers of the process.
  std::vector<std::shared_ptr<ObserverState>> states;
  {
    MutexLock lock(observersMutex_);
    for (const auto& state : observers_) {
      if (state->pid == pid) states.push_back(state);
    }
  }
  std::vector<ObjectRef> candidates;
  {
    for (const auto& state : states) {
      MutexLock stateLock(state->mutex);
      for (const auto& [bus, path, name] : state->registrations) {
        if (name != "AXMoved" && name != "AXResized") continue;
        if (bus == kAppLevel) continue;  // the application element
        ObjectRef ref{bus, path};
        if (std::find(candidates.begin(), candidates.end(), ref) == candidates.end()) candidates.push_back(ref);
        if (candidates.size() >= kMaxCandidates) break;
      }
    }
  }
  std::optional<ObjectRef> found;
  if (!candidates.empty() && windowSystem_) {
    Batch batch(bus_);
    std::vector<std::pair<std::shared_ptr<Out<std::string>>, std::shared_ptr<Out<Extents>>>> asked;
    for (const ObjectRef& ref : candidates) {
      asked.emplace_back(
          batch.add<std::string>(ref, kProperties, "Get", propertyArgs(kAccessible, "Name"), parseVariantString),
          batch.add<Extents>(ref, "org.a11y.atspi.Component", "GetExtents",
                             [](sd_bus_message* m) { return sd_bus_message_append(m, "u", kCoordScreen); },
                             parseExtents));
    }
    batch.wait();
    const std::vector<WindowSystem::TopLevel> windows = windowSystem_->topLevels();
    // Each candidate's closest fit among the windows of the process: the same title first, else
    // an untitled window (GTK 3 leaves a dialog's X title empty when AT-SPI names it); one X
    // window for one candidate.
    struct Fit {
      size_t candidate;
      uint32_t window;
      bool titled;
      double excess;
    };
    std::vector<Fit> fits;
    for (size_t i = 0; i < candidates.size(); ++i) {
      Out<std::string> name = batch.get(asked[i].first);
      Out<Extents> extents = batch.get(asked[i].second);
      if (name.error || extents.error) continue;
      for (const WindowSystem::TopLevel& window : windows) {
        if (window.pid != pid) continue;
        const bool titled = window.title == name.value;
        if (!titled && !window.title.empty()) continue;
        const double excess = (window.frame.size.width - extents.value.w) + (window.frame.size.height - extents.value.h);
        if (excess < -kMaxFrame || (!titled && excess > kMaxUntitledExcess)) continue;
        fits.push_back(Fit{i, window.id, titled, std::fabs(excess)});
      }
    }
    std::sort(fits.begin(), fits.end(), [](const Fit& a, const Fit& b) {
      return a.titled != b.titled ? a.titled : a.excess < b.excess;
    });
    std::vector<bool> placed(candidates.size(), false);
    std::unordered_set<uint32_t> taken;
    MutexLock lock(windowRefsMutex_);
    if (windowRefs_.size() > kMaxRemembered) windowRefs_.clear();
    for (const Fit& fit : fits) {
      if (placed[fit.candidate] || taken.count(fit.window)) continue;
      placed[fit.candidate] = true;
      taken.insert(fit.window);
      windowRefs_[fit.window] = candidates[fit.candidate];
      if (fit.window == id) found = candidates[fit.candidate];
    }
  }
  MutexLock lock(windowRefsMutex_);
  if (found) {
    unresolved_.erase(id);
  } else {
    if (unresolved_.size() > kMaxRemembered) unresolved_.clear();
    unresolved_[id] = generation;
  }
  return found;
}

void AtspiAccessibility::forgetWindow(const ObjectRef& ref) {
  MutexLock lock(windowRefsMutex_);
  for (auto it = windowRefs_.begin(); it != windowRefs_.end();) {
    it = it->second == ref ? windowRefs_.erase(it) : std::next(it);
  }
}

}  // namespace deskhand::atspi
