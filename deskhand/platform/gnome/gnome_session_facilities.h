#pragma once

// The facilities of a GNOME session that go through Mutter's remote-desktop and screen-cast
// sessions: input events, the clipboard and window capture, all on one Mutter session kept for
// the service's life. Input monitors are refused plainly (no monitor is installed): Wayland
// gives no client another client's input.

#include <functional>
#include <memory>

#include <asio/io_context.hpp>

#include "deskhand/platform/capture.h"
#include "deskhand/platform/events.h"
#include "deskhand/platform/gnome/gnome_capture.h"
#include "deskhand/platform/gnome/mutter_session.h"
#include "deskhand/platform/input_monitor.h"
#include "deskhand/platform/pasteboard.h"

namespace deskhand::gnome {

class GnomeShell;

// Members go in reverse order: capture, pictures, pasteboards, events, then the session.
struct GnomeSessionFacilities {
  std::unique_ptr<MutterSession> session;
  std::unique_ptr<platform::Events> events;
  std::unique_ptr<platform::Pasteboards> pasteboards;
  std::unique_ptr<platform::InputMonitors> inputMonitors;
  std::unique_ptr<WindowPictures> pictures;
  std::unique_ptr<platform::Capture> capture;
  // Releases what the events hold down, confirmed, before the process ends; may be empty.
  std::function<void()> finish;
  // False once the facilities lost their session for good; may be empty.
  std::function<bool()> healthy;
};

// shell and mainLoop outlive the facilities. Throws MutterError when the compositor refuses
// the session, its clipboard, or PipeWire cannot be reached.
GnomeSessionFacilities makeGnomeSessionFacilities(GnomeShell& shell, asio::io_context& mainLoop);

}  // namespace deskhand::gnome
