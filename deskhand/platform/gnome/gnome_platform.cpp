#include "deskhand/platform/gnome/gnome_platform.h"

#include <cctype>

#include "deskhand/platform/x11/atspi/atspi_accessibility.h"

namespace deskhand::gnome {

GnomePlatform::GnomePlatform(asio::io_context& mainLoop) {
  shell_ = std::make_unique<GnomeShell>();
  windowSystem_ = std::make_shared<GnomeWindowSystem>(*shell_);
  atspi::AtspiOptions options;
  options.windowSystem = windowSystem_;
  // A Wayland client does not know where its window is: every toolkit reports positions from
  // its own surface, except the shell's, which draws the screen itself.
  options.windowRelative = [](const std::string& toolkit, const std::string&) {
    std::string lower = toolkit;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower != "clutter" && lower != "st";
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
