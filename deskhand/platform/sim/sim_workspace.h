#pragma once
// TEMPORARY stand-in (untracked).
#include "deskhand/platform/workspace.h"
#include "deskhand/platform/sim/sim_desktop.h"
namespace deskhand::sim {
class SimWorkspace final : public platform::Workspace {
 public:
  explicit SimWorkspace(SimDesktop& d) : d_(d) {}
  std::vector<platform::RunningApplication> runningApplications() override { return {}; }
  std::optional<platform::RunningApplication> frontmostApplication() override { return {}; }
  std::optional<platform::RunningApplication> applicationWithPid(int32_t) override { return {}; }
  std::string executablePath(int32_t) override { return ""; }
 private:
  SimDesktop& d_;
};
}
