/*
 * Checks the simulated events through the platform interface: what moves the pointer, what each
 * post logs, when triggers run and how creation fails. Each test starts from a fresh world with
 * the pointer at (1, 2) and one app, pid 101, then compares the pointer or the log after posting.
 */
#include "deskhand/platform/sim/sim_events.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "deskhand/platform/sim/sim_platform.h"

namespace deskhand::sim {
namespace {

namespace json = boost::json;

class SimEventsTest : public ::testing::Test {
 protected:
  SimEventsTest()
      : sim(parseWorld(json::parse(R"({"pointer": {"x": 1, "y": 2}, "apps": [{"pid": 101}]})"), "test"), loop,
            SimOptions{.keepLog = true}) {}

  json::array takeLog() { return sim.desktop().logEntries(true); }
  std::optional<platform::Point> pointer() {
    return sim.desktop().withWorld([](World& w) { return w.pointer; });
  }

  // The order of these three matters: sim is built with loop, and events refers into sim, so each
  // must come after what it uses.
  asio::io_context loop;
  SimPlatform sim;
  platform::Events& events = sim.platform().events;
};

TEST_F(SimEventsTest, MouseEventsMoveThePointerOnlyThroughTheHidTap) {
  auto event = events.createMouseEvent(platform::kEventLeftMouseDown, {30, 40}, platform::kMouseButtonLeft);
  ASSERT_TRUE(event);
  // Same event, two targets: posting to the process leaves the pointer at (1, 2), and the tap then
  // moves it to (30, 40).
  events.postToPid(101, *event);
  EXPECT_EQ(pointer(), (platform::Point{1, 2}));
  events.postToHidTap(*event);
  EXPECT_EQ(pointer(), (platform::Point{30, 40}));
  EXPECT_EQ(platform::pointerLocation(events), (platform::Point{30, 40}));
  // Key and scroll events leave it where it is.
  auto key = events.createKeyboardEvent(0, true);
  auto scroll = events.createScrollWheelEvent(platform::kScrollUnitPixel, 2, -5, 7, 0);
  // Without this the scroll event would sit at (30, 40), where it was created, and the pointer
  // check below could not tell whether the scroll had moved it.
  events.setLocation(*scroll, {90, 90});
  events.postToHidTap(*key);
  events.postToHidTap(*scroll);
  EXPECT_EQ(pointer(), (platform::Point{30, 40}));

  json::array log = takeLog();
  // Four posts in order: the click to 101, the click to the tap, the key, the scroll. The scroll
  // entry carries wheel3 although two wheels were asked for.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], (json::object{{"kind", "post"}, {"to", 101}, {"type", 1}, {"x", 30.0}, {"y", 40.0}, {"button", 0}, {"flags", 0}}));
  EXPECT_EQ(log[1].at("to"), "hid");
  EXPECT_EQ(log[3], (json::object{{"kind", "post"}, {"to", "hid"}, {"type", 22}, {"x", 90.0}, {"y", 90.0}, {"units", "pixel"},
                                  {"wheel1", -5}, {"wheel2", 7}, {"wheel3", 0}, {"flags", 0}}));
}

TEST_F(SimEventsTest, KeyboardEventsCarryTheirTextFlagsAndClickStateFields) {
  auto key = events.createKeyboardEvent(0, false);
  // The first character takes two UTF-16 units and the accent is a separate combining mark, so
  // this covers surrogate pairs and shows that the text is not composed on the way to the log.
  events.keyboardSetUnicodeString(*key, u"\U0001F600e\u0301");
  events.setFlags(*key, 0x20000);
  events.postToHidTap(*key);
  auto click = events.createMouseEvent(platform::kEventOtherMouseUp, {3, 4}, platform::kMouseButtonCenter);
  events.setIntegerValueField(*click, platform::kEventFieldMouseClickState, 2);
  events.postToHidTap(*click);
  json::array log = takeLog();
  ASSERT_EQ(log.size(), 2u);
  // The expected text is UTF-8. Its literal is split before the "e" because that letter is a hex
  // digit and would otherwise extend the escape in front of it.
  EXPECT_EQ(log[0], (json::object{{"kind", "post"}, {"to", "hid"}, {"type", 11}, {"keyCode", 0}, {"keyDown", false},
                                  {"flags", 0x20000}, {"unicode", "\xF0\x9F\x98\x80" "e\xCC\x81"}}));
  EXPECT_EQ(log[1].at("clickState"), 2);
  EXPECT_EQ(log[1].at("button"), 2);
}

TEST_F(SimEventsTest, PostedTriggersFireBeforeThePostReturns) {
  // Matches the second type 5 event posted to the tap, so the first tap post below leaves the
  // pointer at (10, 10).
  sim.desktop().runCommand(json::parse(R"({"op": "when", "trigger": {"posted": {"pid": "hid", "type": 5, "nth": 2}},
      "then": [{"op": "setPointer", "x": 500, "y": 600}]})").as_object());
  auto move = events.createMouseEvent(platform::kEventMouseMoved, {10, 10}, platform::kMouseButtonLeft);
  events.postToPid(101, *move);  // not the HID tap: does not count
  events.postToHidTap(*move);
  EXPECT_EQ(pointer(), (platform::Point{10, 10}));
  // This post sets (10, 10) and then fires the trigger, so reading (500, 600) straight afterwards
  // shows that the trigger ran last and before the call returned.
  events.postToHidTap(*move);
  EXPECT_EQ(pointer(), (platform::Point{500, 600}));
}

TEST_F(SimEventsTest, CreationFailsForTheKindsTheWorldNames) {
  sim.desktop().runCommand(json::parse(R"({"op": "setWorld", "failEventCreation": ["scroll", "pointerProbe"]})").as_object());
  EXPECT_FALSE(events.createScrollWheelEvent(platform::kScrollUnitLine, 1, 1, 0, 0));
  EXPECT_FALSE(events.createEvent());
  // pointerLocation reports no position when the source-less event cannot be made.
  EXPECT_EQ(platform::pointerLocation(events), std::nullopt);
  // Kinds left out of the list are still created.
  EXPECT_TRUE(events.createKeyboardEvent(1, true));
  EXPECT_TRUE(events.createMouseEvent(platform::kEventMouseMoved, {}, 0));
}

}  // namespace
}  // namespace deskhand::sim
