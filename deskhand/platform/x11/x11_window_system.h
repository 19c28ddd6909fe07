#pragma once

// The window system that the accessibility facility needs, read from the X11 display.

#include <memory>

#include "deskhand/platform/atspi/atspi_accessibility.h"

namespace deskhand::x11 {

// The X11 window system of $DISPLAY; null when no display can be opened.
std::shared_ptr<atspi::WindowSystem> makeX11WindowSystem();

}  // namespace deskhand::x11
