/*
 * Builds keyboard, mouse and scroll event records and renders a record as the JSON log entry for
 * posting it. Each factory sets the kind, and that kind later decides which keys postLogEntry
 * writes and whether setUnicode has an effect. Flags are written for every kind, while text,
 * window number and window location appear only when set.
 */
#include "deskhand/platform/event_record.h"

#include "deskhand/base/utf8.h"

namespace deskhand::platform {

namespace json = boost::json;

EventRecord EventRecord::keyboard(uint16_t keyCode, bool keyDown) {
  EventRecord r;
  r.kind = Kind::keyboard;
  r.type = keyDown ? kEventKeyDown : kEventKeyUp;
  r.keyCode = keyCode;
  r.keyDown = keyDown;
  return r;
}

EventRecord EventRecord::mouse(uint32_t type, Point point, uint32_t button) {
  EventRecord r;
  r.kind = Kind::mouse;
  r.type = type;
  r.location = point;
  r.button = button;
  return r;
}

EventRecord EventRecord::scroll(ScrollUnit units, uint32_t wheelCount, int32_t wheel1, int32_t wheel2, int32_t wheel3) {
  EventRecord r;
  r.kind = Kind::scroll;
  r.type = kEventScrollWheel;
  r.units = units;
  r.wheels[0] = wheel1;
  // Wheels beyond wheelCount are zeroed whatever was passed: a count of 2 with deltas 3, 4, 5
  // stores 3, 4, 0. The first wheel is kept without checking the count.
  r.wheels[1] = wheelCount >= 2 ? wheel2 : 0;
  r.wheels[2] = wheelCount >= 3 ? wheel3 : 0;
  return r;
}

std::optional<int64_t> EventRecord::field(uint32_t number) const {
  auto it = fields.find(number);
  // An absent field gives nullopt, so callers can tell it from one stored as 0.
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

void EventRecord::setUnicode(const std::u16string& text) {
  // Other kinds ignore the text silently. An empty text still counts as set, so the log entry gets
  // its unicode key.
  if (kind == Kind::keyboard) unicode = text;
}

json::object postLogEntry(const json::value& to, const EventRecord& event) {
  json::object entry{{"kind", "post"}, {"to", to}, {"type", event.type}};
  switch (event.kind) {
    case EventRecord::Kind::keyboard:
      entry["keyCode"] = event.keyCode;
      entry["keyDown"] = event.keyDown;
      break;
    case EventRecord::Kind::mouse:
      entry["x"] = event.location.x;
      entry["y"] = event.location.y;
      entry["button"] = event.button;
      if (auto clickState = event.field(kEventFieldMouseClickState)) entry["clickState"] = *clickState;
      break;
    case EventRecord::Kind::scroll:
      entry["x"] = event.location.x;
      entry["y"] = event.location.y;
      // Any unit other than pixel is logged as line.
      entry["units"] = event.units == kScrollUnitPixel ? "pixel" : "line";
      entry["wheel1"] = event.wheels[0];
      entry["wheel2"] = event.wheels[1];
      entry["wheel3"] = event.wheels[2];
      break;
    case EventRecord::Kind::plain:
      entry["x"] = event.location.x;
      entry["y"] = event.location.y;
      break;
  }
  entry["flags"] = event.flags;
  if (event.unicode) entry["unicode"] = utf8FromUtf16(*event.unicode);
  if (auto window = event.field(kEventFieldWindowNumber)) entry["windowNumber"] = *window;
  if (event.windowLocation) {
    entry["windowLocation"] = json::object{{"x", event.windowLocation->x}, {"y", event.windowLocation->y}};
  }
  return entry;
}

}  // namespace deskhand::platform
