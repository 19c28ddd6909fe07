#pragma once

#include "deskhand/platform/sim/sim_desktop.h"
#include "deskhand/platform/workspace.h"

namespace deskhand::sim {

// The workspace of the simulated desktop: the world's apps in workspace order (terminated
// ones are not running), the frontmost app, executable paths of apps and bare processes.
class SimWorkspace : public platform::Workspace {
 public:
  explicit SimWorkspace(SimDesktop& desktop) : desktop_(desktop) {}

  std::vector<platform::RunningApplication> runningApplications() override;
  std::optional<platform::RunningApplication> frontmostApplication() override;
  std::optional<platform::RunningApplication> applicationWithPid(int32_t pid) override;
  std::string executablePath(int32_t pid) override;
  // Logs {"kind": "unhide", "pid"}; the app shows again ("AXApplicationShown").
  bool unhideApplication(int32_t pid) override;
  // Not offered: the simulated desktop switches the front through the private front-process
  // call. False, nothing logged.
  bool activateApplication(int32_t pid, uint32_t windowId) override { return false; }

 private:
  SimDesktop& desktop_;
};

}  // namespace deskhand::sim
