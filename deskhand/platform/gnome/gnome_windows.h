#pragma once

// The window side of a GNOME session, all from the shell extension (gnome_shell.h): the
// window list, the workspace (running applications, the front, activation, window changes)
// and the window system the accessibility facility places window-relative positions with.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/gnome/gnome_shell.h"
#include "deskhand/platform/window_list.h"
#include "deskhand/platform/workspace.h"
#include "deskhand/platform/atspi/atspi_accessibility.h"

namespace deskhand::gnome {

// Window levels of the list, in the home platform's numbering.
enum WindowLayer : int64_t {
  kLayerDesktop = -2147483627,
  kLayerNormal = 0,
  kLayerFloating = 3,
  kLayerDock = 20,
  kLayerStatus = 25,
  kLayerPopUpMenu = 101,
  kLayerHelp = 200,
  kLayerDragging = 500,
};
int64_t layerOf(const ShellWindow& window);
// An ordinary window of an application (one the window list and the running applications
// count as its own): normal, dialog and utility windows, not menus, tooltips or the desktop.
bool isApplicationWindow(const ShellWindow& window);

class GnomeWorkspace;

class GnomeWindowList final : public platform::WindowList {
 public:
  GnomeWindowList(GnomeShell& shell, GnomeWorkspace& workspace) : shell_(shell), workspace_(workspace) {}
  std::optional<std::vector<platform::WindowRecord>> copyWindowInfo(uint32_t options, uint32_t relativeToWindow) override;

 private:
  GnomeShell& shell_;
  GnomeWorkspace& workspace_;
};

// The records of the window list for these windows (front to back) under the options.
std::vector<platform::WindowRecord> windowRecords(const std::vector<ShellWindow>& windows, uint32_t options,
                                                  uint32_t relativeToWindow,
                                                  const std::function<std::string(const ShellWindow&)>& ownerName);

class GnomeWorkspace final : public platform::Workspace {
 public:
  // extraPids: applications only the accessibility bus knows (may be empty).
  GnomeWorkspace(GnomeShell& shell, std::function<std::vector<int32_t>()> extraPids);

  std::vector<platform::RunningApplication> runningApplications() override;
  std::optional<platform::RunningApplication> frontmostApplication() override;
  std::optional<platform::RunningApplication> applicationWithPid(int32_t pid) override;
  std::string executablePath(int32_t pid) override;
  bool unhideApplication(int32_t pid) override;
  bool activateApplication(int32_t pid, uint32_t windowId) override;
  platform::LaunchedApplication launchApplication(const std::string& identifierOrName) override;
  bool changeWindow(uint32_t windowId, platform::WindowChange change, const platform::Rect& frame) override;

  // The name the window list gives a window's owner.
  std::string ownerName(const ShellWindow& window);

  void setExtraPids(std::function<std::vector<int32_t>()> extraPids);

 private:
  std::vector<platform::RunningApplication> snapshot(std::optional<int32_t> onlyPid);

  GnomeShell& shell_;
  Mutex mutex_;
  std::function<std::vector<int32_t>()> extraPids_ GUARDED_BY(mutex_);
  // The applications this service started, by pid: a window whose app id names no desktop file
  // still belongs to the application it was started as.
  struct Started {
    std::string id, name;
  };
  std::map<int32_t, Started> started_ GUARDED_BY(mutex_);
};

// The accessibility facility's window system: the shell's windows with their surfaces.
// "frame" is the whole surface (where GTK 3 counts its positions from, its shadows included),
// "shadowless" the window as the user sees it (where GTK 4 counts from), "bounds" that too.
class GnomeWindowSystem final : public atspi::WindowSystem {
 public:
  explicit GnomeWindowSystem(GnomeShell& shell) : shell_(shell) {}
  ~GnomeWindowSystem() override { unwatch(); }
  std::vector<TopLevel> topLevels() override;
  bool watch(std::function<void(const Change&)> onChange) override;
  void unwatch() override;

 private:
  GnomeShell& shell_;
  Mutex mutex_;
  uint64_t listener_ GUARDED_BY(mutex_) = 0;
};

// The top level of one shell window.
atspi::WindowSystem::TopLevel topLevelOf(const ShellWindow& window);

}  // namespace deskhand::gnome
