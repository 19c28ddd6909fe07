#pragma once

// What was put into a synthetic event, kept as set: the backends' events are records, and the
// "post" entry that logs a posted event (the --log trace, the simulated desktop's own log) is
// written from one.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "deskhand/platform/events.h"
#include "deskhand/platform/geometry.h"

namespace deskhand::platform {

struct EventRecord {
  enum class Kind { keyboard, mouse, scroll, plain };

  Kind kind = Kind::plain;
  uint32_t type = kEventNull;
  Point location;
  uint32_t button = 0;
  uint64_t flags = 0;
  uint16_t keyCode = 0;
  bool keyDown = false;
  ScrollUnit units = kScrollUnitLine;
  int32_t wheels[3] = {0, 0, 0};        // the wheels not given are 0
  std::optional<std::u16string> unicode;  // typed text, on keyboard events only
  std::map<uint32_t, int64_t> fields;     // integer fields set on the event
  std::optional<Point> windowLocation;

  // What the creation functions of Events put in (the location is the caller's to set).
  static EventRecord keyboard(uint16_t keyCode, bool keyDown);
  static EventRecord mouse(uint32_t type, Point point, uint32_t button);
  static EventRecord scroll(ScrollUnit units, uint32_t wheelCount, int32_t wheel1, int32_t wheel2, int32_t wheel3);

  // The field's value, when it was set.
  std::optional<int64_t> field(uint32_t number) const;
  // What Events::keyboardSetUnicodeString does to it: text is kept on keyboard events only.
  void setUnicode(const std::u16string& text);
};

// A synthetic event that is its record: what a backend hands out when it keeps nothing else.
class RecordedEvent final : public Event, public EventRecord {
 public:
  RecordedEvent() = default;
  explicit RecordedEvent(EventRecord record) : EventRecord(std::move(record)) {}
};

inline RecordedEvent& recordedEvent(Event& event) { return static_cast<RecordedEvent&>(event); }
inline const RecordedEvent& recordedEvent(const Event& event) { return static_cast<const RecordedEvent&>(event); }

// The "post" log entry of an event posted to `to` (a pid, or "hid"): its type and only the
// members that apply to its kind, its flags, and what was set on it.
boost::json::object postLogEntry(const boost::json::value& to, const EventRecord& event);

}  // namespace deskhand::platform
