#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "deskhand/platform/event_record.h"
#include "deskhand/platform/events.h"
#include "deskhand/platform/sim/sim_desktop.h"

namespace deskhand::sim {

// Synthetic input on the simulated desktop: its events are their records
// (platform/event_record.h). Every post is a "post" entry of the log, in
// posting order, then fires the "posted" triggers. Mouse events posted to the HID tap move the
// world's pointer; events posted to a process never do. The world's "failEventCreation" makes
// creation of a kind fail ("pointerProbe": the source-less event).
class SimEvents final : public platform::Events {
 public:
  explicit SimEvents(SimDesktop& desktop) : desktop_(desktop) {}

  std::unique_ptr<platform::Event> createKeyboardEvent(uint16_t keyCode, bool keyDown) override;
  std::unique_ptr<platform::Event> createMouseEvent(uint32_t type, Point point, uint32_t button) override;
  std::unique_ptr<platform::Event> createScrollWheelEvent(platform::ScrollUnit units, uint32_t wheelCount,
                                                          int32_t wheel1, int32_t wheel2, int32_t wheel3) override;
  std::unique_ptr<platform::Event> createEvent() override;

  Point location(const platform::Event& event) override;
  void setLocation(platform::Event& event, Point point) override;
  void setFlags(platform::Event& event, uint64_t flags) override;
  void setIntegerValueField(platform::Event& event, uint32_t field, int64_t value) override;
  void keyboardSetUnicodeString(platform::Event& event, const std::u16string& text) override;
  void setWindowLocation(const platform::PrivateSymbol& fn, platform::Event& event, Point point) override;

  void postToPid(int32_t pid, const platform::Event& event) override;
  void postToHidTap(const platform::Event& event) override;

 private:
  bool creationFails(const char* kind);
  // The pointer position, or (0, 0) when it cannot be read (new events start there).
  Point currentPointer();
  void post(const boost::json::value& to, const platform::RecordedEvent& event);

  SimDesktop& desktop_;
};

}  // namespace deskhand::sim
