// The virtual display of a remote-control session, through the built program.

#include <gtest/gtest.h>

#include <string>

#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;

ServiceOptions world(const std::string& displays) {
  ServiceOptions options;
  options.worldJson = R"({"displays": )" + displays + "}";
  return options;
}

const std::string kHeadless = R"({"online": [], "virtual": "available", "nextVirtualId": 100})";

json::value result(ServiceProcess& service, const std::string& method, json::object params = {}) {
  auto response = service.call(method, std::move(params));
  EXPECT_EQ(response["ok"], true) << json::serialize(response);
  return response["result"];
}

std::string error(ServiceProcess& service, const std::string& method, json::object params = {}) {
  auto response = service.call(method, std::move(params));
  EXPECT_EQ(response["ok"], false) << json::serialize(response);
  return response.contains("error") ? std::string(response["error"].as_string()) : std::string();
}

json::array displayLog(ServiceProcess& service) {
  json::array entries;
  json::object answer = service.control({{"op", "log"}});
  for (auto& entry : answer["entries"].as_array()) {
    if (entry.as_object()["kind"] == "display") entries.push_back(entry);
  }
  return entries;
}

TEST(RemoteDisplay, MachineWithAScreenIsLeftAlone) {
  ServiceProcess service(world(R"({"online": [1, 7], "models": {"7": 1986622068}})"));
  EXPECT_EQ(result(service, "remoteDisplayStatus"),
            json::parse(R"({"supported": true, "headless": false, "displayIds": ["1"]})"))
      << "another virtual display (model \"virt\") is not listed";
  EXPECT_EQ(result(service, "remoteDisplayEnsure", {{"owner", "s1"}}),
            json::parse(R"({"created": false, "skipped": "display-present"})"));
  EXPECT_TRUE(displayLog(service).empty());
}

TEST(RemoteDisplay, HeadlessMachineGetsOneDisplayOwnedByOneSession) {
  ServiceProcess service(world(R"({"online": [7], "models": {"7": 1986622068}, "nextVirtualId": 100})"));
  EXPECT_EQ(result(service, "remoteDisplayStatus"),
            json::parse(R"({"supported": true, "headless": true, "displayIds": []})"));

  EXPECT_EQ(result(service, "remoteDisplayEnsure", {{"owner", "s1"}}),
            json::parse(R"({"displayId": "100", "created": true})"));
  json::array log = displayLog(service);
  ASSERT_EQ(log.size(), 1u);
  json::object created = log[0].as_object();
  EXPECT_EQ(created["op"], "create");
  EXPECT_EQ(created["id"], 100);
  json::object descriptor = created["descriptor"].as_object();
  int64_t serial = descriptor["serialNum"].to_number<int64_t>();
  EXPECT_GE(serial, 1);
  EXPECT_LE(serial, 4294967294);
  EXPECT_EQ(descriptor["serialNumber"], descriptor["serialNum"]);
  descriptor.erase("serialNum");
  descriptor.erase("serialNumber");
  EXPECT_EQ(descriptor, json::parse(R"({"name": "OrvaleAI Remote Display", "queue": "user-interactive",
      "maxPixelsWide": 1920, "maxPixelsHigh": 1080, "sizeInMillimeters": [508.0, 285.75],
      "whitePoint": [0.3127, 0.329], "redPrimary": [0.64, 0.33], "greenPrimary": [0.3, 0.6],
      "bluePrimary": [0.15, 0.06], "vendorID": 20289, "productID": 1})"));
  EXPECT_EQ(created["settings"], json::parse(R"({"modes": [{"width": 1920, "height": 1080, "refreshRate": 60.0}], "hiDPI": 0})"));

  EXPECT_EQ(result(service, "remoteDisplayEnsure", {{"owner", "s1"}, {"width", 800}}),
            json::parse(R"({"displayId": "100", "created": false})"));
  EXPECT_EQ(error(service, "remoteDisplayEnsure", {{"owner", "s2"}}), "虚拟显示器正由另一个远控会话使用。");
  EXPECT_EQ(result(service, "remoteDisplayStatus"),
            json::parse(R"({"supported": true, "headless": true, "displayIds": ["100"], "ownedDisplayId": "100"})"));

  EXPECT_EQ(result(service, "remoteDisplayRelease", {{"owner", "s2"}}), json::parse(R"({"released": false})"));
  EXPECT_EQ(result(service, "remoteDisplayRelease", {{"owner", "s1"}}), json::parse(R"({"released": true})"));
  EXPECT_EQ(result(service, "remoteDisplayRelease", {{"owner", "s1"}}), json::parse(R"({"released": false})"));
  EXPECT_EQ(result(service, "remoteDisplayStatus"),
            json::parse(R"({"supported": true, "headless": true, "displayIds": []})"));
  log = displayLog(service);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], json::parse(R"({"kind": "display", "op": "destroy", "id": 100})"));

  // A new session gets a new display.
  EXPECT_EQ(result(service, "remoteDisplayEnsure", {{"owner", "s2"}, {"width", 640}, {"height", 480}}),
            json::parse(R"({"displayId": "101", "created": true})"));
}

TEST(RemoteDisplay, EnsureRejectsBadOwnersAndSizes) {
  ServiceProcess service(world(kHeadless));
  std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 code units
  std::string owner256;
  for (int i = 0; i < 128; ++i) owner256 += emoji;
  const std::string badOwner = "缺少有效的远控会话标识。";
  const std::string outOfRange = "虚拟显示器尺寸必须在 640×480 至 3840×2160 之间。";
  const std::string invalid = "虚拟显示器尺寸无效。";
  struct Case {
    json::object params;
    std::string error;
  } cases[] = {
      {{}, badOwner},
      {{{"owner", ""}}, badOwner},
      {{{"owner", 5}}, badOwner},
      {{{"owner", owner256 + "a"}}, badOwner},
      {{{"owner", "s"}, {"width", 1280.5}}, outOfRange},
      {{{"owner", "s"}, {"width", 600}}, outOfRange},
      {{{"owner", "s"}, {"width", 4000}}, outOfRange},
      {{{"owner", "s"}, {"height", 2161}}, outOfRange},
      {{{"owner", "s"}, {"height", true}}, outOfRange},
      {{{"owner", "s"}, {"width", "1280"}}, invalid},
      {{{"owner", "s"}, {"height", nullptr}}, invalid},
      {{{"owner", "s"}, {"width", json::object{}}}, invalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error(service, "remoteDisplayEnsure", c.params), c.error) << json::serialize(c.params);
  }
  EXPECT_TRUE(displayLog(service).empty());

  EXPECT_EQ(result(service, "remoteDisplayEnsure", {{"owner", owner256}, {"width", 3840}, {"height", 2160}}),
            json::parse(R"({"displayId": "100", "created": true})"));
  EXPECT_EQ(result(service, "remoteDisplayRelease", {{"owner", owner256}}), json::parse(R"({"released": true})"));
}

TEST(RemoteDisplay, UnusableInterfaceIsReportedNotFatal) {
  const std::string unsupported = "当前 macOS 不提供可用的虚拟显示器接口。";
  const std::string unreadable = "无法读取 macOS 显示器状态，未修改显示器配置。";
  const std::string createFailed = "macOS 未能创建虚拟显示器；请确认已登录图形桌面。";
  struct Case {
    std::string displays;
    std::string status;
    std::string ensureError;
  } cases[] = {
      {R"({"online": [], "virtual": "missing"})",
       R"({"supported": false, "headless": true, "displayIds": [], "reason": ")" + unsupported + "\"}", unsupported},
      {R"({"online": [], "virtual": "throws"})",
       R"({"supported": false, "headless": false, "reason": "macOS 虚拟显示器接口不可用。"})",
       "macOS 虚拟显示器接口不兼容，未能创建显示器。"},
      {R"({"online": null})", R"({"supported": true, "headless": false, "reason": ")" + unreadable + "\"}", unreadable},
      {R"({"online": [], "virtual": "create-fails"})", R"({"supported": true, "headless": true, "displayIds": []})",
       createFailed},
      {R"({"online": [], "virtual": "apply-fails"})", R"({"supported": true, "headless": true, "displayIds": []})",
       createFailed},
  };
  for (const Case& c : cases) {
    ServiceProcess service(world(c.displays));
    EXPECT_EQ(result(service, "remoteDisplayStatus"), json::parse(c.status)) << c.displays;
    EXPECT_EQ(error(service, "remoteDisplayEnsure", {{"owner", "s1"}}), c.ensureError) << c.displays;
    EXPECT_EQ(result(service, "remoteDisplayStatus"), json::parse(c.status)) << c.displays;
    EXPECT_EQ(result(service, "remoteDisplayRelease", {{"owner", "s1"}}), json::parse(R"({"released": false})"));
    EXPECT_TRUE(displayLog(service).empty()) << c.displays;
  }
}

TEST(RemoteDisplay, FailedReleaseKeepsTheDisplayOwned) {
  ServiceProcess service(world(kHeadless));
  ASSERT_EQ(result(service, "remoteDisplayEnsure", {{"owner", "s1"}}),
            json::parse(R"({"displayId": "100", "created": true})"));
  ASSERT_EQ(service.control(json::parse(R"({"op": "setWorld", "displays": {"online": [100], "virtual": "throws"}})")
                                .as_object())["ok"],
            true);
  EXPECT_EQ(error(service, "remoteDisplayRelease", {{"owner", "s1"}}), "macOS 未能释放虚拟显示器。");
  ASSERT_EQ(service.control(json::parse(R"({"op": "setWorld", "displays": {"online": [100]}})").as_object())["ok"],
            true);
  EXPECT_EQ(result(service, "remoteDisplayStatus"),
            json::parse(R"({"supported": true, "headless": true, "displayIds": ["100"], "ownedDisplayId": "100"})"));
  EXPECT_EQ(result(service, "remoteDisplayRelease", {{"owner", "s1"}}), json::parse(R"({"released": true})"));
}

}  // namespace
}  // namespace deskhand::testing
