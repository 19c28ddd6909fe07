// Remote desktop input through the built program: what reaches the HID event tap, the held
// keys and buttons, click counting, the watchdog and the release at end of input.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

ServiceOptions options(const std::string& world = R"({"pointer": {"x": 30, "y": 40}})", bool log = false) {
  ServiceOptions o;
  o.worldJson = world;
  o.log = log;
  return o;
}

json::object input(ServiceProcess& service, const json::object& params) {
  return service.call("remoteDesktopInput", params);
}

void posted(ServiceProcess& service, const json::object& params) {
  auto response = input(service, params);
  ASSERT_EQ(response["result"], json::parse(R"({"posted": true})")) << json::serialize(params) << " -> "
                                                                     << json::serialize(response);
}

// The "post" entries of the control log since the last call, with "kind" and "to" checked and
// dropped.
std::vector<json::object> hidPosts(ServiceProcess& service) {
  json::object answer = service.control({{"op", "log"}, {"clear", true}});
  std::vector<json::object> posts;
  for (json::value& entry : answer["entries"].as_array()) {
    json::object& e = entry.as_object();
    if (e["kind"] != "post") continue;
    EXPECT_EQ(e["to"], "hid");
    e.erase("kind");
    e.erase("to");
    posts.push_back(std::move(e));
  }
  return posts;
}

json::object down(int button, double x, double y) {
  return {{"type", "pointer"}, {"phase", "down"}, {"button", button}, {"x", x}, {"y", y}};
}
json::object up(int button, double x, double y) {
  return {{"type", "pointer"}, {"phase", "up"}, {"button", button}, {"x", x}, {"y", y}};
}

TEST(RemoteInput, EndOfInputReleasesHeldKeyAndButtonBeforeExit) {
  std::string log;
  {
    ServiceProcess service(options(R"({"pointer": {"x": 30, "y": 40}})", true));
    posted(service, {{"type", "key"}, {"keyCode", 56}, {"down", true}});
    posted(service, down(2, 12, 13));
    ASSERT_EQ(service.control({{"op", "setPointer"}, {"x", 70}, {"y", 80}})["ok"], true);
    EXPECT_EQ(service.closeAndWait(), 0);
    EXPECT_EQ(service.stderrText(), "");
    std::ifstream in(service.logPath());
    log.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<json::object> posts;
  size_t start = 0;
  for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
    json::object entry = json::parse(log.substr(start, nl - start)).as_object();
    if (entry["kind"] == "post") posts.push_back(entry);
  }
  ASSERT_EQ(posts.size(), 4u) << log;
  EXPECT_EQ(posts[2], json::parse(R"({"kind": "post", "to": "hid", "type": 4, "x": 70.0, "y": 80.0, "button": 1,
      "flags": 0})")) << "the right button goes up where the pointer is now";
  EXPECT_EQ(posts[3], json::parse(R"({"kind": "post", "to": "hid", "type": 11, "keyCode": 56, "keyDown": false,
      "flags": 0})"));
}

TEST(RemoteInput, KeysCarryTheHeldModifiers) {
  ServiceProcess service(options());
  posted(service, {{"type", "key"}, {"keyCode", 56}, {"down", true}});
  posted(service, {{"type", "key"}, {"keyCode", 55}, {"down", 1}});
  posted(service, {{"type", "key"}, {"keyCode", 0}, {"down", true}});
  posted(service, {{"type", "wheel"}, {"dx", -2.9}, {"dy", 7}});
  posted(service, {{"type", "key"}, {"keyCode", 56}, {"down", false}});
  posted(service, {{"type", "key"}, {"keyCode", 55}});
  posted(service, {{"type", "key"}, {"keyCode", 0}, {"down", "yes"}});
  auto posts = hidPosts(service);
  ASSERT_EQ(posts.size(), 7u);
  EXPECT_EQ(posts[0]["flags"], 0x20000);
  EXPECT_EQ(posts[1]["flags"], 0x120000);
  EXPECT_EQ(posts[2], json::parse(R"({"type": 10, "keyCode": 0, "keyDown": true, "flags": 1179648})"));
  EXPECT_EQ(posts[3], json::parse(R"({"type": 22, "x": 30.0, "y": 40.0, "units": "pixel", "wheel1": 7, "wheel2": -2,
      "wheel3": 0, "flags": 1179648})"));
  EXPECT_EQ(posts[4], json::parse(R"({"type": 11, "keyCode": 56, "keyDown": false, "flags": 1048576})"));
  EXPECT_EQ(posts[5], json::parse(R"({"type": 11, "keyCode": 55, "keyDown": false, "flags": 0})"));
  EXPECT_EQ(posts[6], json::parse(R"({"type": 11, "keyCode": 0, "keyDown": false, "flags": 0})"))
      << "a \"down\" that is not a boolean releases";
  // Nothing is held any more: a release posts nothing.
  posted(service, {{"type", "release"}});
  EXPECT_TRUE(hidPosts(service).empty());
}

TEST(RemoteInput, TextIsTypedOneScalarAtATime) {
  ServiceProcess service(options());
  posted(service, {{"type", "text"}, {"text", ""}});
  EXPECT_TRUE(hidPosts(service).empty());
  posted(service, {{"type", "key"}, {"keyCode", 56}, {"down", true}});
  hidPosts(service);
  posted(service, {{"type", "text"}, {"text", "e\xCC\x81\xF0\x9F\x98\x80"}});  // e, combining acute, 😀
  auto posts = hidPosts(service);
  ASSERT_EQ(posts.size(), 6u);
  const char* units[] = {"e", "\xCC\x81", "\xF0\x9F\x98\x80"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(posts[i]["type"], i % 2 ? 11 : 10);
    EXPECT_EQ(posts[i]["keyCode"], 0);
    EXPECT_EQ(posts[i]["flags"], 0) << "typed text ignores held modifiers";
    EXPECT_EQ(posts[i]["unicode"], units[i / 2]);
  }
  std::string longest;
  for (int i = 0; i < 2048; ++i) longest += "\xF0\x9F\x98\x80";  // 4096 UTF-16 units
  posted(service, {{"type", "text"}, {"text", longest}});
  EXPECT_EQ(hidPosts(service).size(), 4096u);
  std::string tooLong = "a" + longest;
  auto response = input(service, {{"type", "text"}, {"text", tooLong}});
  EXPECT_EQ(response["error"], json::value("The operation couldn\xE2\x80\x99t be completed. (ComputerUse error 42.)"));
  EXPECT_TRUE(hidPosts(service).empty());
}

TEST(RemoteInput, PressesNearbyWithinTheIntervalCountAsMultiClicks) {
  ServiceProcess service(options(R"({"doubleClickInterval": 5})"));
  auto clickStates = [&](std::vector<std::pair<double, double>> presses) {
    for (auto [x, y] : presses) {
      posted(service, down(0, x, y));
      posted(service, up(0, x, y));
    }
    std::vector<int64_t> states;
    for (auto& post : hidPosts(service)) states.push_back(post["clickState"].as_int64());
    posted(service, {{"type", "release"}});
    return states;
  };
  EXPECT_EQ(clickStates({{100, 100}, {102, 103}, {101, 101}, {100, 100}}),
            (std::vector<int64_t>{1, 1, 2, 2, 3, 3, 1, 1}));
  EXPECT_EQ(clickStates({{100, 100}, {105, 100}}), (std::vector<int64_t>{1, 1, 1, 1}));

  // A move of more than 4 points breaks the sequence; another button starts its own.
  posted(service, down(0, 100, 100));
  posted(service, up(0, 100, 100));
  posted(service, {{"type", "pointer"}, {"phase", "move"}, {"button", 0}, {"x", 200}, {"y", 200}});
  posted(service, {{"type", "pointer"}, {"phase", "move"}, {"button", 0}, {"x", 100}, {"y", 100}});
  posted(service, down(0, 100, 100));
  posted(service, down(2, 100, 100));
  auto posts = hidPosts(service);
  ASSERT_EQ(posts.size(), 6u);
  EXPECT_EQ(posts[4]["clickState"], 1);
  EXPECT_EQ(posts[5]["clickState"], 1);
}

TEST(RemoteInput, MovesDragTheHeldButton) {
  ServiceProcess service(options());
  posted(service, {{"type", "pointer"}, {"phase", "move"}, {"button", 2}, {"x", 1.5}, {"y", 2.5}});
  posted(service, down(2, 10, 10));
  posted(service, down(1, 10, 10));
  posted(service, {{"type", "pointer"}, {"phase", "move"}, {"button", 0}, {"x", 20}, {"y", 20}});
  posted(service, up(2, 20, 20));
  posted(service, {{"type", "pointer"}, {"phase", "move"}, {"button", 0}, {"x", 30}, {"y", 30}});
  auto posts = hidPosts(service);
  ASSERT_EQ(posts.size(), 6u);
  EXPECT_EQ(posts[0], json::parse(R"({"type": 5, "x": 1.5, "y": 2.5, "button": 1, "flags": 0})"));
  EXPECT_EQ(posts[3], json::parse(R"({"type": 7, "x": 20.0, "y": 20.0, "button": 1, "flags": 0})"))
      << "right wins over middle";
  EXPECT_EQ(posts[4]["type"], 4);
  EXPECT_EQ(posts[5], json::parse(R"({"type": 27, "x": 30.0, "y": 30.0, "button": 2, "flags": 0})"));
  auto dump = service.control({{"op", "dump"}});
  EXPECT_EQ(dump["world"].as_object()["pointer"], json::parse(R"({"x": 30.0, "y": 30.0})"))
      << "input at the HID tap moves the pointer";
}

TEST(RemoteInput, InvalidInputIsRefusedWithoutPosting) {
  ServiceProcess service(options());
  const std::string code42 = "The operation couldn\xE2\x80\x99t be completed. (ComputerUse error 42.)";
  struct Case {
    json::object params;
    std::string error;
  } cases[] = {
      {{{"type", "nope"}}, "Invalid remote desktop input"},
      {{}, "Invalid remote desktop input"},
      {{{"type", "pointer"}, {"phase", "drag"}, {"button", 0}}, code42},
      {{{"type", "pointer"}, {"phase", "down"}, {"button", 3}}, code42},
      {{{"type", "pointer"}, {"phase", "down"}, {"button", -1}}, code42},
      {{{"type", "pointer"}, {"phase", "down"}, {"button", 1e300}}, code42},
      {{{"type", "key"}, {"keyCode", 65536}, {"down", true}}, code42},
      {{{"type", "key"}, {"keyCode", -1}, {"down", true}}, code42},
      {{{"type", "wheel"}, {"dx", 3e9}}, code42},
  };
  for (const Case& c : cases) {
    auto response = input(service, c.params);
    EXPECT_EQ(response["ok"], false) << json::serialize(c.params);
    EXPECT_EQ(response["error"], json::value(c.error)) << json::serialize(c.params);
  }
  EXPECT_TRUE(hidPosts(service).empty());
}

TEST(RemoteInput, WithoutTrustOnlyReleaseAndHeartbeatWork) {
  ServiceProcess service(options(R"({"trusted": false})"));
  posted(service, {{"type", "heartbeat"}});
  posted(service, {{"type", "release"}});
  for (const char* type : {"key", "text", "wheel", "pointer", "nope"}) {
    EXPECT_EQ(input(service, {{"type", type}})["error"], "Remote desktop requires Accessibility permission") << type;
  }
}

TEST(RemoteInput, EventCreationFailureKeepsTheBookkeeping) {
  ServiceProcess service(options(R"({"failEventCreation": ["mouse"]})"));
  EXPECT_EQ(input(service, down(0, 5, 5))["error"],
            "The operation couldn\xE2\x80\x99t be completed. (ComputerUse error 41.)");
  ASSERT_EQ(service.control(json::parse(R"({"op": "setWorld", "failEventCreation": []})").as_object())["ok"], true);
  posted(service, {{"type", "release"}});
  auto posts = hidPosts(service);
  ASSERT_EQ(posts.size(), 1u) << "the button that went down stays held until a release";
  EXPECT_EQ(posts[0]["type"], 2);
}

TEST(RemoteInput, WatchdogReleasesAfterTenSilentSeconds) {
  ServiceProcess silent(options());
  ServiceProcess beating(options());
  auto started = std::chrono::steady_clock::now();
  posted(silent, down(0, 10, 10));
  posted(beating, down(0, 10, 10));
  hidPosts(silent);
  hidPosts(beating);
  // Nothing before 10 s.
  std::this_thread::sleep_for(9s);
  EXPECT_TRUE(hidPosts(silent).empty());
  // Released between 10 and 12 s (plus a generous margin); heartbeats keep the other held.
  std::vector<json::object> released;
  while (released.empty() && std::chrono::steady_clock::now() - started < 16s) {
    posted(beating, {{"type", "heartbeat"}});
    std::this_thread::sleep_for(500ms);
    released = hidPosts(silent);
  }
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0], json::parse(R"({"type": 2, "x": 10.0, "y": 10.0, "button": 0, "flags": 0})"));
  EXPECT_TRUE(hidPosts(beating).empty());
}

}  // namespace
}  // namespace deskhand::testing
