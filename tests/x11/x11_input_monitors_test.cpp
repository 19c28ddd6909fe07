// Global input monitors on a real desktop: XTest input of another client (xdotool) recorded
// through XInput2 raw events, with key codes, modifier flags and scroll deltas, without the
// focus moving.

#include <xcb/xcb.h>

#include "deskhand/mcp/stop_switch.h"
#include "x11/x11_input_desktop.h"

namespace deskhand::x11test {
namespace {

using platform::InputEvent;

// Each test gets its own X connection, event loop, monitor facility and click target. Input comes
// from xdotool, a separate client, and the monitor callbacks fill vectors that the test reads, so
// a test has to turn the loop through runUntil before it checks them.
class X11MonitorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DESKHAND_REQUIRE_DESKTOP();
    x_ = std::make_unique<x11::X11Connection>();
    monitors_ = x11::makeX11InputMonitors(loop_);
    // The clicks land on a plain window of the test's own: the root would give them to the
    // window manager (menus, desktop switching).
    xcb_connection_t* c = x_->xcb();
    pad_ = xcb_generate_id(c);
    // Values follow the order of the mask bits, as xcb_create_window requires: override-redirect
    // first, then the event mask. Override-redirect keeps the window manager from framing or
    // moving the window.
    const uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, pad_, x_->root(), 0, 0, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, pad_);
    xcb_flush(c);
    // Point (100, 100) lies inside the 200 by 200 pad placed at the root's origin, so later clicks
    // land on the pad.
    run({"xdotool", "mousemove", "100", "100"});
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped, and then there is no connection to use.
    if (x_) {
      xcb_destroy_window(x_->xcb(), pad_);
      xcb_flush(x_->xcb());
    }
  }

  // Runs the main loop until the condition holds or the deadline passes.
  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // The 20 ms limit lets the condition and the deadline be checked again even when no event
      // arrives.
      loop_.run_one_for(20ms);
      // An io_context that runs out of work stops, and later runs would return at once without a
      // restart.
      if (loop_.stopped()) loop_.restart();
    }
    return true;
  }

  // Declared before monitors_, which is built on it, so that it is destroyed after them.
  asio::io_context loop_;
  std::unique_ptr<x11::X11Connection> x_;
  std::unique_ptr<platform::InputMonitors> monitors_;
  xcb_window_t pad_ = XCB_WINDOW_NONE;
};

struct Expected {
  int32_t type;
  uint16_t keyCode;
  uint64_t flags;
  double deltaX;
  double deltaY;
};

TEST_F(X11MonitorsTest, RecordsTheInputOfAnotherClientWithoutTakingTheFocus) {
  std::vector<InputEvent> seen;
  // The mask has one bit per event type: 0x240040A sets bits 1, 3, 10, 22 and 25, the types in the
  // expected rows below.
  auto monitor = monitors_->addGlobalMonitor(0x240040A, [&](const InputEvent& e) { seen.push_back(e); });
  ASSERT_TRUE(monitor);
  x11::Reply<xcb_get_input_focus_reply_t> focusBefore(
      xcb_get_input_focus_reply(x_->xcb(), xcb_get_input_focus(x_->xcb()), nullptr));

  run({"xdotool", "key", "a", "shift+b", "ctrl+c", "Return", "F5"});
  run({"xdotool", "click", "1", "click", "3", "click", "2", "click", "4", "click", "7"});
  // One row per key or click, in the order sent. shift+b gives a single row, type 10 with flag
  // 0x20000, as the press of shift itself is not expected. Buttons 4 and 7 are wheel steps: type
  // 22 with deltaY 1 and deltaX -1.
  const std::vector<Expected> expected{
      {10, 0, 0, 0, 0},   {10, 11, 0x20000, 0, 0}, {10, 8, 0x40000, 0, 0}, {10, 36, 0, 0, 0},
      {10, 96, 0, 0, 0},  {1, 0, 0, 0, 0},         {3, 0, 0, 0, 0},        {25, 0, 0, 0, 0},
      {22, 0, 0, 0, 1},   {22, 0, 0, -1, 0},
  };
  ASSERT_TRUE(runUntil([&] { return seen.size() >= expected.size(); })) << seen.size() << " events";
  // The wait ends at ten or more events, so this catches a surplus and keeps the indexing below in
  // range.
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].type, expected[i].type);
    EXPECT_EQ(seen[i].keyCode, expected[i].keyCode);
    EXPECT_EQ(seen[i].modifierFlags, expected[i].flags);
    EXPECT_EQ(seen[i].scrollingDeltaX, expected[i].deltaX);
    EXPECT_EQ(seen[i].scrollingDeltaY, expected[i].deltaY);
  }
  x11::Reply<xcb_get_input_focus_reply_t> focusAfter(
      xcb_get_input_focus_reply(x_->xcb(), xcb_get_input_focus(x_->xcb()), nullptr));
  ASSERT_TRUE(focusBefore && focusAfter);
  EXPECT_EQ(focusAfter->focus, focusBefore->focus);
}

TEST_F(X11MonitorsTest, MonitorsSeeTheirTypesOnlyAndNothingOnceRemoved) {
  std::vector<InputEvent> all, keys, removed;
  auto allMonitor = monitors_->addGlobalMonitor(0x240040A, [&](const InputEvent& e) { all.push_back(e); });
  auto keyMonitor = monitors_->addGlobalMonitor(1u << 10, [&](const InputEvent& e) { keys.push_back(e); });
  auto gone = monitors_->addGlobalMonitor(0x240040A, [&](const InputEvent& e) { removed.push_back(e); });
  // Dropping the handle before any input is sent is what ends this monitor.
  gone.reset();
  run({"xdotool", "click", "1", "key", "x"});
  ASSERT_TRUE(runUntil([&] { return all.size() >= 2; }));
  EXPECT_EQ(all[0].type, platform::kInputLeftMouseDown);
  EXPECT_EQ(all[1].type, platform::kInputKeyDown);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].keyCode, 7);  // x
  EXPECT_TRUE(removed.empty());
}

// The person's stop switch sees the chord typed by another client, and only the chord.
TEST_F(X11MonitorsTest, StopChordOfAnotherClientFlipsTheSwitchAndNothingElseDoes) {
  mcp::StopSwitch stop("ctrl+alt+Escape");
  std::vector<bool> told;
  stop.addListener([&](bool stopped) { told.push_back(stopped); });
  stop.watch(*monitors_, loop_);
  // Keys typed before the watch is running could be missed.
  ASSERT_TRUE(runUntil([&] { return stop.watching(); }));

  // Near misses: no modifiers, ctrl missing, shift added, and another key.
  run({"xdotool", "key", "Escape", "alt+Escape", "ctrl+shift+alt+Escape", "ctrl+alt+e"});
  run({"xdotool", "key", "ctrl+alt+Escape"});
  ASSERT_TRUE(runUntil([&] { return !told.empty(); }));
  EXPECT_EQ(told, std::vector<bool>{true}) << "only the chord stops";
  EXPECT_TRUE(stop.stopped());
  // The same chord works as a toggle, so the second one reports false.
  run({"xdotool", "key", "ctrl+alt+Escape"});
  ASSERT_TRUE(runUntil([&] { return told.size() == 2; }));
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  EXPECT_FALSE(stop.stopped());
}

}  // namespace
}  // namespace deskhand::x11test
