#pragma once

// What the fetch engine read of an application's objects, kept for as long as the
// application's events say it still holds: the second tree read of an unchanged application
// comes from memory.
//
// - An application is cached only while the facility listens to its events: from a tree read
//   of it until kIdleFor passes without one, or it leaves the bus.
// - Every event of a cached application takes a number from one counter. A read keeps its
//   answer only if no event that may have changed it (nor a drop of the whole application)
//   came after the read started: an answer kept is never older than the events received.
// - An event drops exactly what it may have changed (eventEffect). A children change of the
//   application itself, a window that goes, and a flood of events (more than kFloodEvents in a
//   second) drop the whole application; after a flood nothing is kept for kFloodPause.
// - What is kept: the answers the engine puts in slots (see keep); positions and sizes are
//   never offered to it (windows move, content scrolls and layouts change without an event).
//
// Thread-safe: one lock of its own, held for no call out.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/accessibility.h"
#include "deskhand/platform/atspi/atspi_bus.h"
#include "deskhand/platform/atspi/atspi_messages.h"

namespace deskhand::atspi {

// The slots of an object: the engine's attributes, by number.
inline constexpr size_t kTreeCacheSlots = 16;

// What an AT-SPI event may have changed: slots of the object it names, or the whole
// application.
struct CacheEffect {
  uint32_t slots = 0;
  bool wholesale = false;
};

// The slot numbers eventEffect speaks of.
struct CacheSlots {
  uint32_t role = 0;         // the role and everything the role decides (subrole, actions, children)
  uint32_t title = 0;
  uint32_t description = 0;
  uint32_t children = 0;
};
CacheEffect cacheEffectOf(const CacheSlots& slots, std::string_view interface, std::string_view member,
                          std::string_view detail, bool onRoot);

// The AT-SPI events whose effects the cache follows (registered while an application is cached).
extern const char* const kTreeCacheEvents[];
extern const size_t kTreeCacheEventCount;

class TreeCache {
 public:
  using Stamp = uint64_t;  // 0: nothing read now will be kept

  static constexpr auto kIdleFor = std::chrono::seconds(30);
  static constexpr size_t kFloodEvents = 1000;
  static constexpr auto kFloodPause = std::chrono::seconds(5);
  static constexpr size_t kObjectLimit = 50000;

  // Starts caching bus; false when it already was (nothing changes then).
  bool start(const std::string& bus, Clock::time_point now);
  // Stops caching bus; whether it was.
  bool stop(const std::string& bus);
  // Drops everything (the events may have been missed).
  void clear();
  // Stops caching every application; the ones that were.
  std::vector<std::string> stopAll();
  // A tree read of bus now; whether bus is cached.
  bool used(const std::string& bus, Clock::time_point now);

  // The stamp of a read of bus starting now; 0 when bus is not cached.
  Stamp stamp(const std::string& bus, Clock::time_point now);
  std::optional<platform::AttributeResult> find(const ObjectRef& ref, size_t slot);
  // The slots of ref that hold an answer (bits).
  uint32_t held(const ObjectRef& ref);
  // Keeps the answer of a read that started at stamp, unless an event came after it that may
  // have changed it.
  void keep(const ObjectRef& ref, size_t slot, Stamp started, const platform::AttributeResult& result);

  // An event of ref's application.
  void event(const ObjectRef& ref, const CacheEffect& effect, Clock::time_point now);
  // Drops everything held of bus (it stays cached).
  void drop(const std::string& bus);

  // The applications without a tree read for kIdleFor: no longer cached.
  std::vector<std::string> expire(Clock::time_point now);
  bool empty();
  // How many finds were answered.
  uint64_t hits();

 private:
  struct Entry {
    std::array<std::optional<platform::AttributeResult>, kTreeCacheSlots> values;
    std::array<Stamp, kTreeCacheSlots> changedAt{};
    uint32_t held = 0;
  };
  struct App {
    Stamp droppedAt = 0;  // reads that started before are not kept
    Clock::time_point lastUse;
    Clock::time_point floodWindow;
    size_t floodCount = 0;
    Clock::time_point pausedUntil;
    std::unordered_map<std::string, Entry> objects;  // by object path
  };
  void dropLocked(App& app) REQUIRES(mutex_);

  Mutex mutex_;
  Stamp counter_ GUARDED_BY(mutex_) = 1;
  uint64_t hits_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::string, App> apps_ GUARDED_BY(mutex_);  // by bus name
};

}  // namespace deskhand::atspi
