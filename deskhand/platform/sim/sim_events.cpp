#include "deskhand/platform/sim/sim_events.h"

#include "deskhand/base/utf8.h"
#include "deskhand/platform/sim/sim_accessibility.h"
#include "deskhand/platform/trace_redaction.h"

namespace deskhand::sim {

namespace json = boost::json;

namespace {

SimEvent& simEvent(platform::Event& event) { return static_cast<SimEvent&>(event); }
const SimEvent& simEvent(const platform::Event& event) { return static_cast<const SimEvent&>(event); }

}  // namespace

json::object postEntry(const json::value& to, const SimEvent& event) {
  json::object entry{{"kind", "post"}, {"to", to}, {"type", event.type}};
  auto field = [&](uint32_t number) -> std::optional<int64_t> {
    auto it = event.fields.find(number);
    if (it == event.fields.end()) return std::nullopt;
    return it->second;
  };
  switch (event.kind) {
    case SimEvent::Kind::keyboard:
      entry["keyCode"] = event.keyCode;
      entry["keyDown"] = event.keyDown;
      break;
    case SimEvent::Kind::mouse:
      entry["x"] = event.location.x;
      entry["y"] = event.location.y;
      entry["button"] = event.button;
      if (auto clickState = field(platform::kEventFieldMouseClickState)) entry["clickState"] = *clickState;
      break;
    case SimEvent::Kind::scroll:
      entry["x"] = event.location.x;
      entry["y"] = event.location.y;
      entry["units"] = event.units == platform::kScrollUnitPixel ? "pixel" : "line";
      entry["wheel1"] = event.wheels[0];
      entry["wheel2"] = event.wheels[1];
      entry["wheel3"] = event.wheels[2];
      break;
    case SimEvent::Kind::plain:
      entry["x"] = event.location.x;
      entry["y"] = event.location.y;
      break;
  }
  entry["flags"] = event.flags;
  if (event.unicode) entry["unicode"] = utf8FromUtf16(*event.unicode);
  if (auto window = field(platform::kEventFieldWindowNumber)) entry["windowNumber"] = *window;
  if (event.windowLocation) {
    entry["windowLocation"] = json::object{{"x", event.windowLocation->x}, {"y", event.windowLocation->y}};
  }
  return entry;
}

bool SimEvents::creationFails(const char* kind) {
  return desktop_.withWorld([&](World& world) { return world.failEventCreation.count(kind) != 0; });
}

Point SimEvents::currentPointer() {
  return desktop_.withWorld([](World& world) { return world.pointer.value_or(Point{0, 0}); });
}

std::unique_ptr<platform::Event> SimEvents::createKeyboardEvent(uint16_t keyCode, bool keyDown) {
  if (creationFails("keyboard")) return nullptr;
  auto event = std::make_unique<SimEvent>();
  event->kind = SimEvent::Kind::keyboard;
  event->type = keyDown ? platform::kEventKeyDown : platform::kEventKeyUp;
  event->keyCode = keyCode;
  event->keyDown = keyDown;
  event->location = currentPointer();
  return event;
}

std::unique_ptr<platform::Event> SimEvents::createMouseEvent(uint32_t type, Point point, uint32_t button) {
  if (!platform::isMouseEventType(type) || creationFails("mouse")) return nullptr;
  auto event = std::make_unique<SimEvent>();
  event->kind = SimEvent::Kind::mouse;
  event->type = type;
  event->location = point;
  event->button = button;
  return event;
}

std::unique_ptr<platform::Event> SimEvents::createScrollWheelEvent(platform::ScrollUnit units, uint32_t wheelCount,
                                                                   int32_t wheel1, int32_t wheel2, int32_t wheel3) {
  if (wheelCount < 1 || wheelCount > 3 || creationFails("scroll")) return nullptr;
  auto event = std::make_unique<SimEvent>();
  event->kind = SimEvent::Kind::scroll;
  event->type = platform::kEventScrollWheel;
  event->units = units;
  event->wheelCount = wheelCount;
  event->wheels[0] = wheel1;
  event->wheels[1] = wheelCount >= 2 ? wheel2 : 0;
  event->wheels[2] = wheelCount >= 3 ? wheel3 : 0;
  event->location = currentPointer();
  return event;
}

std::unique_ptr<platform::Event> SimEvents::createEvent() {
  std::optional<Point> pointer;
  bool fails = desktop_.withWorld([&](World& world) {
    pointer = world.pointer;
    return world.failEventCreation.count("pointerProbe") != 0 || !world.pointer;
  });
  if (fails) return nullptr;
  auto event = std::make_unique<SimEvent>();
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
  SimEvent& e = simEvent(event);
  if (e.kind == SimEvent::Kind::keyboard) e.unicode = text;
}

void SimEvents::setWindowLocation(const platform::PrivateSymbol&, platform::Event& event, Point point) {
  simEvent(event).windowLocation = point;
}

void SimEvents::post(const json::value& to, const SimEvent& event) {
  if (desktop_.logKept()) {
    json::object entry = postEntry(to, event);
    // A key posted while the focus (of the process it goes to, or the system-wide focus) is in
    // a protected element is logged without what it types.
    if (event.kind == SimEvent::Kind::keyboard) {
      const int32_t pid = to.is_int64() ? static_cast<int32_t>(to.get_int64()) : 0;
      platform::RedactionFacts facts = desktop_.withWorld([&](World& world) { return simFocusedRedactionFacts(world, pid); });
      if (platform::tracedAsProtected(facts, desktop_.protectedRule())) platform::redactKeyPostEntry(entry);
    }
    desktop_.log(std::move(entry));
  }
  if (desktop_.hasTriggers()) {
    desktop_.fireTriggers("posted", json::object{{"pid", to}, {"type", event.type}});
  }
}

void SimEvents::postToPid(int32_t pid, const platform::Event& event) { post(json::value(pid), simEvent(event)); }

void SimEvents::postToHidTap(const platform::Event& event) {
  const SimEvent& e = simEvent(event);
  if (e.kind == SimEvent::Kind::mouse) {
    desktop_.withWorld([&](World& world) { world.pointer = e.location; });
  }
  post(json::value("hid"), e);
}

}  // namespace deskhand::sim
