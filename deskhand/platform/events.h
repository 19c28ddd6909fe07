#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "deskhand/platform/geometry.h"
#include "deskhand/platform/private_functions.h"

namespace deskhand::platform {

// Event types, in the platform's numbering.
enum EventType : uint32_t {
  kEventNull = 0,
  kEventLeftMouseDown = 1,
  kEventLeftMouseUp = 2,
  kEventRightMouseDown = 3,
  kEventRightMouseUp = 4,
  kEventMouseMoved = 5,
  kEventLeftMouseDragged = 6,
  kEventRightMouseDragged = 7,
  kEventKeyDown = 10,
  kEventKeyUp = 11,
  kEventFlagsChanged = 12,
  kEventScrollWheel = 22,
  kEventOtherMouseDown = 25,
  kEventOtherMouseUp = 26,
  kEventOtherMouseDragged = 27,
};

enum MouseButton : uint32_t {
  kMouseButtonLeft = 0,
  kMouseButtonRight = 1,
  kMouseButtonCenter = 2,
};

enum ScrollUnit : uint32_t {
  kScrollUnitPixel = 0,
  kScrollUnitLine = 1,
};

// Integer fields of an event.
enum EventField : uint32_t {
  kEventFieldMouseClickState = 1,
  kEventFieldWindowNumber = 51,  // undocumented: the window an event is addressed to
};

// True for the mouse types (buttons, moves, drags).
constexpr bool isMouseEventType(uint32_t type) {
  return (type >= kEventLeftMouseDown && type <= kEventRightMouseDragged) ||
         (type >= kEventOtherMouseDown && type <= kEventOtherMouseDragged);
}

// What a mouse event type does to the buttons: presses one, releases one, or only moves.
enum class MouseAction { move, press, release };

constexpr MouseAction mouseActionOf(uint32_t type) {
  switch (type) {
    case kEventLeftMouseDown:
    case kEventRightMouseDown:
    case kEventOtherMouseDown:
      return MouseAction::press;
    case kEventLeftMouseUp:
    case kEventRightMouseUp:
    case kEventOtherMouseUp:
      return MouseAction::release;
    default:
      return MouseAction::move;
  }
}

// An event being built. Owned by whoever created it (a unique_ptr), released when done; used
// by one thread at a time.
class Event {
 public:
  virtual ~Event() = default;
};

// Synthetic input: creating events without an event source, filling in their fields and
// posting them, either to one process or into the system-wide stream at the HID event tap.
// Thread-safe: any thread may create and post events at any time; each Event belongs to the
// thread that holds it. Creation returns nullptr when the system cannot make the event.
class Events {
 public:
  virtual ~Events() = default;

  // A key press or release of a virtual key code.
  virtual std::unique_ptr<Event> createKeyboardEvent(uint16_t keyCode, bool keyDown) = 0;
  // A mouse event of one of the mouse types at a point, for a button.
  virtual std::unique_ptr<Event> createMouseEvent(uint32_t type, Point point, uint32_t button) = 0;
  // A scroll-wheel event: wheelCount wheels (1 to 3) with their deltas in the given units.
  virtual std::unique_ptr<Event> createScrollWheelEvent(ScrollUnit units, uint32_t wheelCount, int32_t wheel1,
                                                        int32_t wheel2, int32_t wheel3) = 0;
  // An empty event with no source; its location is the pointer's current position.
  virtual std::unique_ptr<Event> createEvent() = 0;

  virtual Point location(const Event& event) = 0;
  virtual void setLocation(Event& event, Point point) = 0;
  virtual void setFlags(Event& event, uint64_t flags) = 0;
  virtual void setIntegerValueField(Event& event, uint32_t field, int64_t value) = 0;
  // Attaches typed text (UTF-16 code units) to a keyboard event.
  virtual void keyboardSetUnicodeString(Event& event, const std::u16string& text) = 0;
  // The private CGEventSetWindowLocation: the event's location relative to the window it is
  // addressed to.
  virtual void setWindowLocation(const PrivateSymbol& fn, Event& event, Point point) = 0;

  // Delivers the event to one process only; never moves the pointer.
  virtual void postToPid(int32_t pid, const Event& event) = 0;
  // Delivers the event into the system-wide input stream, as if it came from the hardware:
  // mouse events move the pointer.
  virtual void postToHidTap(const Event& event) = 0;
};

// The pointer's current position, read from a source-less event; nullopt when that event
// cannot be created.
std::optional<Point> pointerLocation(Events& events);

}  // namespace deskhand::platform
