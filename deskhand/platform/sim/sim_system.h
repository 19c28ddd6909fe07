#pragma once

#include "deskhand/platform/sim/sim_desktop.h"
#include "deskhand/platform/system.h"

namespace deskhand::sim {

// Real clocks and pauses; the user's settings and the OS version come from the world.
class SimSystem final : public platform::System {
 public:
  explicit SimSystem(SimDesktop& desktop) : desktop_(desktop) {}

  double nowMilliseconds() override;
  double uptimeSeconds() override;
  void sleepMicroseconds(int64_t micros) override;
  double doubleClickInterval() override;
  int32_t ownPid() override;

 private:
  SimDesktop& desktop_;
};

}  // namespace deskhand::sim
