// Synthetic input, window addressing, front switching and receipts, through the built program
// and the simulated desktop's log.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double num(const json::value& v) { return v.to_number<double>(); }

// A compact view of one "post" entry: type, point, click state (-1: none), window number (-1: none).
struct Post {
  int64_t type;
  double x, y;
  int64_t clickState;
  int64_t windowNumber;
  friend bool operator==(const Post&, const Post&) = default;
};

void PrintTo(const Post& p, std::ostream* os) {
  *os << "{type " << p.type << " at (" << p.x << ", " << p.y << ") click " << p.clickState << " window "
      << p.windowNumber << "}";
}

class InputTest : public ::testing::Test {
 protected:
  explicit InputTest(std::optional<std::string> worldJson = std::nullopt) {
    ServiceOptions options;
    if (worldJson) {
      options.worldJson = worldJson;
    } else {
      options.worldFile = fixturePath("input_world.json");
    }
    service = std::make_unique<ServiceProcess>(options);
  }

  // The service leaves standard error empty and exits cleanly (also: no sanitizer report).
  void TearDown() override {
    EXPECT_EQ(service->closeAndWait(), 0);
    EXPECT_EQ(service->stderrText(), "");
  }

  json::object control(json::object command) {
    json::object answer = service->control(command);
    EXPECT_EQ(answer["ok"], true) << json::serialize(answer);
    return answer;
  }

  // The log since the last call, and empties it.
  json::array takeLog() { return control({{"op", "log"}, {"clear", true}})["entries"].as_array(); }

  std::vector<json::object> takeEntries(const std::string& kind) {
    std::vector<json::object> out;
    for (const json::value& entry : takeLog()) {
      if (entry.at("kind") == kind.c_str()) out.push_back(entry.as_object());
    }
    return out;
  }

  std::vector<json::object> takePostEntries() { return takeEntries("post"); }

  std::vector<Post> takePosts(int64_t pid) {
    std::vector<Post> out;
    for (const json::object& e : takePostEntries()) {
      EXPECT_EQ(e.at("to"), pid);
      out.push_back(Post{e.at("type").to_number<int64_t>(), e.contains("x") ? num(e.at("x")) : 0,
                         e.contains("y") ? num(e.at("y")) : 0,
                         e.contains("clickState") ? e.at("clickState").to_number<int64_t>() : -1,
                         e.contains("windowNumber") ? e.at("windowNumber").to_number<int64_t>() : -1});
    }
    return out;
  }

  // Runs a call and returns its response and how long it took.
  std::pair<json::object, double> timedCall(const std::string& method, json::object params) {
    auto start = Clock::now();
    json::object response = service->call(method, std::move(params));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return {response, ms};
  }

  std::unique_ptr<ServiceProcess> service;
};

// Lower bound: the fixed pauses; upper bound generous for a loaded machine.
void expectLasted(double ms, double pausesMs) {
  EXPECT_GE(ms, pausesMs);
  EXPECT_LT(ms, pausesMs + 1500);
}

TEST_F(InputTest, ClickKindsPostTheirButtonsWithClickStatesOneToN) {
  struct Case {
    json::object params;
    std::vector<Post> posts;
    double pausesMs;
  };
  const Post move{5, 500, 400, -1, 1};
  const std::vector<Case> cases = {
      {{{"clickCount", 2}}, {move, {1, 500, 400, 1, 1}, {2, 500, 400, 1, 1}, {1, 500, 400, 2, 1}, {2, 500, 400, 2, 1}}, 160},
      {{{"clickCount", 0}}, {move, {1, 500, 400, 1, 1}, {2, 500, 400, 1, 1}}, 110},
      {{{"clickCount", 7}, {"kind", "triple?"}},
       {move, {1, 500, 400, 1, 1}, {2, 500, 400, 1, 1}, {1, 500, 400, 2, 1}, {2, 500, 400, 2, 1},
        {1, 500, 400, 3, 1}, {2, 500, 400, 3, 1}},
       210},
      {{{"clickCount", 1e300}}, {move, {1, 500, 400, 1, 1}, {2, 500, 400, 1, 1}, {1, 500, 400, 2, 1},
        {2, 500, 400, 2, 1}, {1, 500, 400, 3, 1}, {2, 500, 400, 3, 1}}, 210},
      {{{"kind", "right_click"}}, {move, {3, 500, 400, 1, 1}, {4, 500, 400, 1, 1}}, 110},
      {{{"kind", "middle_click"}}, {move, {25, 500, 400, 1, 1}, {26, 500, 400, 1, 1}}, 110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::serialize(c.params));
    json::object params{{"pid", 101}, {"x", 500}, {"y", 400}, {"windowId", 1}};
    for (const auto& member : c.params) params[member.key()] = member.value();
    auto [response, ms] = timedCall("postMouse", params);
    ASSERT_EQ(response["ok"], true) << json::serialize(response);
    EXPECT_EQ(response["result"].at("windowAddressed"), true);
    EXPECT_EQ(takePosts(101), c.posts);
    expectLasted(ms, c.pausesMs);
  }
}

TEST_F(InputTest, ClickButtonsAreTheKindsButtons) {
  for (auto [kind, button] : {std::pair{"click", 0}, {"right_click", 1}, {"middle_click", 2}}) {
    service->call("postMouse", {{"pid", 101}, {"x", 500}, {"y", 400}, {"kind", kind}});
    auto entries = takePostEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].at("button"), 0);  // the move is made with the left button
    EXPECT_EQ(entries[1].at("button"), button);
    EXPECT_EQ(entries[2].at("button"), button);
    EXPECT_FALSE(entries[0].contains("windowNumber"));  // no "windowId": unaddressed
  }
}

TEST_F(InputTest, DragPostsEightStepsAtTheComputedPointsThenReleasesAtTheEnd) {
  auto [response, ms] = timedCall("postMouse", {{"pid", 101}, {"kind", "drag"}, {"x", 100}, {"y", 100},
                                                {"toX", 180}, {"toY", 140}, {"clickCount", 3}, {"windowId", 1}});
  ASSERT_EQ(response["ok"], true) << json::serialize(response);
  std::vector<Post> expected = {{5, 100, 100, -1, 1}, {1, 100, 100, -1, 1}};
  for (int i = 1; i <= 8; ++i) {
    double x = 100 + 80.0 * i / 8, y = 100 + 40.0 * i / 8;
    // The pop-up (150..250) is in front of the named window for the points inside it.
    int64_t window = (x >= 150 && y >= 150) ? 900 : 1;
    expected.push_back({6, x, y, -1, window});
  }
  expected.push_back({2, 180, 140, -1, 1});
  EXPECT_EQ(takePosts(101), expected);
  expectLasted(ms, 206);
}

TEST_F(InputTest, EventsAreAddressedToTheFrontmostSameProcessWindowUnderTheirPoint) {
  struct Case {
    double x, y;
    int64_t window;
    double relX, relY;
  };
  const Case cases[] = {
      {160, 170, 900, 10, 20},     // inside the pop-up, which lies over the named window
      {250, 200, 1, 150, 100},     // the pop-up's right edge is outside it
      {200, 250, 1, 100, 150},     // and its bottom edge
      {150, 150, 900, 0, 0},       // its top-left corner is inside
      {600.5, 300, 1, 500.5, 200}, // a window 1 point wide is never chosen
      {1600, 200, 1, 1500, 100},   // off-screen windows are not candidates: the named window
      {2000, 2000, 1, 1900, 1900}, // outside every window: the named window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    service->call("postScroll", {{"pid", 101}, {"x", c.x}, {"y", c.y}, {"windowId", 1}});
    auto entries = takePostEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("windowNumber"), c.window);
    EXPECT_EQ(entries[0].at("windowLocation"), (json::object{{"x", c.relX}, {"y", c.relY}}));
    EXPECT_EQ(num(entries[0].at("x")), c.x);
  }
}

TEST_F(InputTest, AnOffScreenNamedWindowIsStillAddressed) {
  auto response = service->call("postMouse", {{"pid", 101}, {"kind", "move"}, {"x", 1600}, {"y", 150}, {"windowId", 3}});
  EXPECT_EQ(response["result"].at("windowAddressed"), true);
  auto entries = takePostEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("windowNumber"), 3);
  EXPECT_EQ(entries[0].at("windowLocation"), (json::object{{"x", 100.0}, {"y", 50.0}}));
}

TEST_F(InputTest, WindowsThatCannotBeAddressedLeaveEventsUnaddressed) {
  const json::object cases[] = {
      {{"pid", 101}},                      // no window named
      {{"pid", 101}, {"windowId", 0}},
      {{"pid", 101}, {"windowId", 2}},     // another process's window
      {{"pid", 101}, {"windowId", 777}},   // no such window
      {{"pid", 101}, {"windowId", -5}},    // not a window number
      {{"pid", 101}, {"windowId", 1e20}},
  };
  for (const json::object& base : cases) {
    SCOPED_TRACE(json::serialize(base));
    for (const char* method : {"postMouse", "postScroll"}) {
      json::object params = base;
      params["x"] = 160;
      params["y"] = 170;
      auto response = service->call(method, params);
      ASSERT_EQ(response["ok"], true) << json::serialize(response);
      EXPECT_EQ(response["result"].at("windowAddressed"), false);
      for (const json::object& entry : takePostEntries()) {
        EXPECT_FALSE(entry.contains("windowNumber"));
        EXPECT_FALSE(entry.contains("windowLocation"));
      }
    }
  }
}

TEST_F(InputTest, MoveIsOneEventWithoutASecondGuardCheck) {
  // The window moves as soon as the pointer move is posted; "move" does not look again.
  control({{"op", "when"}, {"trigger", {{"posted", {{"pid", 101}, {"type", 5}}}}},
           {"then", json::array{json::object{{"op", "moveWindow"}, {"window", 1}, {"x", 10}, {"y", 10}}}}});
  auto [response, ms] = timedCall("postMouse", {{"pid", 101}, {"kind", "move"}, {"x", 300}, {"y", 300}, {"windowId", 1},
                                                {"expectedWindow", {{"windowId", 1}, {"pid", 101}, {"x", 100}, {"y", 100}, {"w", 800}, {"h", 600}}}});
  ASSERT_EQ(response["ok"], true);
  EXPECT_EQ(response["result"].at("posted"), true);
  EXPECT_EQ(takePosts(101), (std::vector<Post>{{5, 300, 300, -1, 1}}));
  expectLasted(ms, 80);
}

TEST_F(InputTest, WindowChangedDuringThePointerMovePostsOnlyTheMove) {
  const json::object expected{{"windowId", 1}, {"pid", 101}, {"x", 100}, {"y", 100}, {"w", 800}, {"h", 600}};
  for (const char* kind : {"click", "drag", "right_click"}) {
    SCOPED_TRACE(kind);
    control({{"op", "moveWindow"}, {"window", 1}, {"x", 100}, {"y", 100}});
    takeLog();
    control({{"op", "when"}, {"trigger", {{"posted", {{"pid", 101}, {"type", 5}}}}},
             {"then", json::array{json::object{{"op", "moveWindow"}, {"window", 1}, {"x", 101}, {"y", 100}}}}});
    auto response = service->call("postMouse", {{"pid", 101}, {"kind", kind}, {"x", 300}, {"y", 300}, {"toX", 400},
                                                {"toY", 400}, {"windowId", 1}, {"expectedWindow", expected}});
    EXPECT_EQ(response["result"], (json::object{{"status", "stale-window"}, {"posted", false}, {"windowChanged", true}}));
    auto posts = takePosts(101);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].type, 5);
  }
  // Unchanged, the same request goes through.
  control({{"op", "moveWindow"}, {"window", 1}, {"x", 100}, {"y", 100}});
  takeLog();
  auto response = service->call("postMouse", {{"pid", 101}, {"x", 300}, {"y", 300}, {"expectedWindow", expected}});
  EXPECT_EQ(response["result"].at("posted"), true);
  EXPECT_EQ(takePosts(101).size(), 3u);
}

TEST_F(InputTest, StaleWindowBeforeAnythingPostsNothing) {
  for (const char* method : {"postKey", "postMouse", "postScroll"}) {
    auto response = service->call(method, {{"pid", 101}, {"expectedWindow", {{"windowId", 1}, {"pid", 101}, {"x", 99}}}});
    EXPECT_EQ(response["result"].at("status"), "stale-window");
  }
  EXPECT_TRUE(takePostEntries().empty());
}

TEST_F(InputTest, KeyPressIsADownAndAnUpWithTheFlagsAndNoWindow) {
  auto [response, ms] = timedCall("postKey", {{"pid", 101}, {"keyCode", 36}, {"flags", 1048576}, {"windowId", 1}});
  ASSERT_EQ(response["ok"], true);
  EXPECT_FALSE(response["result"].as_object().contains("windowAddressed"));
  auto entries = takePostEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (json::object{{"kind", "post"}, {"to", 101}, {"type", 10}, {"keyCode", 36}, {"keyDown", true},
                                     {"flags", 1048576}}));
  EXPECT_EQ(entries[1], (json::object{{"kind", "post"}, {"to", 101}, {"type", 11}, {"keyCode", 36}, {"keyDown", false},
                                     {"flags", 1048576}}));
  expectLasted(ms, 40);
}

TEST_F(InputTest, ScrollIsOneLineUnitEventWithBothWheels) {
  auto [response, ms] = timedCall("postScroll", {{"pid", 101}, {"x", 300}, {"y", 250}, {"dy", 3}, {"dx", -2}});
  ASSERT_EQ(response["ok"], true);
  EXPECT_EQ(response["result"].at("windowAddressed"), false);
  auto entries = takePostEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (json::object{{"kind", "post"}, {"to", 101}, {"type", 22}, {"x", 300.0}, {"y", 250.0},
                                     {"units", "line"}, {"wheel1", 3}, {"wheel2", -2}, {"wheel3", 0}, {"flags", 0}}));
  expectLasted(ms, 20);
}

TEST_F(InputTest, InvalidRequestsFailBeforeAnythingIsPosted) {
  struct Case {
    const char* method;
    json::object params;
    const char* error;
  };
  const Case cases[] = {
      {"postKey", {{"keyCode", 1}}, "Invalid keyboard event"},
      {"postKey", {{"pid", -3}}, "Invalid keyboard event"},
      {"postKey", {{"pid", 101}, {"keyCode", 70000}}, "Invalid keyboard event"},
      {"postKey", {{"pid", 101}, {"flags", -1}}, "Invalid keyboard event"},
      {"postKey", {{"pid", 5e9}}, "Invalid keyboard event"},
      {"postScroll", {{"pid", 0}, {"dy", 1}}, "Invalid scroll event"},
      {"postScroll", {{"pid", 101}, {"dy", 3e9}}, "Invalid scroll event"},
      {"postMouse", {{"x", 1}}, "Background mouse event requires pid"},
      {"postMouse", {{"pid", "101"}}, "Background mouse event requires pid"},
      {"postMouse", {{"pid", -1e300}}, "Background mouse event requires pid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + json::serialize(c.params));
    auto response = service->call(c.method, c.params);
    EXPECT_EQ(response["ok"], false);
    EXPECT_EQ(response["error"], c.error);
  }
  EXPECT_TRUE(takePostEntries().empty());
}

TEST_F(InputTest, AnExitedTargetIsStillPostedToAndReportedDead) {
  auto response = service->call("postKey", {{"pid", 606}, {"keyCode", 0}});
  EXPECT_EQ(response["result"].at("posted"), true);
  EXPECT_EQ(response["result"].at("targetAlive"), false);
  EXPECT_EQ(takePostEntries().size(), 2u);
}

TEST_F(InputTest, ReceiptReportsWhatChangedWhilePosting) {
  auto response = service->call("postKey", {{"pid", 101}, {"keyCode", 0}});
  const json::object& quiet = response["result"].as_object();
  EXPECT_EQ(quiet.at("targetPid"), 101);
  EXPECT_EQ(quiet.at("targetAlive"), true);
  EXPECT_EQ(quiet.at("frontmostUnchanged"), true);
  EXPECT_EQ(quiet.at("cursorUnchanged"), true);
  EXPECT_EQ(quiet.at("before").at("frontmostId"), "com.example.browser");
  EXPECT_EQ(quiet.at("before").as_object().size(), 5u);

  // The user clicks elsewhere while the key goes in.
  control({{"op", "when"}, {"trigger", {{"posted", {{"pid", 101}, {"type", 11}}}}},
           {"then", json::array{json::object{{"op", "setFrontmost"}, {"pid", 505}},
                                json::object{{"op", "setPointer"}, {"x", 5.02}, {"y", 5}}}}});
  response = service->call("postKey", {{"pid", 101}, {"keyCode", 0}});
  const json::object& busy = response["result"].as_object();
  EXPECT_EQ(busy.at("frontmostUnchanged"), false);
  EXPECT_EQ(busy.at("cursorUnchanged"), false);
  EXPECT_EQ(busy.at("after").at("frontmostPid"), 505);
  EXPECT_EQ(busy.at("after").at("frontmostId"), "Sleepy");

  // A move smaller than 0.01 point is no move.
  control({{"op", "when"}, {"trigger", {{"posted", {{"pid", 101}}}}},
           {"then", json::array{json::object{{"op", "setPointer"}, {"x", 5.025}, {"y", 5}}}}});
  response = service->call("postKey", {{"pid", 101}, {"keyCode", 0}});
  EXPECT_EQ(response["result"].at("cursorUnchanged"), true);
}

TEST_F(InputTest, InteractionSnapshotReadsTheFrontmostAppAndThePointer) {
  auto snapshot = service->call("interactionSnapshot", {{"ignored", true}})["result"].as_object();
  EXPECT_EQ(snapshot, (json::object{{"helperPid", service->pid()}, {"frontmostPid", 202},
                                    {"frontmostId", "com.example.browser"}, {"cursorX", 5.0}, {"cursorY", 5.0}}));
  control({{"op", "setFrontmost"}, {"pid", nullptr}});
  control({{"op", "setPointer"}, {"x", nullptr}});
  snapshot = service->call("interactionSnapshot")["result"].as_object();
  EXPECT_EQ(snapshot, (json::object{{"helperPid", service->pid()}, {"frontmostPid", 0}, {"frontmostId", ""},
                                    {"cursorX", 0.0}, {"cursorY", 0.0}}));
  control({{"op", "setFrontmost"}, {"pid", 505}});  // no bundle identifier: its name
  EXPECT_EQ(service->call("interactionSnapshot")["result"].at("frontmostId"), "Sleepy");
}

TEST_F(InputTest, PostedEventsNeverMoveThePointer) {
  service->call("postMouse", {{"pid", 101}, {"kind", "drag"}, {"x", 300}, {"y", 300}, {"toX", 400}, {"toY", 500}});
  auto snapshot = service->call("interactionSnapshot")["result"].as_object();
  EXPECT_EQ(snapshot.at("cursorX"), 5.0);
  EXPECT_EQ(snapshot.at("cursorY"), 5.0);
}

class FailingInputTest : public InputTest {
 protected:
  FailingInputTest()
      : InputTest(R"({"pointer": {"x": 7, "y": 8}, "failEventCreation": ["keyboard", "mouse", "scroll", "pointerProbe"],
                     "apps": [{"pid": 101, "name": "Editor"}],
                     "windows": [{"id": 1, "pid": 101, "onScreen": true, "bounds": {"x": 0, "y": 0, "w": 500, "h": 500}}]})") {}
};

TEST_F(FailingInputTest, EventsThatCannotBeCreatedFailTheirMethod) {
  EXPECT_EQ(service->call("postKey", {{"pid", 101}})["error"], "Invalid keyboard event");
  EXPECT_EQ(service->call("postScroll", {{"pid", 101}})["error"], "Invalid scroll event");
  EXPECT_EQ(service->call("postMouse", {{"pid", 101}})["error"], "Cannot create mouse event");
  EXPECT_TRUE(takePostEntries().empty());
  // The pointer cannot be read: it reads as (0, 0).
  auto snapshot = service->call("interactionSnapshot")["result"].as_object();
  EXPECT_EQ(snapshot.at("cursorX"), 0.0);
  EXPECT_EQ(snapshot.at("cursorY"), 0.0);
}

class NoWindowLocationTest : public InputTest {
 protected:
  NoWindowLocationTest()
      : InputTest(R"({"privateFunctions": {"CGEventSetWindowLocation": false},
                     "apps": [{"pid": 101, "name": "Editor"}],
                     "windows": [{"id": 1, "pid": 101, "onScreen": true, "bounds": {"x": 0, "y": 0, "w": 500, "h": 500}}]})") {}
};

TEST_F(NoWindowLocationTest, NoRequestGetsATarget) {
  auto response = service->call("postMouse", {{"pid", 101}, {"x", 10}, {"y", 10}, {"windowId", 1}});
  EXPECT_EQ(response["result"].at("windowAddressed"), false);
  auto entries = takePostEntries();
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& entry : entries) EXPECT_FALSE(entry.contains("windowNumber"));
}

// ---- Front switching ----

std::string windowRecordHex(uint32_t windowId, int phase) {
  std::string bytes(248, '\0');
  bytes[0x04] = '\xF8';
  bytes[0x08] = static_cast<char>(phase);
  for (int i = 0x20; i <= 0x2F; ++i) bytes[i] = '\xFF';
  bytes[0x3A] = 0x10;
  for (int i = 0; i < 4; ++i) bytes[0x3C + i] = static_cast<char>((windowId >> (8 * i)) & 0xFF);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

TEST_F(InputTest, BringToFrontSwitchesNamesTheWindowAndRaisesIt) {
  auto [response, ms] = timedCall("bringToFront", {{"pid", 101}, {"windowId", 1}, {"raise", true}});
  EXPECT_EQ(response["result"], (json::object{{"front", true}, {"wasFront", false}, {"switched", true}, {"raised", true},
                                               {"previousPid", 202}, {"previousId", "com.example.browser"},
                                               {"previousName", "Browser"}, {"cursorUnchanged", true}}));
  json::array log = takeLog();
  std::vector<json::object> relevant;
  for (const json::value& e : log) {
    if (e.at("kind") != "read") relevant.push_back(e.as_object());
  }
  ASSERT_EQ(relevant.size(), 4u) << json::serialize(log);
  EXPECT_EQ(relevant[0], (json::object{{"kind", "frontSwitch"}, {"pid", 101}, {"windowId", 1}, {"options", 512}}));
  EXPECT_EQ(relevant[1], (json::object{{"kind", "eventRecord"}, {"pid", 101}, {"hex", windowRecordHex(1, 1)}}));
  EXPECT_EQ(relevant[2], (json::object{{"kind", "eventRecord"}, {"pid", 101}, {"hex", windowRecordHex(1, 2)}}));
  EXPECT_EQ(relevant[3], (json::object{{"kind", "action"}, {"element", "editor-main"}, {"action", "AXRaise"}}));
  EXPECT_LT(ms, 1000);  // the switch is made at once; the wait ends at the first poll

  // Now in front: nothing is switched, nothing posted.
  response = service->call("bringToFront", {{"pid", 101}, {"windowId", 1}});
  EXPECT_EQ(response["result"], (json::object{{"front", true}, {"wasFront", true}, {"switched", false}, {"raised", false},
                                               {"previousPid", 0}, {"previousId", ""}, {"previousName", ""},
                                               {"cursorUnchanged", true}}));
  EXPECT_TRUE(takeEntries("frontSwitch").empty());
}

TEST_F(InputTest, EventRecordsCarryTheWindowIdLeastSignificantByteFirst) {
  control({{"op", "setFrontmost"}, {"pid", 202}});
  service->call("bringToFront", {{"pid", 101}, {"windowId", 0xA1B2C3D4u}});
  auto records = takeEntries("eventRecord");
  ASSERT_EQ(records.size(), 2u);
  std::string hex = std::string(records[1].at("hex").as_string());
  EXPECT_EQ(hex.size(), 496u);
  EXPECT_EQ(hex.substr(0x3C * 2, 8), "d4c3b2a1");
  EXPECT_EQ(hex, windowRecordHex(0xA1B2C3D4u, 2));
}

TEST_F(InputTest, BringToFrontReportsEachWayASwitchCanGo) {
  struct Case {
    int pid;
    json::object params;
    bool front, switched, raised;
    double minMs, maxMs;
  };
  const Case cases[] = {
      {404, {}, false, false, false, 0, 1000},       // refused: no wait
      {303, {}, true, true, false, 300, 1150},       // made after 300 ms
      {505, {}, false, true, false, 1200, 2700},     // accepted, never made: the whole wait
      {101, {{"raise", true}}, true, true, false, 0, 1000},                    // no window named: not raised
      {101, {{"raise", true}, {"windowId", 3}}, true, true, true, 0, 1000},    // the first window of the list
      {101, {{"raise", true}, {"windowId", 900}}, true, true, false, 0, 1000}, // not an accessibility window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    control({{"op", "setFrontmost"}, {"pid", 202}});
    json::object params = c.params;
    params["pid"] = c.pid;
    auto [response, ms] = timedCall("bringToFront", params);
    const json::object& result = response["result"].as_object();
    EXPECT_EQ(result.at("front"), c.front);
    EXPECT_EQ(result.at("switched"), c.switched);
    EXPECT_EQ(result.at("raised"), c.raised);
    EXPECT_EQ(result.at("wasFront"), false);
    EXPECT_EQ(result.at("previousPid"), 202);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
  }
}

TEST_F(InputTest, BringToFrontRejectsProcessesThatDoNotRun) {
  for (json::object params : {json::object{}, json::object{{"pid", 0}}, json::object{{"pid", -4}},
                              json::object{{"pid", 606}}, json::object{{"pid", 999}}, json::object{{"pid", 1e12}}}) {
    auto response = service->call("bringToFront", params);
    EXPECT_EQ(response["ok"], false);
    EXPECT_EQ(response["error"], "Target process is not running");
  }
  EXPECT_TRUE(takeEntries("frontSwitch").empty());
}

TEST_F(InputTest, CursorUnchangedFollowsThePointerDuringTheSwitch) {
  control({{"op", "when"}, {"trigger", {{"frontSwitch", {{"pid", 101}}}}},
           {"then", json::array{json::object{{"op", "setPointer"}, {"x", 5.6}, {"y", 5}}}}});
  EXPECT_EQ(service->call("bringToFront", {{"pid", 101}})["result"].at("cursorUnchanged"), false);
  control({{"op", "setFrontmost"}, {"pid", 202}});
  control({{"op", "when"}, {"trigger", {{"frontSwitch", {{"pid", 101}}}}},
           {"then", json::array{json::object{{"op", "setPointer"}, {"x", 6.0}, {"y", 5.4}}}}});
  EXPECT_EQ(service->call("bringToFront", {{"pid", 101}})["result"].at("cursorUnchanged"), true);
}

TEST_F(InputTest, RestoreFrontGivesTheFrontBackUnlessTheUserMovedOn) {
  struct Case {
    json::object params;
    json::object result;
    int frontAfter;
  };
  const Case cases[] = {
      {{{"pid", 202}, {"targetPid", 101}}, {{"restored", true}}, 202},
      {{{"pid", 202}}, {{"restored", true}}, 202},  // no target: unconditional
      {{{"pid", 202}, {"targetPid", 505}}, {{"restored", false}, {"reason", "user moved on"}}, 101},
      {{{"pid", 202}, {"targetPid", 1e20}}, {{"restored", false}, {"reason", "user moved on"}}, 101},
      {{{"pid", 606}, {"targetPid", 101}}, {{"restored", false}, {"reason", "previous app is gone"}}, 101},
      {{{"pid", 0}}, {{"restored", false}, {"reason", "previous app is gone"}}, 101},
      {{{"pid", 404}, {"targetPid", 101}}, {{"restored", false}, {"reason", "front switch refused"}}, 101},
      {{{"pid", 505}, {"targetPid", 101}}, {{"restored", false}}, 101},  // accepted but never made
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::serialize(c.params));
    control({{"op", "setFrontmost"}, {"pid", 101}});
    takeLog();
    EXPECT_EQ(service->call("restoreFront", c.params)["result"], c.result);
    EXPECT_EQ(service->call("interactionSnapshot")["result"].at("frontmostPid"), c.frontAfter);
    for (const json::object& entry : takeEntries("frontSwitch")) EXPECT_EQ(entry.at("windowId"), 0);
    EXPECT_TRUE(takeEntries("eventRecord").empty());
  }
}

TEST_F(InputTest, AFrontSwitchWaitBlocksOnlyItsOwnRequest) {
  service->send(json::object{{"id", "wait"}, {"version", 1}, {"method", "bringToFront"}, {"params", {{"pid", 505}}}});
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  auto ping = service->call("ping", {}, "during");
  double pingMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_EQ(ping["ok"], true);
  EXPECT_LT(pingMs, 500);
  // A restore to the same never-switching app waits just as long, alongside.
  service->send(json::object{{"id", "wait2"}, {"version", 1}, {"method", "restoreFront"}, {"params", {{"pid", 505}}}});
  start = Clock::now();
  EXPECT_EQ(service->call("interactionSnapshot", {}, "during2")["ok"], true);
  double snapshotMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_LT(snapshotMs, 500);
  auto waited = service->responseFor("wait");
  ASSERT_TRUE(waited);
  EXPECT_EQ((*waited)["result"].at("front"), false);
  auto waited2 = service->responseFor("wait2");
  ASSERT_TRUE(waited2);
  EXPECT_EQ((*waited2)["result"], (json::object{{"restored", false}}));
}

class NoFrontSwitchTest : public InputTest {
 protected:
  NoFrontSwitchTest()
      : InputTest(R"({"frontmost": 202, "privateFunctions": {"_SLPSSetFrontProcessWithOptions": false},
                     "apps": [{"pid": 101, "name": "Editor"}, {"pid": 202, "name": "Browser"}]})") {}
};

TEST_F(NoFrontSwitchTest, WithoutThePrivateCallNothingSwitches) {
  auto [response, ms] = timedCall("bringToFront", {{"pid", 101}, {"windowId", 1}});
  EXPECT_EQ(response["result"], (json::object{{"front", false}, {"wasFront", false}, {"switched", false}, {"raised", false},
                                               {"previousPid", 202}, {"previousId", "Browser"}, {"previousName", "Browser"},
                                               {"cursorUnchanged", true}}));
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(service->call("restoreFront", {{"pid", 202}})["result"],
            (json::object{{"restored", false}, {"reason", "front switch refused"}}));
  EXPECT_TRUE(takeEntries("frontSwitch").empty());
}

}  // namespace
}  // namespace deskhand::testing
