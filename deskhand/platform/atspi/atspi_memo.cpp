/*
 * Keeps what earlier calls learned in two maps guarded by one mutex. Roles and window origins
 * carry the time they were stored and count as absent once too old; interfaces and parents carry
 * no time. Age is judged on reading, so a stale entry stays in its map until it is overwritten or
 * the map is emptied.
 */
#include "deskhand/platform/atspi/atspi_memo.h"

namespace deskhand::atspi {

namespace {

constexpr auto kRoleFreshFor = std::chrono::seconds(1);
constexpr size_t kObjectLimit = 200000;
constexpr size_t kOriginLimit = 1024;

}  // namespace

void ObjectMemo::rememberRole(const ObjectRef& ref, uint32_t role, std::optional<StateSet> states) {
  MutexLock lock(mutex_);
  // Tested before the reference below is taken, since clearing would leave it dangling. Clearing
  // drops interfaces and parents along with the roles.
  if (objects_.size() > kObjectLimit) objects_.clear();
  ObjectInfo& info = objects_[ref];
  info.role = role;
  info.roleAt = Clock::now();
  info.roleStates = states;
}

void ObjectMemo::rememberInterfaces(const ObjectRef& ref, uint32_t interfaces) {
  MutexLock lock(mutex_);
  if (objects_.size() > kObjectLimit) objects_.clear();
  objects_[ref].interfaces = interfaces;
}

void ObjectMemo::rememberParent(const ObjectRef& child, const ObjectRef& parent) {
  MutexLock lock(mutex_);
  if (objects_.size() > kObjectLimit) objects_.clear();
  objects_[child].parent = parent;
}

ObjectInfo ObjectMemo::objectInfo(const ObjectRef& ref) {
  MutexLock lock(mutex_);
  auto it = objects_.find(ref);
  if (it == objects_.end()) return {};
  // A copy, so expiry below changes the caller's view, not the stored entry, and no reference
  // outlives the lock.
  ObjectInfo info = it->second;
  // A role exactly one second old is already stale. Its states go with it, as both come from one
  // reading.
  if (info.role && Clock::now() - info.roleAt >= kRoleFreshFor) {
    info.role.reset();
    info.roleStates.reset();
  }
  return info;
}

void ObjectMemo::forgetRole(const ObjectRef& ref) {
  MutexLock lock(mutex_);
  if (auto it = objects_.find(ref); it != objects_.end()) {
    it->second.role.reset();
    it->second.roleStates.reset();
  }
}

void ObjectMemo::forgetParent(const ObjectRef& ref) {
  MutexLock lock(mutex_);
  if (auto it = objects_.find(ref); it != objects_.end()) it->second.parent.reset();
}

void ObjectMemo::forgetPlaces(const std::string& bus) {
  MutexLock lock(mutex_);
  for (auto& [ref, info] : objects_) {
    if (ref.bus != bus) continue;
    // Interfaces are kept.
    info.role.reset();
    info.roleStates.reset();
    info.parent.reset();
  }
}

std::optional<platform::Point> ObjectMemo::origin(const ObjectRef& window, Clock::duration freshFor) {
  MutexLock lock(mutex_);
  auto it = origins_.find(window);
  // An absent window and a stale origin look the same to the caller, which has to work the origin
  // out again.
  if (it != origins_.end() && Clock::now() - it->second.at < freshFor) return it->second.origin;
  return std::nullopt;
}

void ObjectMemo::rememberOrigin(const ObjectRef& window, platform::Point origin) {
  MutexLock lock(mutex_);
  if (origins_.size() > kOriginLimit) origins_.clear();
  origins_[window] = OriginMemo{origin, Clock::now()};
}

}  // namespace deskhand::atspi
