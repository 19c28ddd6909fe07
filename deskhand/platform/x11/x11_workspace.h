#pragma once

#include <functional>
#include <mutex>
#include <unordered_map>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/workspace.h"
#include "deskhand/platform/x11/desktop_entries.h"
#include "deskhand/platform/x11/x11_connection.h"
#include "deskhand/platform/x11/x11_windows.h"

namespace deskhand::x11 {

// The running applications of an X session: the processes that own top-level windows
// (_NET_WM_PID), plus those that another source names (the applications on the
// accessibility bus, which may have no window). An application's identity:
// - bundle identifier: the GTK application id (_GTK_APPLICATION_ID) of its windows, else the
//   id of its desktop entry;
// - localized name: the desktop entry's Name, else WM_CLASS's class, else the program name;
// - bundle path: the desktop entry file;
// - regular: it has a normal window or dialog that is not kept off the task bar;
// - hidden: it has windows and every one is minimised; active: it owns _NET_ACTIVE_WINDOW.
// The desktop entry is found by the GTK application id, else WM_CLASS, else the executable.
// Identities are cached per process (pid and start time). Thread-safe.
class X11Workspace final : public platform::Workspace {
 public:
  X11Workspace(X11Connection& x, DesktopEntries& entries);

  // Pids of further applications, asked at every snapshot; called on the requesting thread.
  void setExtraPidSource(std::function<std::vector<int32_t>()> source);
  // How an application is made frontmost (the window manager's activation request).
  void setActivator(std::function<bool(int32_t pid, uint32_t windowId)> activator);

  std::vector<platform::RunningApplication> runningApplications() override;
  std::optional<platform::RunningApplication> frontmostApplication() override;
  std::optional<platform::RunningApplication> applicationWithPid(int32_t pid) override;
  std::string executablePath(int32_t pid) override;
  bool unhideApplication(int32_t pid) override;
  bool activateApplication(int32_t pid, uint32_t windowId) override;
  // By desktop entry id or name: the entry's Exec command line, run detached (no shell).
  platform::LaunchedApplication launchApplication(const std::string& identifierOrName) override;
  // The window manager's requests (EWMH, ICCCM): _NET_MOVERESIZE_WINDOW for the frame (the
  // window list's bounds, so the manager's frame and a client-drawn shadow are allowed for),
  // WM_CHANGE_STATE to minimise, _NET_WM_STATE maximised, a map request and the maximised
  // state removed to restore, _NET_CLOSE_WINDOW to close.
  bool changeWindow(uint32_t windowId, platform::WindowChange change, const platform::Rect& frame) override;

  // The name a window list shows as the owner of a window of this process: the application's
  // localized name, else its bundle identifier, else "".
  std::string ownerName(int32_t pid, xcb_window_t window);

 private:
  struct Identity {
    uint64_t startTime = 0;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
    std::optional<std::string> bundlePath;
    bool fromWindow = false;  // read with one of the process's windows (its toolkit's own id)
  };
  Identity identity(int32_t pid, xcb_window_t window);
  std::vector<platform::RunningApplication> snapshot(std::optional<int32_t> onlyPid);

  X11Connection& x_;
  DesktopEntries& entries_;
  Mutex mutex_;
  std::function<std::vector<int32_t>()> extraPids_ GUARDED_BY(mutex_);
  std::function<bool(int32_t, uint32_t)> activator_ GUARDED_BY(mutex_);
  std::unordered_map<int32_t, Identity> identities_ GUARDED_BY(mutex_);
  std::unordered_map<xcb_window_t, std::pair<int32_t, std::string>> ownerNames_ GUARDED_BY(mutex_);
};

// The start time of a process (clock ticks since boot), 0 when it is not running.
uint64_t processStartTime(int32_t pid);
// The program name of a process (/proc/PID/comm); "" when unknown.
std::string processName(int32_t pid);
// readlink of /proc/PID/exe; "" when it cannot be read.
std::string processExecutable(int32_t pid);

}  // namespace deskhand::x11
