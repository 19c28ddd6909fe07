#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "deskhand/platform/input_monitor.h"
#include "deskhand/platform/sim/sim_desktop.h"

namespace deskhand::sim {

// Global input monitors of the simulated desktop. The user's input arrives through
// deliverUserInput (the "userInput" control command) and reaches every installed monitor whose
// mask has the event's type, on the main loop, in the order delivered. The world's
// "monitorRefused" makes installing fail. Installing and removing are logged as
// {"kind": "monitor", "op": "install" | "remove", "mask"}.
class SimInputMonitors final : public platform::InputMonitors {
 public:
  explicit SimInputMonitors(SimDesktop& desktop);
  ~SimInputMonitors() override;

  std::unique_ptr<platform::InputMonitor> addGlobalMonitor(uint64_t mask, platform::InputMonitorHandler handler) override;

  // Hands one input event of the user to the monitors of this desktop on the main loop and
  // waits until they have run (at once when called on the main loop). Returns how many
  // monitors received it.
  static size_t deliverUserInput(SimDesktop& desktop, const platform::InputEvent& event);

  struct State;

 private:
  SimDesktop& desktop_;
  std::shared_ptr<State> state_;
};

}  // namespace deskhand::sim
