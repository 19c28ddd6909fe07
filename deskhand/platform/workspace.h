#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
};

}  // namespace deskhand::platform
