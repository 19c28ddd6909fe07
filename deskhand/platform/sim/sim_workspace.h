#pragma once

#include <map>

#include "deskhand/base/mutex.h"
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
  // The world's installed applications are its apps; a terminated one, named by bundle id or
  // name, runs again under its pid (logged {"kind": "launch", "pid"}). One that runs already
  // is not started twice: its pid is the answer, as a single-instance application hands over.
  platform::LaunchedApplication launchApplication(const std::string& identifierOrName) override;
  // As the control commands change windows (both views, with their notifications): setFrame
  // moves and sizes; minimize and restore set the element's "AXMinimized" and the record's
  // on-screen flag; maximize fills the simulated screen below its menu bar (0,25 1440x875),
  // restore puts the frame back; close removes the window.
  bool changeWindow(uint32_t windowId, platform::WindowChange change, const platform::Rect& frame) override;

 private:
  SimDesktop& desktop_;
  Mutex mutex_;
  std::map<uint32_t, platform::Rect> framesBeforeMaximize_ GUARDED_BY(mutex_);
};

}  // namespace deskhand::sim
