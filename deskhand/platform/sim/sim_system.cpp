/*
 * Answers clock, pause and process id queries from the real machine, and takes the double-click
 * interval from the world.
 */
#include "deskhand/platform/sim/sim_system.h"

#include <chrono>
#include <thread>
#include <unistd.h>

namespace deskhand::sim {

double SimSystem::nowMilliseconds() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

double SimSystem::uptimeSeconds() {
  using namespace std::chrono;
  // The steady clock does not jump when the wall clock is set, so differences between two readings
  // are true intervals.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SimSystem::sleepMicroseconds(int64_t micros) {
  // Zero and negative pauses return at once.
  if (micros > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

double SimSystem::doubleClickInterval() {
  return desktop_.withWorld([](World& w) { return w.doubleClickInterval; });
}

int32_t SimSystem::ownPid() { return static_cast<int32_t>(::getpid()); }


}  // namespace deskhand::sim
