#pragma once

// What the facility remembers of AT-SPI objects between calls: roles briefly (they can change),
// interfaces and parents for as long as the object lives, and the screen origins of windows
// whose toolkit reports window-relative positions. Thread-safe; bounded (cleared when full).

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/atspi/atspi_bus.h"
#include "deskhand/platform/atspi/atspi_messages.h"
#include "deskhand/platform/atspi/atspi_vocabulary.h"
#include "deskhand/platform/geometry.h"

namespace deskhand::atspi {

struct ObjectInfo {
  std::optional<uint32_t> role;  // absent once it is older than a second
  Clock::time_point roleAt;
  std::optional<StateSet> roleStates;  // the states that refined the role, when needed
  std::optional<uint32_t> interfaces;
  std::optional<ObjectRef> parent;
};

class ObjectMemo {
 public:
  void rememberRole(const ObjectRef& ref, uint32_t role, std::optional<StateSet> states);
  void rememberInterfaces(const ObjectRef& ref, uint32_t interfaces);
  void rememberParent(const ObjectRef& child, const ObjectRef& parent);
  ObjectInfo objectInfo(const ObjectRef& ref);
  void forgetRole(const ObjectRef& ref);
  void forgetParent(const ObjectRef& ref);
  // Forgets the roles and parents of an application's objects (they may have changed unseen).
  void forgetPlaces(const std::string& bus);

  // The screen origin of a top-level window remembered less than freshFor ago.
  std::optional<platform::Point> origin(const ObjectRef& window, Clock::duration freshFor);
  void rememberOrigin(const ObjectRef& window, platform::Point origin);

 private:
  struct OriginMemo {
    platform::Point origin;
    Clock::time_point at;
  };
  Mutex mutex_;
  std::unordered_map<ObjectRef, ObjectInfo, ObjectRefHash> objects_ GUARDED_BY(mutex_);
  std::unordered_map<ObjectRef, OriginMemo, ObjectRefHash> origins_ GUARDED_BY(mutex_);
};

}  // namespace deskhand::atspi
