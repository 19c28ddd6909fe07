#pragma once

// The backend choice: the one place that knows which desktop the service runs on. Nothing
// below main() branches on it; it only gets the chosen backend's Platform.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio/io_context.hpp>

#include "deskhand/platform/platform.h"

namespace deskhand {

// The command line's choice of desktop and the options of each backend.
struct DesktopOptions {
  // --desktop: "sim" (the simulated desktop), "x11" ($DISPLAY) or "gnome" (the GNOME session of
  // $DBUS_SESSION_BUS_ADDRESS, on Wayland)
  std::string desktop = "sim";
  // The simulated desktop's: --world FILE (the built-in demo world without), --control
  // SOCKET, --log FILE.
  std::optional<std::string> worldFile;
  std::optional<std::string> controlSocket;
  std::optional<std::string> logFile;
};

// An open desktop backend: the Platform it provides, alive until the process exits.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual platform::Platform& platform() = 0;
  // Called once input has ended, just before the process exits (also after a termination
  // signal, and when the desktop is lost). Returns once what the backend posted is in effect:
  // on X11, every key and button it holds down is released and the server has confirmed it.
  virtual void shutDown() {}
  // Watches for the desktop going away for good while the service runs (the X server died,
  // a connection to it broke): lost then runs once, on a thread of the backend's, with a
  // sentence saying what broke. The simulated desktop never goes away.
  virtual void watchForLoss(std::function<void(const std::string& why)> lost) {}
  // Returns once every entry of the --log trace made so far is in its file (nothing without
  // --log). Called before each line reaches the host, and at every ending.
  virtual void flushLog() {}
};

// A backend that cannot start (an unknown name, an unreadable world file, a socket that cannot
// be opened); what() is the line written to standard error.
struct DesktopError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The service's redaction rules as the traces below the features apply them (the --log file,
// the simulated desktop's log): an element is protected when the field rule or the word rule
// (deskhand/accessibility/redaction.h) protects it with any of its labels (title, description,
// help), so that nothing either the tree or a recording would hide reaches a log.
bool protectedInTraces(const platform::RedactionFacts& facts);

// Opens the chosen backend on the main loop, wrapped in the --log trace when a log file is
// given. Throws DesktopError.
std::unique_ptr<Desktop> openDesktop(const DesktopOptions& options, asio::io_context& mainLoop);

// The real X11 desktop of $DISPLAY (deskhand/app/x11_desktop.cpp). --world and --control
// belong to the simulated desktop: with x11 they are a usage error; a display that cannot be
// opened is one line. Throws DesktopError.
std::unique_ptr<Desktop> openX11Desktop(const DesktopOptions& options, asio::io_context& mainLoop);

// A GNOME session on Wayland (deskhand/app/gnome_desktop.cpp): the session bus of
// $DBUS_SESSION_BUS_ADDRESS with the project's shell extension running. Throws DesktopError.
std::unique_ptr<Desktop> openGnomeDesktop(const DesktopOptions& options, asio::io_context& mainLoop);

}  // namespace deskhand
