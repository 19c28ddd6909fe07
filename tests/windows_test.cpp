// Window state, the window server's list, screenshots and window watching, through the built
// program and the simulated desktop's control socket.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kWorld = R"({
  "apps": [
    {"pid": 300, "bundleId": "com.example.Browser", "name": "Browser", "bundlePath": "/Applications/Browser.app",
     "executablePath": "/Applications/Browser.app/Contents/MacOS/Browser",
     "ax": {"title": "Browser", "focusedWindow": "main", "windows": [
       {"id": "main", "role": "AXWindow", "title": "Start Page", "windowNumber": 31, "position": [10.5, -0.5], "size": [800, 600]},
       {"id": "small", "role": "AXWindow", "title": "Downloads", "windowNumber": 32, "minimized": true, "position": [5, 5]},
       {"id": "stuck", "role": "AXWindow", "title": "Stuck", "minimized": true, "setResults": {"AXMinimized": -25200}}]}},
    {"pid": 301, "name": "Bare", "hidden": true,
     "ax": {"windows": [{"id": "bare", "role": "AXWindow", "title": "Bare", "minimized": true, "windowNumber": 40}]}},
    {"pid": 302, "bundleId": "com.example.Quiet", "ax": {}}
  ],
  "processes": [{"pid": 310, "executablePath": "/Applications/Browser.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper"},
                {"pid": 311, "executablePath": "/Applications/Browser.app2/x"}],
  "windows": [
    {"id": 31, "pid": 300, "owner": "Browser", "title": "Start Page", "layer": 0, "onScreen": true, "bounds": {"x": 10.5, "y": -0.5, "w": 800, "h": 600}},
    {"id": 33, "pid": 310, "owner": "Helper", "layer": 3, "onScreen": false, "bounds": {"x": 0, "y": 0, "w": 1.5, "h": 40}},
    {"pid": 300, "owner": "Browser", "bounds": {"x": 0, "y": 0, "w": 20, "h": 20}},
    {"id": 34, "pid": 311, "bounds": {"x": 0, "y": 0, "w": 50, "h": 50}},
    {"id": 35, "pid": 300, "bounds": {"x": 0, "y": 0, "w": 1, "h": 50}},
    {"id": 36, "pid": 300, "bounds": "malformed"},
    {"id": 37, "bounds": {"x": 0, "y": 0, "w": 50, "h": 50}},
    {"id": 38, "pid": 0, "bounds": {"x": 0, "y": 0, "w": 50, "h": 50}},
    {"id": 40, "pid": 301, "owner": "Bare", "onScreen": false, "bounds": {"x": 1, "y": 2, "w": 300, "h": 200}}
  ]})";

ServiceOptions withWorld(const char* world) {
  ServiceOptions options;
  options.worldJson = world;
  return options;
}

json::object result(const json::object& response) {
  EXPECT_EQ(response.at("ok"), true) << json::serialize(response);
  return response.contains("result") && response.at("result").is_object() ? response.at("result").as_object()
                                                                          : json::object{};
}

TEST(Windows, AppWindowsReportsTheAccessibilityWindows) {
  ServiceProcess service(withWorld(kWorld));
  json::object state = result(service.call("appWindows", {{"app", "browser"}}));
  EXPECT_EQ(state, json::parse(R"({"trusted": true, "id": "com.example.Browser", "name": "Browser", "pid": 300,
    "hidden": false, "terminated": false, "windows": [
    {"index": 0, "title": "Start Page", "role": "AXWindow", "minimized": false, "focused": true, "x": 11, "y": -1, "w": 800, "h": 600},
    {"index": 1, "title": "Downloads", "role": "AXWindow", "minimized": true, "focused": false, "x": 5, "y": 5, "w": 0, "h": 0},
    {"index": 2, "title": "Stuck", "role": "AXWindow", "minimized": true, "focused": false, "x": 0, "y": 0, "w": 0, "h": 0}]})"));

  json::object quiet = result(service.call("appWindows", {{"pid", 302}}));
  EXPECT_EQ(quiet.at("windows"), json::array{});
  EXPECT_EQ(quiet.at("name"), "com.example.Quiet");

  auto missing = service.call("appWindows", {{"app", "Nothing"}});
  EXPECT_EQ(missing.at("error"), "No matching running app");
}

TEST(Windows, RestoreUnminimisesAndUnhides) {
  ServiceProcess service(withWorld(kWorld));
  json::object browser = result(service.call("restoreAppWindows", {{"pid", 300}}));
  EXPECT_EQ(browser.at("restored"), 1);  // "Stuck" refuses
  EXPECT_EQ(browser.at("windows").as_array()[1].at("minimized"), false);
  EXPECT_EQ(browser.at("windows").as_array()[2].at("minimized"), true);

  json::object bare = result(service.call("restoreAppWindows", {{"app", "Bare"}}));
  EXPECT_EQ(bare.at("restored"), 1);
  EXPECT_EQ(bare.at("hidden"), false);
  EXPECT_EQ(bare.at("id"), "Bare");

  EXPECT_EQ(service.call("restoreAppWindows", {{"pid", 999}}).at("error"), "No matching running app");
}

TEST(Windows, WindowServerWindowsIncludeHelpersInsideTheBundle) {
  ServiceProcess service(withWorld(kWorld));
  json::object state = result(service.call("windowServerWindows", {{"app", "com.example.Browser"}}));
  EXPECT_EQ(state, json::parse(R"({"id": "com.example.Browser", "name": "Browser", "pid": 300,
    "rootPath": "/Applications/Browser.app", "windows": [
    {"id": 31, "pid": 300, "owner": "Browser", "title": "Start Page", "layer": 0, "onScreen": true,
     "x": 11, "y": -1, "w": 800, "h": 600, "path": "/Applications/Browser.app/Contents/MacOS/Browser"},
    {"id": 33, "pid": 310, "owner": "Helper", "title": "", "layer": 3, "onScreen": false, "x": 0, "y": 0, "w": 2, "h": 40,
     "path": "/Applications/Browser.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper"},
    {"id": 0, "pid": 300, "owner": "Browser", "title": "", "layer": 0, "onScreen": false, "x": 0, "y": 0, "w": 20, "h": 20,
     "path": "/Applications/Browser.app/Contents/MacOS/Browser"}]})"));

  json::object bare = result(service.call("windowServerWindows", {{"pid", 301}}));
  EXPECT_EQ(bare.at("rootPath"), "");
  EXPECT_EQ(bare.at("windows").as_array().size(), 1u);
  EXPECT_EQ(service.call("windowServerWindows", {{"app", "Nothing"}}).at("error"), "No matching running app");
}

TEST(Windows, CatalogListsEverySizeableOwnedWindow) {
  ServiceProcess service(withWorld(kWorld));
  auto response = service.call("windowCatalog", {{"ignored", true}});
  ASSERT_EQ(response.at("ok"), true);
  std::vector<int64_t> ids;
  for (const auto& row : response.at("result").as_array()) ids.push_back(row.at("id").as_int64());
  EXPECT_EQ(ids, (std::vector<int64_t>{31, 33, 34, 40}));
  EXPECT_EQ(response.at("result").as_array()[3],
            json::parse(R"({"id": 40, "pid": 301, "owner": "Bare", "title": "", "layer": 0, "onScreen": false,
                            "x": 1, "y": 2, "w": 300, "h": 200})"));
}

TEST(Windows, CaptureComesBackAsOneLine) {
  ServiceProcess service(withWorld(kWorld));
  auto png = result(service.call("captureWindow", {{"windowId", 31}, {"guiCapture", true}}));
  EXPECT_EQ(png.at("mediaType"), "image/png");
  EXPECT_EQ(png.at("width"), 1600);
  EXPECT_EQ(png.at("height"), 1200);
  EXPECT_EQ(std::string_view(png.at("dataBase64").as_string()).substr(0, 8), "iVBORw0K");  // the PNG signature
  auto jpeg = result(service.call("captureWindow", {{"windowId", 31}, {"maxWidth", 640}}));
  EXPECT_EQ(jpeg.at("width"), 640);
  EXPECT_EQ(jpeg.at("height"), 480);
  EXPECT_EQ(std::string_view(jpeg.at("dataBase64").as_string()).substr(0, 4), "/9j/");  // JPEG start of image
  EXPECT_EQ(service.call("captureWindow", {{"windowId", 0}}).at("error"), "Missing window id");
}

// Collects event lines until `count` have come, then makes sure no more follow.
std::vector<json::object> events(ServiceProcess& service, size_t count) {
  std::vector<json::object> seen;
  for (auto& line : service.takeBuffered()) {
    if (line.contains("event")) seen.push_back(line);
  }
  while (seen.size() < count) {
    auto line = service.readLine(5s);
    if (!line) break;
    if (line->contains("event")) seen.push_back(*line);
  }
  while (auto extra = service.readLine(300ms)) {
    if (extra->contains("event")) {
      seen.push_back(*extra);
    }
  }
  return seen;
}

struct Expected {
  const char* notification;
  const char* title;
  int64_t windowId;  // 0: no "windowId"
  int64_t pid;
  const char* appId;
};

void expectEvents(const std::vector<json::object>& seen, const std::vector<Expected>& expected) {
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    const json::object& e = seen[i];
    const Expected& x = expected[i];
    SCOPED_TRACE(json::serialize(e));
    EXPECT_EQ(e.at("version"), 1);
    EXPECT_EQ(e.at("event"), "windowLifecycle");
    EXPECT_EQ(e.at("notification"), x.notification);
    EXPECT_EQ(e.at("title"), x.title);
    EXPECT_EQ(e.at("pid"), x.pid);
    EXPECT_EQ(e.at("appId"), x.appId);
    EXPECT_TRUE(e.at("at").is_int64());
    if (x.windowId) {
      EXPECT_EQ(e.at("windowId"), x.windowId);
    } else {
      EXPECT_FALSE(e.contains("windowId"));
    }
    EXPECT_FALSE(e.contains("id"));
    EXPECT_FALSE(e.contains("ok"));
  }
}

void control(ServiceProcess& service, const json::object& command) {
  auto answer = service.control(command);
  ASSERT_EQ(answer.at("ok"), true) << json::serialize(command) << " -> " << json::serialize(answer);
}

TEST(Windows, WatchedWindowChangesBecomeLifecycleEvents) {
  ServiceProcess service(withWorld(kWorld));
  EXPECT_EQ(result(service.call("watchApp", {{"app", "Browser"}})),
            json::parse(R"({"pid": 300, "watching": true, "windows": 3})"));
  // Watching again changes nothing, and doubles nothing.
  EXPECT_EQ(result(service.call("watchApp", {{"pid", 300}})),
            json::parse(R"({"pid": 300, "watching": true, "existing": true})"));

  const auto before = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Titles are read when the event is built, so each change is awaited before the next.
  const std::string app = "com.example.Browser";
  struct Step {
    json::object command;
    std::vector<Expected> expected;
  };
  const Step steps[] = {
      {{{"op", "moveWindow"}, {"window", 31}, {"x", 40}, {"y", 60}}, {{"AXMoved", "Start Page", 31, 300, app.c_str()}}},
      {{{"op", "resizeWindow"}, {"window", 31}, {"w", 640}, {"h", 480}},
       {{"AXResized", "Start Page", 31, 300, app.c_str()}}},
      {{{"op", "setTitle"}, {"element", "main"}, {"title", "Renamed"}},
       {{"AXTitleChanged", "Renamed", 31, 300, app.c_str()}}},
      {{{"op", "minimize"}, {"element", "small"}}, {{"AXWindowMiniaturized", "Downloads", 32, 300, app.c_str()}}},
      {{{"op", "deminimize"}, {"element", "small"}}, {{"AXWindowDeminiaturized", "Downloads", 32, 300, app.c_str()}}},
      {{{"op", "hideApp"}, {"pid", 300}}, {{"AXApplicationHidden", "Browser", 0, 300, app.c_str()}}},
      {{{"op", "showApp"}, {"pid", 300}}, {{"AXApplicationShown", "Browser", 0, 300, app.c_str()}}},
      {{{"op", "focusWindow"}, {"element", "small"}},
       {{"AXFocusedWindowChanged", "Downloads", 32, 300, app.c_str()},
        {"AXMainWindowChanged", "Downloads", 32, 300, app.c_str()}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(json::serialize(step.command));
    control(service, step.command);
    std::vector<json::object> seen = events(service, step.expected.size());
    expectEvents(seen, step.expected);
    if (!seen.empty()) {
      EXPECT_GE(seen[0].at("at").as_int64(), before);
    }
  }

  // A window opened after the watch began is followed too; a closed one reports its end.
  control(service, {{"op", "openWindow"},
                    {"pid", 300},
                    {"window", json::parse(R"({"id": 50, "pid": 300, "bounds": {"x": 0, "y": 0, "w": 300, "h": 200}})")},
                    {"element", json::parse(R"({"id": "late", "role": "AXWindow", "title": "Late"})")}});
  expectEvents(events(service, 1), {{"AXWindowCreated", "Late", 50, 300, "com.example.Browser"}});
  control(service, {{"op", "moveWindow"}, {"window", 50}, {"x", 1}, {"y", 2}});
  expectEvents(events(service, 1), {{"AXMoved", "Late", 50, 300, "com.example.Browser"}});
  control(service, {{"op", "closeWindow"}, {"window", 50}});
  std::vector<json::object> seen = events(service, 1);
  ASSERT_EQ(seen.size(), 1u);
  // The destroyed window no longer answers: its last title read, and no window number.
  EXPECT_EQ(seen[0].at("notification"), "AXUIElementDestroyed");
  EXPECT_EQ(seen[0].at("title"), "Late");
  EXPECT_FALSE(seen[0].contains("windowId"));
  EXPECT_EQ(service.closeAndWait(), 0);
  EXPECT_EQ(service.stderrText(), "");
}

TEST(Windows, WatchReportsObserverFailuresAndUnknownApps) {
  ServiceProcess service(withWorld(R"({"apps": [{"pid": 77, "name": "Locked", "observerError": -25204}]})"));
  EXPECT_EQ(result(service.call("watchApp", {{"pid", 77}})),
            json::parse(R"({"pid": 77, "watching": false, "code": -25204})"));
  auto missing = service.call("watchApp", {{"app", "  "}});
  EXPECT_EQ(missing.at("ok"), false);
  EXPECT_EQ(missing.at("error"), "No matching running app");
}

}  // namespace
}  // namespace deskhand::testing
