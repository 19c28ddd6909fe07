#pragma once

// The project's GNOME Shell extension (deploy/gnome-shell-extension), reached over the session
// bus: bus name dev.deskhand.Shell, object /dev/deskhand/Shell, interface dev.deskhand.Shell1.
// It is the only source of window geometry, stacking and focus on a Wayland session.
//
// - Calls go over one connection, one at a time, each with a time-out: a shell that does not
//   answer makes the call fail, it never hangs the caller.
// - The extension's signals arrive on a second connection, read by a thread of this object's
//   own; listeners run on that thread, in the order the shell sent the signals, and must not
//   wait long. Removing a listener waits until it is not running.
// - A window is named by the shell's 64-bit id (Meta.Window.get_id(), the "window-id" of
//   Mutter's ScreenCast RecordWindow). The service's window numbers are 32-bit: a window's
//   number is the low half of its id (windowNumber), and ids are found back from numbers by
//   looking at the current windows.
// Thread-safe.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/geometry.h"

struct sd_bus;

namespace deskhand::gnome {

// The shell or its extension cannot be reached; what() says why.
struct ShellError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One window as the shell describes it.
struct ShellWindow {
  uint64_t id = 0;
  int32_t pid = 0;
  std::string title;
  std::string wmClass;      // the Wayland app id (X11: WM_CLASS)
  std::string appId;        // the shell's application, its desktop file id ("" when none)
  std::string appName;      // that application's name
  std::string desktopFile;  // the path of its desktop file
  std::string type;         // Meta.WindowType in lower case: "normal", "dialog", "modal_dialog", ...
  platform::Rect frame;     // the window as the user sees it, screen coordinates
  platform::Rect buffer;    // its whole surface, client-side shadows included
  bool minimized = false;
  bool onScreen = false;  // not minimised, on the active workspace
  bool maximized = false;
  bool fullscreen = false;
  bool above = false;
  bool focused = false;
  bool skipTaskbar = false;
  bool wayland = true;  // a Wayland client (false: an X11 client of Xwayland)
  uint64_t transientFor = 0;
  int32_t workspace = -1;  // -1: on every workspace
};

// The service's number of a shell window.
inline uint32_t windowNumber(uint64_t id) { return static_cast<uint32_t>(id & 0xffffffffu); }

// A signal of the extension.
struct ShellSignal {
  enum class Kind { opened, closed, titleChanged, geometryChanged, minimizedChanged, focusChanged, restacked };
  Kind kind = Kind::restacked;
  uint64_t id = 0;       // the window (focusChanged: 0 when no window has the focus)
  std::string title;     // titleChanged
  platform::Rect frame;  // geometryChanged
  bool minimized = false;
};

class GnomeShell {
 public:
  // Connects to $DBUS_SESSION_BUS_ADDRESS and checks that the extension answers. Throws
  // ShellError.
  explicit GnomeShell(std::chrono::milliseconds callTimeout = std::chrono::milliseconds(2000));
  ~GnomeShell();
  GnomeShell(const GnomeShell&) = delete;
  GnomeShell& operator=(const GnomeShell&) = delete;

  // The windows front to back (the shell's stacking order); nullopt when the shell did not
  // answer.
  std::optional<std::vector<ShellWindow>> windows();
  // The monitors in logical screen coordinates, in the shell's order; nullopt when the shell
  // did not answer.
  std::optional<std::vector<platform::Rect>> monitors();
  // The window with this number, from a fresh list.
  std::optional<ShellWindow> windowWithNumber(uint32_t number);

  enum class Outcome { done, noSuchWindow, failed };
  // Activates the window (its workspace too, unminimising it); focused: whether the shell
  // gave it the focus at once.
  Outcome activate(uint64_t id, bool* focused = nullptr);
  // Frame coordinates (the window as the user sees it).
  Outcome moveResize(uint64_t id, const platform::Rect& frame);
  Outcome minimize(uint64_t id);
  Outcome unminimize(uint64_t id);
  Outcome maximize(uint64_t id);
  Outcome unmaximize(uint64_t id);
  Outcome close(uint64_t id);

  // Starts an installed application through the shell (its desktop file id or its name).
  struct Launched {
    int32_t pid = 0;
    std::string id;     // the desktop file id without ".desktop"
    std::string name;
    std::string error;  // "not-installed", or why nothing was started; "" when pid is set
  };
  std::optional<Launched> launch(const std::string& idOrName);

  // The process of the shell (the owner of the extension's bus name); 0 when unknown.
  pid_t shellPid() const { return shellPid_; }
  // False once a connection to the session bus broke or the shell left it.
  bool healthy() const;

  using Listener = std::function<void(const ShellSignal&)>;
  uint64_t addListener(Listener listener);
  void removeListener(uint64_t token);

 private:
  Outcome callOnWindow(const char* method, uint64_t id, const std::function<int(void*)>& append, bool* reply);
  void readSignals();
  void dispatch(const ShellSignal& signal);

  std::chrono::microseconds timeout_;
  Mutex callMutex_;
  sd_bus* callBus_ GUARDED_BY(callMutex_) = nullptr;
  std::atomic<bool> callBroken_{false};
  pid_t shellPid_ = 0;

  sd_bus* signalBus_ = nullptr;  // used by the reader thread only (and the destructor after it)
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> signalsBroken_{false};
  std::atomic<bool> shellGone_{false};
  std::thread reader_;

  Mutex listenerMutex_;
  std::condition_variable listenerIdle_;
  std::map<uint64_t, Listener> listeners_ GUARDED_BY(listenerMutex_);
  uint64_t nextToken_ GUARDED_BY(listenerMutex_) = 1;
  int dispatching_ GUARDED_BY(listenerMutex_) = 0;
};

}  // namespace deskhand::gnome
