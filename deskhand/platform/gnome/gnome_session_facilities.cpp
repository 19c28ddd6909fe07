/*
 * Builds the input, clipboard and capture objects on one Mutter session, created first because the
 * others are made from it. The shell fills two gaps through callbacks that ask it anew on each
 * run: which process has the focus, and which windows can be captured. Moving the returned struct
 * leaves the objects in place, so the raw pointers in finish and healthy hold while their owners
 * live.
 */
#include "deskhand/platform/gnome/gnome_session_facilities.h"

#include <optional>
#include <vector>

#include "deskhand/platform/gnome/gnome_input.h"
#include "deskhand/platform/gnome/gnome_pasteboard.h"
#include "deskhand/platform/gnome/gnome_shell.h"

namespace deskhand::gnome {

namespace {

// An object rather than null, because GnomePlatform dereferences inputMonitors.
class RefusingInputMonitors final : public platform::InputMonitors {
 public:
  std::unique_ptr<platform::InputMonitor> addGlobalMonitor(uint64_t, platform::InputMonitorHandler) override {
    return nullptr;
  }
};

}  // namespace

GnomeSessionFacilities makeGnomeSessionFacilities(GnomeShell& shell, asio::io_context&) {
  GnomeSessionFacilities facilities;
  facilities.session = MutterSession::start();
  // Only the window in front takes input: its owner is the one process a post may go to.
  std::unique_ptr<GnomeEventsFacility> events = makeGnomeEvents(*facilities.session, [&shell]() -> std::optional<int32_t> {
    std::optional<std::vector<ShellWindow>> windows = shell.windows();
    if (!windows) return std::nullopt;
    for (const ShellWindow& w : *windows) {
      if (w.focused) return w.pid;
    }
    // No focused window gives the same answer as a failed list.
    return std::nullopt;
  });
  // Takes the raw pointer before the move below empties events.
  facilities.finish = [events = events.get()] { events->finish(); };
  facilities.events = std::move(events);
  facilities.pasteboards = makeGnomePasteboards(*facilities.session);
  facilities.inputMonitors = std::make_unique<RefusingInputMonitors>();
  facilities.pictures = makeGnomeWindowPictures(*facilities.session);
  facilities.capture = makeGnomeCapture(*facilities.pictures, [&shell] {
    std::vector<CapturableWindow> capturable;
    if (std::optional<std::vector<ShellWindow>> windows = shell.windows()) {
      for (const ShellWindow& w : *windows) capturable.push_back({windowNumber(w.id), w.id, w.frame, w.onScreen});
    }
    return capturable;
  });
  facilities.healthy = [session = facilities.session.get()] { return session->open(); };
  return facilities;
}

}  // namespace deskhand::gnome
