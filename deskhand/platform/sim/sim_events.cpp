/*
 * Creates, edits and posts synthetic input events that are plain records in memory. The create
 * calls return null when the world names their kind as failing or an argument is out of range, and
 * the setters write straight into the record. Both ways of posting end in post(), which logs the
 * event first and then fires the "posted" triggers. The world is read or changed through short
 * withWorld calls, each finished before the next step begins.
 */
#include "deskhand/platform/sim/sim_events.h"

#include "deskhand/base/utf8.h"
#include "deskhand/platform/sim/sim_accessibility.h"
#include "deskhand/platform/trace_redaction.h"

namespace deskhand::sim {

namespace json = boost::json;

namespace {

using platform::EventRecord;
using platform::RecordedEvent;

RecordedEvent& simEvent(platform::Event& event) { return platform::recordedEvent(event); }
const RecordedEvent& simEvent(const platform::Event& event) { return platform::recordedEvent(event); }

}  // namespace

bool SimEvents::creationFails(const char* kind) {
  return desktop_.withWorld([&](World& world) { return world.failEventCreation.count(kind) != 0; });
}

Point SimEvents::currentPointer() {
  return desktop_.withWorld([](World& world) { return world.pointer.value_or(Point{0, 0}); });
}

std::unique_ptr<platform::Event> SimEvents::createKeyboardEvent(uint16_t keyCode, bool keyDown) {
  if (creationFails("keyboard")) return nullptr;
  auto event = std::make_unique<RecordedEvent>(EventRecord::keyboard(keyCode, keyDown));
  event->location = currentPointer();
  return event;
}

std::unique_ptr<platform::Event> SimEvents::createMouseEvent(uint32_t type, Point point, uint32_t button) {
  // The type is tested first, so a type that is not a mouse event gives null whatever the world
  // says.
  if (!platform::isMouseEventType(type) || creationFails("mouse")) return nullptr;
  return std::make_unique<RecordedEvent>(EventRecord::mouse(type, point, button));
}

std::unique_ptr<platform::Event> SimEvents::createScrollWheelEvent(platform::ScrollUnit units, uint32_t wheelCount,
                                                                   int32_t wheel1, int32_t wheel2, int32_t wheel3) {
  // One to three wheels are accepted; 0 or 4 gives null.
  if (wheelCount < 1 || wheelCount > 3 || creationFails("scroll")) return nullptr;
  auto event = std::make_unique<RecordedEvent>(EventRecord::scroll(units, wheelCount, wheel1, wheel2, wheel3));
  // The caller passes no point, so the event starts at the pointer and keeps that place until
  // setLocation changes it.
  event->location = currentPointer();
  return event;
}

std::unique_ptr<platform::Event> SimEvents::createEvent() {
  std::optional<Point> pointer;
  // The pointer and the failure setting are read in one call, so they belong to the same moment.
  // Unlike currentPointer(), an unset pointer fails here instead of becoming (0, 0), which lets a
  // caller tell "unknown" from the origin.
  bool fails = desktop_.withWorld([&](World& world) {
    pointer = world.pointer;
    return world.failEventCreation.count("pointerProbe") != 0 || !world.pointer;
  });
  if (fails) return nullptr;
  auto event = std::make_unique<RecordedEvent>();
  event->location = *pointer;
  return event;
}

Point SimEvents::location(const platform::Event& event) { return simEvent(event).location; }

void SimEvents::setLocation(platform::Event& event, Point point) { simEvent(event).location = point; }

void SimEvents::setFlags(platform::Event& event, uint64_t flags) { simEvent(event).flags = flags; }

void SimEvents::setIntegerValueField(platform::Event& event, uint32_t field, int64_t value) {
  simEvent(event).fields[field] = value;
}

void SimEvents::keyboardSetUnicodeString(platform::Event& event, const std::u16string& text) {
  simEvent(event).setUnicode(text);
}

// Kept apart from location, so setting one leaves the other alone. The symbol argument is not
// used.
void SimEvents::setWindowLocation(const platform::PrivateSymbol&, platform::Event& event, Point point) {
  simEvent(event).windowLocation = point;
}

void SimEvents::post(const json::value& to, const RecordedEvent& event) {
  // The entry is built, and the focus looked up, only when a log is kept.
  if (desktop_.logKept()) {
    json::object entry = platform::postLogEntry(to, event);
    // A key posted while the focus (of the process it goes to, or the system-wide focus) is in
    // a protected element is logged without what it types.
    if (event.kind == EventRecord::Kind::keyboard) {
      // A numeric target such as 101 is used as the pid; the string "hid" becomes 0, which selects
      // the system-wide focus.
      const int32_t pid = to.is_int64() ? static_cast<int32_t>(to.get_int64()) : 0;
      platform::RedactionFacts facts = desktop_.withWorld([&](World& world) { return simFocusedRedactionFacts(world, pid); });
      // Must come before the entry is moved into the log, or the typed text would be recorded.
      if (platform::tracedAsProtected(facts, desktop_.protectedRule())) platform::redactKeyPostEntry(entry);
    }
    desktop_.log(std::move(entry));
  }
  // Fired after logging, so the post's entry comes ahead of anything a trigger logs.
  if (desktop_.hasTriggers()) {
    desktop_.fireTriggers("posted", json::object{{"pid", to}, {"type", event.type}});
  }
}

void SimEvents::postToPid(int32_t pid, const platform::Event& event) { post(json::value(pid), simEvent(event)); }

void SimEvents::postToHidTap(const platform::Event& event) {
  const RecordedEvent& e = simEvent(event);
  if (e.kind == EventRecord::Kind::mouse) {
    // The pointer moves before post() runs, so a trigger sees the new position and can still
    // override it. The event's current location is used, including any setLocation made since
    // creation.
    desktop_.withWorld([&](World& world) { world.pointer = e.location; });
  }
  post(json::value("hid"), e);
}

}  // namespace deskhand::sim
