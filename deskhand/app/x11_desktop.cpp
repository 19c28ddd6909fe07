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

// The X11 input events, telling the accessibility facility where input went: an application
// that is typed into or clicked is read afresh (its tree cache goes, see atspiInputPosted).
class InputTellingEvents : public x11::X11EventsFacility {
 public:
  InputTellingEvents(std::unique_ptr<x11::X11EventsFacility> inner, platform::Accessibility& ax)
      : inner_(std::move(inner)), ax_(ax) {}

  std::unique_ptr<platform::Event> createKeyboardEvent(uint16_t keyCode, bool keyDown) override {
    return inner_->createKeyboardEvent(keyCode, keyDown);
  }
  std::unique_ptr<platform::Event> createMouseEvent(uint32_t type, platform::Point point, uint32_t button) override {
    return inner_->createMouseEvent(type, point, button);
  }
  std::unique_ptr<platform::Event> createScrollWheelEvent(platform::ScrollUnit units, uint32_t wheelCount, int32_t wheel1,
                                                          int32_t wheel2, int32_t wheel3) override {
    return inner_->createScrollWheelEvent(units, wheelCount, wheel1, wheel2, wheel3);
  }
  std::unique_ptr<platform::Event> createEvent() override { return inner_->createEvent(); }
  platform::Point location(const platform::Event& event) override { return inner_->location(event); }
  void setLocation(platform::Event& event, platform::Point point) override { inner_->setLocation(event, point); }
  void setFlags(platform::Event& event, uint64_t flags) override { inner_->setFlags(event, flags); }
  void setIntegerValueField(platform::Event& event, uint32_t field, int64_t value) override {
    inner_->setIntegerValueField(event, field, value);
  }
  void keyboardSetUnicodeString(platform::Event& event, const std::u16string& text) override {
    inner_->keyboardSetUnicodeString(event, text);
  }
  void setWindowLocation(const platform::PrivateSymbol& fn, platform::Event& event, platform::Point point) override {
    inner_->setWindowLocation(fn, event, point);
  }
  void postToPid(int32_t pid, const platform::Event& event) override {
    atspi::atspiInputPosted(ax_, pid);
    inner_->postToPid(pid, event);
  }
  void postToHidTap(const platform::Event& event) override {
    atspi::atspiInputPosted(ax_, std::nullopt);
    inner_->postToHidTap(event);
  }
  void finish() override { inner_->finish(); }
  bool healthy() const override { return inner_->healthy(); }

 private:
  std::unique_ptr<x11::X11EventsFacility> inner_;
  platform::Accessibility& ax_;
};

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
    // The facility lives as long as the platform, which owns the events too.
    std::unique_ptr<x11::X11EventsFacility> events =
        std::make_unique<InputTellingEvents>(x11::makeX11Events(), *parts.accessibility);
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
