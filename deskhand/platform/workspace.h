#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deskhand/platform/geometry.h"

namespace deskhand::platform {

// One running application (or bare process) as the workspace lists it.
struct RunningApplication {
  int32_t pid = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
  std::optional<std::string> bundlePath;
  bool regular = true;  // activation policy "regular": an ordinary app with a Dock icon
  bool hidden = false;
  bool terminated = false;
  bool active = false;
};

// An installed application started by launchApplication.
struct LaunchedApplication {
  int32_t pid = 0;               // the process started (0: none, see error)
  std::string bundleIdentifier;  // the application's identifier, as running applications carry it
  std::string name;              // its name as a person reads it
  // Why nothing was started: "not-installed" (no installed application has that identifier or
  // name) or a sentence saying why the program could not be run.
  std::string error;
};

// What changeWindow asks of the window manager.
enum class WindowChange {
  setFrame,  // move and size it to the frame (points, the window list's bounds)
  minimize,
  maximize,
  restore,   // back from minimised or maximised
  close,     // as its close button does: the application may ask first, or refuse
};

// The workspace: running applications and the frontmost one. Thread-safe; every call takes
// a fresh snapshot.
class Workspace {
 public:
  virtual ~Workspace() = default;

  virtual std::vector<RunningApplication> runningApplications() = 0;
  virtual std::optional<RunningApplication> frontmostApplication() = 0;
  virtual std::optional<RunningApplication> applicationWithPid(int32_t pid) = 0;
  // The absolute path of a process's executable; "" when it cannot be read.
  virtual std::string executablePath(int32_t pid) = 0;
  // Asks a running application to unhide (without activating it); false when there is no
  // such application. The outcome is not awaited.
  virtual bool unhideApplication(int32_t pid) = 0;
  // Asks the window manager to make the application frontmost, naming one of its windows
  // (0: its own choice), where the desktop switches the front that way rather than through
  // the window server's private front-process call. True when the request was made; whether
  // it took effect shows in frontmostApplication. A desktop without such a request: false.
  virtual bool activateApplication(int32_t pid, uint32_t windowId) = 0;
  // Starts the installed application with this identifier or name (names compare without
  // regard to case), detached from the service: its input and output are not the service's,
  // and it outlives it. Whether a window follows is for the caller to watch.
  virtual LaunchedApplication launchApplication(const std::string& identifierOrName) = 0;
  // Asks the window manager to change one window (frame: for setFrame only). True when the
  // request was made (the window exists and the desktop takes such requests); whether it took
  // effect shows in the window list.
  virtual bool changeWindow(uint32_t windowId, WindowChange change, const Rect& frame) = 0;
};

}  // namespace deskhand::platform
