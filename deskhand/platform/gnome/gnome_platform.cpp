#include "deskhand/platform/gnome/gnome_platform.h"

#include <cctype>

#include "deskhand/platform/atspi/atspi_accessibility.h"

namespace deskhand::gnome {

GnomePlatform::GnomePlatform(asio::io_context& mainLoop) {
  shell_ = std::make_unique<GnomeShell>();
  windowSystem_ = std::make_shared<GnomeWindowSystem>(*shell_);
  atspi::AtspiOptions options;
  options.windowSystem = windowSystem_;
  // A Wayland client does not know where its window is: every toolkit reports positions from
  // its own surface, except the shell's, which draws the screen itself. An X11 client (through
  // Xwayland) reports as on X11: GTK 4 from its window, the others on the screen.
  options.windowRelative = [shell = shell_.get()](int32_t pid, const std::string& toolkit, const std::string& version) {
    std::string lower = toolkit;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool x11Client = false;
    if (std::optional<std::vector<ShellWindow>> windows = shell->windows()) {
      for (const ShellWindow& w : *windows) x11Client = x11Client || (w.pid == pid && !w.wayland);
    }
    if (x11Client) return lower == "gtk" && version.rfind("4.", 0) == 0;
    return lower != "clutter";
  };
  accessibility_ = atspi::makeAtspiAccessibility(mainLoop, std::move(options));
  session_ = makeGnomeSessionFacilities(*shell_, mainLoop);
  system_ = std::make_unique<GnomeSystem>();
  workspace_ = std::make_unique<GnomeWorkspace>(
      *shell_, [ax = accessibility_.get()] { return atspi::atspiApplicationPids(*ax); });
  windowList_ = std::make_unique<GnomeWindowList>(*shell_, *workspace_);
  displays_ = std::make_unique<GnomeDisplays>(*shell_);
  platform_ = std::make_unique<platform::Platform>(platform::Platform{
      *system_, *windowList_, privateFunctions_, *accessibility_, *workspace_, *session_.pasteboards, *displays_,
      *session_.inputMonitors, *session_.events, *session_.capture});
}

GnomePlatform::~GnomePlatform() {
  // The accessibility facility stops watching the window system before the shell goes.
  platform_.reset();
  workspace_->setExtraPids(nullptr);
  accessibility_.reset();
  windowSystem_->unwatch();
}

void GnomePlatform::finish() {
  if (session_.finish) session_.finish();
}

bool GnomePlatform::healthy() const { return shell_->healthy() && (!session_.healthy || session_.healthy()); }

}  // namespace deskhand::gnome
