#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace deskhand::platform {

// Clocks, pauses and facts about this process and the user's settings.
// Thread-safe: every member may be called from any thread at any time.
class System {
 public:
  virtual ~System() = default;

  // Milliseconds since 1970-01-01 UTC.
  virtual double nowMilliseconds() = 0;
  // Seconds since boot; monotonic.
  virtual double uptimeSeconds() = 0;
  // Blocks the calling thread.
  virtual void sleepMicroseconds(int64_t micros) = 0;
  // The user's double-click interval in seconds.
  virtual double doubleClickInterval() = 0;
  virtual int32_t ownPid() = 0;
};

}  // namespace deskhand::platform
