// The real X11 desktop: the X11 side, the input facilities and AT-SPI, assembled on $DISPLAY.

#include <exception>

#include "deskhand/app/desktop.h"
#include "deskhand/platform/atspi/atspi_accessibility.h"
#include "deskhand/platform/x11/input/x11_events.h"
#include "deskhand/platform/x11/input/x11_front_switch.h"
#include "deskhand/platform/x11/input/x11_input_monitors.h"
#include "deskhand/platform/x11/input/x11_pasteboards.h"
#include "deskhand/platform/x11/x11_display_watch.h"
#include "deskhand/platform/x11/x11_platform.h"
#include "deskhand/platform/x11/x11_window_system.h"

namespace deskhand {

namespace {

class X11Desktop : public Desktop {
 public:
  explicit X11Desktop(asio::io_context& mainLoop) {
    // The X11 side first: it says plainly when the display cannot be opened.
    auto connection = std::make_unique<x11::X11Connection>();
    connection.reset();
    switcher_ = x11::makeX11FrontSwitcher();
    x11::X11PlatformParts parts;
    parts.accessibility = atspi::makeAtspiAccessibility(mainLoop, {.windowSystem = x11::makeX11WindowSystem()});
    // The running applications include those only the accessibility bus knows. The facility
    // lives as long as the platform, whose workspace asks.
    parts.extraPids = [ax = parts.accessibility.get()] { return atspi::atspiApplicationPids(*ax); };
    // A window element's number is the X window its window rows are matched with.
    parts.windowNumber = [ax = parts.accessibility.get()](const platform::Element& element) {
      return atspi::atspiWindowNumber(*ax, element);
    };
    std::unique_ptr<x11::X11EventsFacility> events = x11::makeX11Events();
    events_ = events.get();
    parts.events = std::move(events);
    parts.pasteboards = x11::makeX11Pasteboards();
    parts.inputMonitors = x11::makeX11InputMonitors(mainLoop);
    parts.activate = [switcher = switcher_.get()](int32_t pid, uint32_t windowId) {
      return switcher->activate(pid, windowId) != x11::X11FrontSwitcher::Outcome::refused;
    };
    platform_ = std::make_unique<x11::X11Platform>("", std::move(parts));
  }
  platform::Platform& platform() override { return platform_->platform(); }

  // Held input is released, and the server has confirmed it, before the process ends.
  void shutDown() override { events_->finish(); }

  // The watch's own connection notices the server going at once; the connections that
  // requests use are checked twice a second.
  void watchForLoss(std::function<void(const std::string& why)> lost) override {
    std::vector<x11::DisplayWatch::Check> checks;
    checks.push_back({"the window side", [platform = platform_.get()] { return platform->connection().ok(); }});
    checks.push_back({"the input events", [events = events_] { return events->healthy(); }});
    watch_ = std::make_unique<x11::DisplayWatch>("", std::move(checks), std::move(lost));
  }

 private:
  std::unique_ptr<x11::X11FrontSwitcher> switcher_;
  std::unique_ptr<x11::X11Platform> platform_;
  x11::X11EventsFacility* events_ = nullptr;  // owned by platform_
  std::unique_ptr<x11::DisplayWatch> watch_;
};

}  // namespace

std::unique_ptr<Desktop> openX11Desktop(const DesktopOptions& options, asio::io_context& mainLoop) {
  if (options.worldFile || options.controlSocket) {
    throw DesktopError("deskhand: --world and --control belong to the simulated desktop (--desktop sim)");
  }
  try {
    return std::make_unique<X11Desktop>(mainLoop);
  } catch (const x11::DisplayError& e) {
    throw DesktopError(std::string("deskhand: ") + e.what());
  } catch (const std::exception& e) {
    throw DesktopError(std::string("deskhand: the X11 desktop cannot start: ") + e.what());
  }
}

}  // namespace deskhand
