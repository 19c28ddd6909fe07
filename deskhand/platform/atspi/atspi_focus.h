#pragma once

// The keyboard focus as AT-SPI's focus events tell it: the focused object of each application
// and the application that took the focus last. Thread-safe.

#include <optional>
#include <string>
#include <unordered_map>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/atspi/atspi_messages.h"

namespace deskhand::atspi {

class FocusTracker {
 public:
  // ref took the focus.
  void focused(const ObjectRef& ref) {
    MutexLock lock(mutex_);
    focused_[ref.bus] = ref;
    lastBus_ = ref.bus;
  }
  // ref lost it (nothing changes when another object of its application is the one known).
  void unfocused(const ObjectRef& ref) {
    MutexLock lock(mutex_);
    if (auto it = focused_.find(ref.bus); it != focused_.end() && it->second == ref) focused_.erase(it);
  }
  // The application left the bus.
  void applicationLeft(const std::string& bus) {
    MutexLock lock(mutex_);
    focused_.erase(bus);
    if (lastBus_ == bus) lastBus_.clear();
  }
  // The events stopped: what was followed is stale.
  void clear() {
    MutexLock lock(mutex_);
    focused_.clear();
    lastBus_.clear();
  }

  // The application that took the focus last; "" when none is known.
  std::string lastBus() {
    MutexLock lock(mutex_);
    return lastBus_;
  }
  // The object that took the focus last in an application.
  std::optional<ObjectRef> focusedIn(const std::string& bus) {
    MutexLock lock(mutex_);
    if (auto it = focused_.find(bus); it != focused_.end()) return it->second;
    return std::nullopt;
  }

 private:
  Mutex mutex_;
  std::unordered_map<std::string, ObjectRef> focused_ GUARDED_BY(mutex_);  // bus → focused object
  std::string lastBus_ GUARDED_BY(mutex_);
};

}  // namespace deskhand::atspi
