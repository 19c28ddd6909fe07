#pragma once

// A GNOME session on Wayland: every facility of the platform. Windows, the front and window
// changes come from the project's shell extension (gnome_shell.h); accessibility is the shared
// AT-SPI facility, placed on screen with the shell's window frames; input, pasteboards, input
// monitors and capture come from makeGnomeSessionFacilities.

#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "deskhand/platform/gnome/gnome_session_facilities.h"
#include "deskhand/platform/gnome/gnome_shell.h"
#include "deskhand/platform/gnome/gnome_system.h"
#include "deskhand/platform/gnome/gnome_windows.h"
#include "deskhand/platform/platform.h"

namespace deskhand::gnome {

class GnomePlatform {
 public:
  // Throws ShellError when the session bus or the shell extension cannot be reached.
  explicit GnomePlatform(asio::io_context& mainLoop);
  ~GnomePlatform();

  platform::Platform& platform() { return *platform_; }
  GnomeShell& shell() { return *shell_; }
  // Releases held input, confirmed (see Desktop::shutDown).
  void finish();
  // False once the session bus connection or the session facilities broke.
  bool healthy() const;

 private:
  std::unique_ptr<GnomeShell> shell_;
  std::shared_ptr<GnomeWindowSystem> windowSystem_;
  std::unique_ptr<platform::Accessibility> accessibility_;
  GnomeSessionFacilities session_;
  std::unique_ptr<GnomeSystem> system_;
  std::unique_ptr<GnomeWorkspace> workspace_;
  std::unique_ptr<GnomeWindowList> windowList_;
  std::unique_ptr<GnomeDisplays> displays_;
  GnomePrivateFunctions privateFunctions_;
  std::unique_ptr<platform::Platform> platform_;
};

}  // namespace deskhand::gnome
