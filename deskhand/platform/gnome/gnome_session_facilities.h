#pragma once

// The facilities of a GNOME session that go through Mutter's remote-desktop and screen-cast
// sessions and the Wayland clipboard: input events, pasteboards, input monitors and capture.
// makeGnomeSessionFacilities is the one seam the platform builds them through; until they
// exist it gives facilities that refuse plainly (no event can be created, reading or clearing a
// pasteboard throws std::runtime_error and writing fails, no monitor is installed, every
// capture fails), never ones that pretend.

#include <functional>
#include <memory>

#include <asio/io_context.hpp>

#include "deskhand/platform/capture.h"
#include "deskhand/platform/events.h"
#include "deskhand/platform/input_monitor.h"
#include "deskhand/platform/pasteboard.h"

namespace deskhand::gnome {

class GnomeShell;

struct GnomeSessionFacilities {
  std::unique_ptr<platform::Events> events;
  std::unique_ptr<platform::Pasteboards> pasteboards;
  std::unique_ptr<platform::InputMonitors> inputMonitors;
  std::unique_ptr<platform::Capture> capture;
  // Releases what the events hold down, confirmed, before the process ends; may be empty.
  std::function<void()> finish;
  // False once the facilities lost their session for good; may be empty.
  std::function<bool()> healthy;
};

// shell and mainLoop outlive the facilities.
GnomeSessionFacilities makeGnomeSessionFacilities(GnomeShell& shell, asio::io_context& mainLoop);

// The error domain of the capture that refuses.
inline constexpr const char* kGnomeCaptureErrorDomain = "GnomeWindowCapture";

}  // namespace deskhand::gnome
