/*
 * Answers the service's questions about time and its own process from the operating system, and
 * those about displays from the shell's monitors. Both display calls fetch the monitors anew, so a
 * count and a later list can disagree when a monitor comes or goes in between.
 */
#include "deskhand/platform/gnome/gnome_system.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "deskhand/platform/gnome/gnome_shell.h"

namespace deskhand::gnome {

double GnomeSystem::nowMilliseconds() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

double GnomeSystem::uptimeSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void GnomeSystem::sleepMicroseconds(int64_t micros) {
  if (micros > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

int32_t GnomeSystem::ownPid() { return static_cast<int32_t>(::getpid()); }

int32_t GnomeDisplays::onlineDisplayCount(uint32_t& count) {
  std::optional<std::vector<platform::Rect>> monitors = shell_.monitors();
  if (!monitors) return 1000;  // kCGErrorFailure
  count = static_cast<uint32_t>(monitors->size());
  return 0;
}

int32_t GnomeDisplays::onlineDisplayList(uint32_t maxDisplays, std::vector<uint32_t>& ids) {
  std::optional<std::vector<platform::Rect>> monitors = shell_.monitors();
  if (!monitors) return 1000;
  ids.clear();
  // Ids are positions counted from 1: three monitors with maxDisplays 2 give 1 and 2.
  for (uint32_t i = 0; i < monitors->size() && i < maxDisplays; ++i) ids.push_back(i + 1);
  return 0;
}

}  // namespace deskhand::gnome
