#include "deskhand/platform/atspi/atspi_tree_cache.h"

#include <iterator>

#include "deskhand/platform/atspi/atspi_backend.h"

namespace deskhand::atspi {

// Only what changes a kept answer. Text changes are not among them (they carry the typed
// text, secrets included), nor bounds (positions are not kept), nor states other than the one
// that refines a role.
const char* const kTreeCacheEvents[] = {
    "object:children-changed",
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
    "object:property-change:accessible-role",
    "object:property-change:accessible-parent",
    "object:state-changed:multi-line",
    "object:state-changed:defunct",
    "window:create",
    "window:destroy",
};
const size_t kTreeCacheEventCount = std::size(kTreeCacheEvents);

CacheEffect cacheEffectOf(const CacheSlots& slots, std::string_view interface, std::string_view member,
                          std::string_view detail, bool onRoot) {
  CacheEffect effect;
  const uint32_t all = slots.role | slots.title | slots.description | slots.children;
  if (interface == "org.a11y.atspi.Event.Object") {
    if (member == "ChildrenChanged") {
      // The application's own children are its windows: one more or one less changes what
      // every read of it may find.
      if (onRoot) {
        effect.wholesale = true;
      } else {
        effect.slots = slots.children;
      }
    } else if (member == "PropertyChange") {
      if (detail == "accessible-name") effect.slots = slots.title;
      if (detail == "accessible-description") effect.slots = slots.description;
      // The role decides the subrole, the actions and how children are listed; the parent
      // decides whether the object is a window.
      if (detail == "accessible-role" || detail == "accessible-parent") effect.slots = slots.role;
    } else if (member == "StateChanged") {
      if (detail == "multi-line") effect.slots = slots.role;  // a text field or a text area
      if (detail == "defunct") effect.slots = all;
    }
  } else if (interface == "org.a11y.atspi.Event.Window") {
    if (member == "Destroy") effect.wholesale = true;
    if (member == "Create") effect.wholesale = true;  // a new window among the application's children
  }
  return effect;
}

bool TreeCache::start(const std::string& bus, Clock::time_point now) {
  MutexLock lock(mutex_);
  auto [it, inserted] = apps_.try_emplace(bus);
  if (!inserted) return false;
  // Nothing read before the events were asked for is kept.
  it->second.droppedAt = ++counter_;
  it->second.lastUse = now;
  it->second.floodWindow = now;
  return true;
}

bool TreeCache::stop(const std::string& bus) {
  MutexLock lock(mutex_);
  return apps_.erase(bus) > 0;
}

std::vector<std::string> TreeCache::stopAll() {
  std::vector<std::string> gone;
  MutexLock lock(mutex_);
  for (const auto& [bus, app] : apps_) gone.push_back(bus);
  apps_.clear();
  ++counter_;
  return gone;
}

void TreeCache::clear() {
  MutexLock lock(mutex_);
  apps_.clear();
  ++counter_;
}

bool TreeCache::used(const std::string& bus, Clock::time_point now) {
  MutexLock lock(mutex_);
  auto it = apps_.find(bus);
  if (it == apps_.end()) return false;
  it->second.lastUse = now;
  return true;
}

TreeCache::Stamp TreeCache::stamp(const std::string& bus, Clock::time_point now) {
  MutexLock lock(mutex_);
  auto it = apps_.find(bus);
  if (it == apps_.end() || now < it->second.pausedUntil) return 0;
  return counter_;
}

std::optional<platform::AttributeResult> TreeCache::find(const ObjectRef& ref, size_t slot) {
  if (slot >= kTreeCacheSlots) return std::nullopt;
  MutexLock lock(mutex_);
  auto app = apps_.find(ref.bus);
  if (app == apps_.end()) return std::nullopt;
  auto it = app->second.objects.find(ref.path);
  if (it == app->second.objects.end() || !it->second.values[slot]) return std::nullopt;
  ++hits_;
  return it->second.values[slot];
}

uint64_t TreeCache::hits() {
  MutexLock lock(mutex_);
  return hits_;
}

uint32_t TreeCache::held(const ObjectRef& ref) {
  MutexLock lock(mutex_);
  auto app = apps_.find(ref.bus);
  if (app == apps_.end()) return 0;
  auto it = app->second.objects.find(ref.path);
  return it == app->second.objects.end() ? 0 : it->second.held;
}

void TreeCache::keep(const ObjectRef& ref, size_t slot, Stamp started, const platform::AttributeResult& result) {
  if (started == 0 || slot >= kTreeCacheSlots) return;
  MutexLock lock(mutex_);
  auto app = apps_.find(ref.bus);
  if (app == apps_.end() || started < app->second.droppedAt) return;
  if (app->second.objects.size() >= kObjectLimit && !app->second.objects.count(ref.path)) return;
  Entry& entry = app->second.objects[ref.path];
  if (started < entry.changedAt[slot]) return;
  entry.values[slot] = result;
  entry.held |= 1u << slot;
}

void TreeCache::event(const ObjectRef& ref, const CacheEffect& effect, Clock::time_point now) {
  if (!effect.wholesale && effect.slots == 0) return;
  MutexLock lock(mutex_);
  auto it = apps_.find(ref.bus);
  if (it == apps_.end()) return;
  App& app = it->second;
  const Stamp at = ++counter_;
  if (now - app.floodWindow >= std::chrono::seconds(1)) {
    app.floodWindow = now;
    app.floodCount = 0;
  }
  if (++app.floodCount > kFloodEvents) {
    // An application this busy changes faster than reads could be served from memory.
    app.pausedUntil = now + kFloodPause;
    dropLocked(app);
    return;
  }
  if (effect.wholesale) {
    dropLocked(app);
    return;
  }
  if (app.objects.size() >= kObjectLimit && !app.objects.count(ref.path)) {
    dropLocked(app);
    return;
  }
  Entry& entry = app.objects[ref.path];
  for (size_t slot = 0; slot < kTreeCacheSlots; ++slot) {
    if (!(effect.slots & (1u << slot))) continue;
    entry.changedAt[slot] = at;
    entry.values[slot].reset();
  }
  entry.held &= ~effect.slots;
}

void TreeCache::drop(const std::string& bus) {
  MutexLock lock(mutex_);
  if (auto it = apps_.find(bus); it != apps_.end()) dropLocked(it->second);
}

void TreeCache::dropLocked(App& app) {
  app.objects.clear();
  app.droppedAt = ++counter_;
}

std::vector<std::string> TreeCache::expire(Clock::time_point now) {
  std::vector<std::string> gone;
  MutexLock lock(mutex_);
  for (auto it = apps_.begin(); it != apps_.end();) {
    if (now - it->second.lastUse >= kIdleFor) {
      gone.push_back(it->first);
      it = apps_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

bool TreeCache::empty() {
  MutexLock lock(mutex_);
  return apps_.empty();
}

}  // namespace deskhand::atspi

// --- The facility's use of it ---

namespace deskhand::atspi {

namespace {

constexpr auto kExpiryEvery = std::chrono::seconds(5);

constexpr uint32_t slotBit(Attr a) { return 1u << static_cast<unsigned>(a); }

const CacheSlots kEngineSlots{
    .role = slotBit(Attr::role) | slotBit(Attr::subrole) | slotBit(Attr::actions) | slotBit(Attr::children) |
        (1u << kRawRoleSlot),
    .title = slotBit(Attr::title),
    .description = slotBit(Attr::description),
    .children = slotBit(Attr::children),
};

std::span<const char* const> cacheEvents() { return {kTreeCacheEvents, kTreeCacheEventCount}; }

}  // namespace

bool AtspiAccessibility::cacheTreeOf(const std::string& bus) {
  if (!options_.treeCache) return false;
  const Clock::time_point now = Clock::now();
  if (treeCache_.used(bus, now)) return true;
  std::shared_ptr<DBusConnection> connection = bus_.connection();
  if (!connection || bus_.peerState(bus) != platform::kAXErrorSuccess) return false;
  bool lost = false;
  {
    MutexLock lock(registeredMutex_);
    // Caches of a connection that went: their events may have been missed.
    lost = cachedApps_ > 0 && (namesOn_.expired() || namesOnRaw_ != connection.get());
    if (lost) cachedApps_ = 0;
  }
  if (lost) treeCache_.clear();
  {
    MutexLock lock(registeredMutex_);
    registerEventNames(connection, cacheEvents());
    ++cachedApps_;
  }
  // What is remembered of the application's roles and parents may have changed unheard.
  memo_.forgetPlaces(bus);
  if (!treeCache_.start(bus, now)) {
    // Another read started it meanwhile.
    MutexLock lock(registeredMutex_);
    if (cachedApps_ > 0) --cachedApps_;
    deregisterEventNames(connection.get(), cacheEvents());
  }
  {
    MutexLock lock(expiryMutex_);
    if (!expiryStarted_) {
      expiryStarted_ = true;
      expiryThread_ = std::thread([this] { expireCaches(); });
    }
  }
  return true;
}

uint64_t AtspiAccessibility::treeCacheHits() { return treeCache_.hits(); }

uint64_t atspiTreeCacheHits(platform::Accessibility& accessibility) {
  auto* atspi = dynamic_cast<AtspiAccessibility*>(&accessibility);
  return atspi ? atspi->treeCacheHits() : 0;
}

void AtspiAccessibility::inputPosted(std::optional<int32_t> pid) {
  if (!options_.treeCache) return;
  if (pid) {
    if (std::optional<std::string> bus = bus_.busOfPid(*pid)) stopCaching(*bus);
    return;
  }
  const std::vector<std::string> gone = treeCache_.stopAll();
  if (gone.empty()) return;
  std::shared_ptr<DBusConnection> connection = bus_.connection();
  MutexLock lock(registeredMutex_);
  for (size_t i = 0; i < gone.size() && cachedApps_ > 0; ++i) {
    --cachedApps_;
    deregisterEventNames(connection.get(), cacheEvents());
  }
}

void atspiInputPosted(platform::Accessibility& accessibility, std::optional<int32_t> pid) {
  if (auto* atspi = dynamic_cast<AtspiAccessibility*>(&accessibility)) atspi->inputPosted(pid);
}

void AtspiAccessibility::stopCaching(const std::string& bus) {
  if (!treeCache_.stop(bus)) return;
  // On the connection's thread (an application left): no reference of the connection is taken
  // here, where the last one must never go.
  DBusConnection* connection = bus_.currentConnection();
  MutexLock lock(registeredMutex_);
  if (cachedApps_ == 0) return;
  --cachedApps_;
  deregisterEventNames(connection, cacheEvents());
}

void AtspiAccessibility::expireCaches() {
  MutexLock lock(expiryMutex_);
  while (!expiryStop_) {
    lock.waitFor(expiryWake_, kExpiryEvery);
    if (expiryStop_) break;
    lock.unlock();
    const std::vector<std::string> gone = treeCache_.expire(Clock::now());
    if (!gone.empty()) {
      std::shared_ptr<DBusConnection> connection = bus_.connection();
      MutexLock registered(registeredMutex_);
      for (size_t i = 0; i < gone.size() && cachedApps_ > 0; ++i) {
        --cachedApps_;
        deregisterEventNames(connection.get(), cacheEvents());
      }
    }
    lock.lock();
  }
}

void AtspiAccessibility::cacheEvent(const ObjectRef& ref, std::string_view interface, std::string_view member,
                                    std::string_view detail) {
  const CacheEffect effect = cacheEffectOf(kEngineSlots, interface, member, detail, ref.isRoot());
  if (!effect.wholesale && effect.slots == 0) return;
  if (effect.slots & slotBit(Attr::role)) {
    // What the engine remembers for its plans must not outlive the change either.
    memo_.forgetRole(ref);
    if (detail == "accessible-parent") memo_.forgetParent(ref);
  }
  // Answers fetched ahead and not read yet may predate the change too.
  if (effect.wholesale) {
    dropFetched(ref.bus);
  } else {
    dropFetchedAhead(ref, effect.slots);
  }
  treeCache_.event(ref, effect, Clock::now());
}

}  // namespace deskhand::atspi
