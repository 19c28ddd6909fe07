/*
 * Builds the X11 facilities on one shared connection and joins them with the handed-in ones into a
 * single Platform. Order matters both ways: the workspace must exist before the window list that
 * uses it, and teardown drops the Platform first and the private functions before the
 * accessibility facility they call.
 */
#include "deskhand/platform/x11/x11_platform.h"

namespace deskhand::x11 {

X11Platform::X11Platform(const std::string& displayName, X11PlatformParts parts)
    : connection_(std::make_unique<X11Connection>(displayName)), parts_(std::move(parts)) {
  // The display is already open here, so a display that cannot be opened raises DisplayError
  // before a missing part is noticed. Empty activate, extraPids and windowNumber are accepted.
  if (!parts_.accessibility || !parts_.events || !parts_.pasteboards || !parts_.inputMonitors) {
    throw std::invalid_argument("X11Platform: a facility is missing");
  }
  system_ = std::make_unique<X11System>(*connection_);
  workspace_ = std::make_unique<X11Workspace>(*connection_, entries_);
  if (parts_.activate) workspace_->setActivator(parts_.activate);
  if (parts_.extraPids) workspace_->setExtraPidSource(parts_.extraPids);
  windowList_ = std::make_unique<X11WindowList>(*connection_, *workspace_);
  capture_ = std::make_unique<X11Capture>(*connection_);
  displays_ = std::make_unique<X11Displays>(*connection_);
  privateFunctions_ = std::make_unique<X11PrivateFunctions>(std::move(parts_.windowNumber));
  platform_ = std::make_unique<platform::Platform>(platform::Platform{
      *system_,
      *windowList_,
      *privateFunctions_,
      *parts_.accessibility,
      *workspace_,
      *parts_.pasteboards,
      *displays_,
      *parts_.inputMonitors,
      *parts_.events,
      *capture_,
  });
}

// The capture threads stop before the connection closes; the parts go before the X11 side.
X11Platform::~X11Platform() {
  platform_.reset();
  capture_.reset();
  privateFunctions_.reset();  // it asks the accessibility facility
  parts_ = {};
}

}  // namespace deskhand::x11
