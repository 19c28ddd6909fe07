#include "deskhand/accessibility/tree_snapshot.h"

#include <gtest/gtest.h>

#include "deskhand/core/service_error.h"
#include "deskhand/testing/sim_fixture.h"

namespace deskhand {
namespace {

using testing::jsonObject;
using testing::SimFixture;

std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// An editor with an open context menu (an application child that also shows as a pop-up
// window), a second menu only in a pop-up window, and two windows.
std::string world() {
  return R"({"apps": [{"pid": 200, "bundleId": "com.example.Editor", "name": "Editor", "ax": {
    "children": [
      {"role": "AXMenuBar", "position": [0, 0], "size": [1280, 25]},
      {"id": "ctx", "role": "AXMenu", "position": [400, 300], "size": [200, 100], "children": [
        {"role": "AXMenuItem", "title": "Cut", "position": [400, 304], "size": [200, 20], "actions": ["AXPress"]},
        {"role": "AXMenuItem", "title": "Copy", "position": [400, 324], "size": [200, 20], "actions": ["AXPress"]}]},
      {"role": "AXMenu", "size": [100, 100]},
      {"role": "AXMenu", "position": [0, 0], "size": [1, 40]}
    ],
    "popups": [
      {"id": "pop.same", "role": "AXMenu", "position": [401, 301], "size": [200, 100]},
      {"id": "pop.other", "role": "AXMenu", "position": [1100, 250], "size": [150, 80], "children": [
        {"role": "AXMenuItem", "title": "Other", "position": [1100, 254], "size": [150, 20]}]}
    ],
    "windows": [
      {"id": "doc", "role": "AXWindow", "title": "Report", "position": [101.5, 198], "size": [801, 602],
       "actions": ["AXRaise"], "children": [
        {"id": "secret", "role": "AXSecureTextField", "value": "hunter2", "position": [110, 210], "size": [200, 20]},
        {"id": "pin", "role": "AXTextField", "title": "One-time code", "value": "123456"},
        {"id": "plain", "role": "AXTextField", "title": "Name", "value": "Alex", "actions": ["AXConfirm"],
         "position": [110.5, -20.5], "size": [200.4, 19.5]},
        {"id": "body", "role": "AXTextArea", "description": ")" + repeated("d", 300) + R"(", "value": ")" +
         repeated("v", 10000) + R"("},
        {"role": "AXGroup", "children": [{"role": "AXGroup", "children": [{"role": "AXButton", "title": "Deep"}]}]}
      ]},
      {"id": "side", "role": "AXWindow", "title": "Notes", "position": [1000, 200], "size": [300, 300],
       "children": [{"role": "AXButton", "title": "OK"}]}
    ]}}],
  "windows": [
    {"id": 900, "pid": 200, "layer": 101, "onScreen": true, "bounds": {"x": 401, "y": 301, "w": 200, "h": 100}},
    {"id": 901, "pid": 200, "layer": 101, "onScreen": true, "bounds": {"x": 1100, "y": 250, "w": 150, "h": 80}},
    {"id": 903, "pid": 200, "layer": 5, "onScreen": true, "bounds": {"x": 0, "y": 0, "w": 1, "h": 40}},
    {"id": 10, "pid": 200, "layer": 0, "onScreen": true, "bounds": {"x": 101.5, "y": 198, "w": 801, "h": 602}},
    {"id": 11, "pid": 200, "layer": 0, "onScreen": true, "bounds": {"x": 1000, "y": 200, "w": 300, "h": 300}}
  ]})";
}

const std::vector<std::string> kAllPaths = {"a1", "a1.0", "a1.1", "p901", "p901.0", "w0", "w0.0", "w0.1",
                                            "w0.2", "w0.3", "w0.4", "w0.4.0", "w0.4.0.0", "w1", "w1.0"};

class TreeSnapshot : public ::testing::Test {
 protected:
  SimFixture fixture{world(), /*keepLog=*/true};

  JsonObject tree(const std::string& params) {
    auto app = fixture.platform().workspace.applicationWithPid(200);
    return nativeAXTree(fixture.platform(), *app, jsonObject(params));
  }
  static std::vector<std::string> paths(const JsonObject& result) {
    std::vector<std::string> out;
    for (const auto& row : result.at("elements").as_array()) out.emplace_back(row.at("path").as_string());
    return out;
  }
  static const JsonObject& row(const JsonObject& result, const std::string& path) {
    for (const auto& r : result.at("elements").as_array()) {
      if (r.at("path") == path.c_str()) return r.as_object();
    }
    throw std::runtime_error("no row " + path);
  }
  std::vector<std::string> prefix(size_t n) { return {kAllPaths.begin(), kAllPaths.begin() + n}; }
};

TEST_F(TreeSnapshot, ListsMenusThenPopupsThenWindowsDepthFirst) {
  JsonObject result = tree(R"({"maxElements": 100, "maxDepth": 30})");
  EXPECT_EQ(paths(result), kAllPaths);
  EXPECT_EQ(result.at("id"), "com.example.Editor");
  EXPECT_EQ(result.at("name"), "Editor");
  EXPECT_EQ(result.at("pid"), 200);
  EXPECT_EQ(result.at("trusted"), true);
  EXPECT_EQ(result.at("scopeMatched"), true);
  EXPECT_EQ(row(result, "w0.2"), jsonObject(R"({"path":"w0.2","role":"AXTextField","subrole":"","label":"Name",
      "valueRedacted":false,"value":"Alex","x":111,"y":-21,"w":200,"h":20,"actions":["AXConfirm"]})"));
  EXPECT_EQ(row(result, "p901.0").at("label"), "Other");
}

TEST_F(TreeSnapshot, ClampsLimits) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({})", prefix(1)},
      {R"({"maxElements": 0, "maxDepth": 30})", prefix(1)},
      {R"({"maxElements": -7, "maxDepth": 30})", prefix(1)},
      {R"({"maxElements": 1.9, "maxDepth": 30})", prefix(1)},
      {R"({"maxElements": 2.9, "maxDepth": 30})", prefix(2)},
      {R"({"maxElements": "50", "maxDepth": 30})", prefix(1)},
      {R"({"maxElements": true, "maxDepth": 30})", prefix(1)},
      {R"({"maxElements": 5000, "maxDepth": 100})", kAllPaths},
      {R"({"maxElements": 1e300, "maxDepth": 1e300})", kAllPaths},
      {R"({"maxElements": -1e300, "maxDepth": -1e300})", prefix(1)},
      {R"({"maxElements": 100})", {"a1", "a1.0", "a1.1", "p901", "p901.0", "w0", "w0.0", "w0.1", "w0.2", "w0.3",
                                   "w0.4", "w1", "w1.0"}},
      {R"({"maxElements": 100, "maxDepth": 2})", {"a1", "a1.0", "a1.1", "p901", "p901.0", "w0", "w0.0", "w0.1",
                                                  "w0.2", "w0.3", "w0.4", "w0.4.0", "w1", "w1.0"}},
      // The limit reached while menus are listed: no pop-up and no window contributes.
      {R"({"maxElements": 3, "maxDepth": 30})", prefix(3)},
      // Reached inside the first window: the second contributes nothing.
      {R"({"maxElements": 9, "maxDepth": 30})", prefix(9)},
  };
  for (const auto& [params, expected] : cases) EXPECT_EQ(paths(tree(params)), expected) << params;
}

TEST_F(TreeSnapshot, NarrowsToOneWindow) {
  const std::vector<std::string> doc = {"a1", "a1.0", "a1.1", "w0", "w0.0", "w0.1", "w0.2", "w0.3", "w0.4",
                                        "w0.4.0", "w0.4.0.0"};
  const std::vector<std::string> side = {"p901", "p901.0", "w1", "w1.0"};
  const std::tuple<const char*, bool, std::vector<std::string>> cases[] = {
      {R"({"x": 100, "y": 200, "w": 800, "h": 600})", true, doc},
      {R"({"x": 100, "y": 200, "w": 803.6, "h": 600})", false, {}},
      {R"({"x": 1000, "y": 200, "w": 300, "h": 300, "title": "Report"})", true, side},
      {R"({"x": 1000, "y": 200, "w": 300, "title": "rEPORT"})", true,
       {"a1", "a1.0", "a1.1", "p901", "p901.0", "w0", "w0.0", "w0.1", "w0.2", "w0.3", "w0.4", "w0.4.0", "w0.4.0.0"}},
      {R"({"x": 1000, "y": 200, "w": 300, "h": "300", "title": "NOTES"})", true,
       {"a1", "a1.0", "a1.1", "p901", "p901.0", "w1", "w1.0"}},
      {R"({"title": ""})", false, {}},
      {R"({})", false, {}},
      {R"({"title": 5})", false, {}},
  };
  for (const auto& [filter, matched, expected] : cases) {
    JsonObject result = tree(std::string(R"({"maxElements": 100, "maxDepth": 30, "window": )") + filter + "}");
    EXPECT_EQ(result.at("scopeMatched"), matched) << filter;
    EXPECT_EQ(paths(result), expected) << filter;
  }
  // Not an object: no filter at all.
  EXPECT_EQ(paths(tree(R"({"maxElements": 100, "maxDepth": 30, "window": "Report"})")), kAllPaths);
  // Two windows with the title: neither is chosen.
  fixture.desktop().runCommand(jsonObject(R"({"op": "setTitle", "element": "side", "title": "report"})"));
  JsonObject twice = tree(R"({"maxElements": 100, "maxDepth": 30, "window": {"title": "Report"}})");
  EXPECT_EQ(twice.at("scopeMatched"), false);
  EXPECT_TRUE(twice.at("elements").as_array().empty());
}

TEST_F(TreeSnapshot, NeverRequestsAProtectedValue) {
  fixture.desktop().logEntries(true);
  JsonObject result = tree(R"({"maxElements": 100, "maxDepth": 30})");
  for (const char* path : {"w0.0", "w0.1"}) {
    EXPECT_EQ(row(result, path).at("valueRedacted"), true) << path;
    EXPECT_EQ(row(result, path).at("value"), "[protected]") << path;
  }
  std::set<std::string> valueReads;
  for (const auto& entry : fixture.logOf("read")) {
    if (entry.at("attribute") == "AXValue") valueReads.insert(std::string(entry.at("element").as_string()));
  }
  EXPECT_FALSE(valueReads.count("secret"));
  EXPECT_FALSE(valueReads.count("pin"));
  EXPECT_TRUE(valueReads.count("plain"));  // the log does see value reads
  EXPECT_TRUE(valueReads.count("body"));
}

TEST_F(TreeSnapshot, CutsValuesButNotLabels) {
  JsonObject result = tree(R"({"maxElements": 100, "maxDepth": 30})");
  EXPECT_EQ(row(result, "w0.3").at("value").as_string(), repeated("v", 120));
  EXPECT_EQ(row(result, "w0.3").at("label").as_string(), repeated("d", 300));
}

TEST_F(TreeSnapshot, SaysWhenRowsWereLeftOut) {
  const struct {
    size_t maxElements;
    bool truncated;
  } cases[] = {{kAllPaths.size(), false}, {kAllPaths.size() - 1, true}, {9, true}, {3, true}};
  for (const auto& c : cases) {
    JsonObject result = tree(R"({"maxDepth": 30, "maxElements": )" + std::to_string(c.maxElements) + "}");
    EXPECT_EQ(result.at("truncated"), c.truncated) << c.maxElements;
    EXPECT_EQ(result.contains("truncatedReason"), c.truncated) << c.maxElements;
    if (c.truncated) EXPECT_EQ(result.at("truncatedReason"), "maxElements");
  }
}

// An application that does not answer is not an empty one.
TEST(TreeSnapshotUnanswered, NothingReadIsTheNotRespondingError) {
  SimFixture fixture(R"({"apps": [{"pid": 5, "name": "Stuck", "ax": {"attributes": {"AXWindows": {"error": -25204}}}}]})");
  auto app = fixture.platform().workspace.applicationWithPid(5);
  try {
    nativeAXTree(fixture.platform(), *app, jsonObject(R"({"maxElements": 10})"));
    FAIL();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), 47);
    EXPECT_EQ(e.message(), "Application not responding: Stuck (pid 5)");
  }
}

TEST(TreeSnapshotUnanswered, AWalkCutShortSaysSo) {
  SimFixture fixture(R"({"apps": [{"pid": 5, "name": "Stuck", "ax": {"windows": [
      {"role": "AXWindow", "title": "Main", "children": [
        {"role": "AXButton", "title": "Read"},
        {"id": "gone", "role": "AXGroup", "attributes": {"AXChildren": {"error": -25202}}},
        {"id": "stuck", "role": "AXGroup", "attributes": {"AXChildren": {"error": -25204}}}]}]}}]})");
  auto app = fixture.platform().workspace.applicationWithPid(5);
  const JsonObject params = jsonObject(R"({"maxElements": 100, "maxDepth": 30})");
  JsonObject result = nativeAXTree(fixture.platform(), *app, params);
  EXPECT_EQ(result.at("elements").as_array().size(), 4u);
  EXPECT_EQ(result.at("truncated"), true);
  EXPECT_EQ(result.at("truncatedReason"), "notResponding");
  // An element that went away while the application is still there cuts nothing short.
  fixture.desktop().runCommand(jsonObject(R"({"op": "setAttribute", "element": "stuck", "attribute": "AXChildren",
                                              "value": {"elements": []}})"));
  result = nativeAXTree(fixture.platform(), *app, params);
  EXPECT_EQ(result.at("truncated"), false);
  EXPECT_FALSE(result.contains("truncatedReason"));
}

TEST(TreeSnapshotUntrusted, AnswersWithoutRows) {
  SimFixture fixture(R"({"trusted": false, "apps": [{"pid": 5, "name": "X", "ax": {"windows": [{"role": "AXWindow"}]}}]})");
  auto app = fixture.platform().workspace.applicationWithPid(5);
  JsonObject result = nativeAXTree(fixture.platform(), *app, jsonObject(R"({"maxElements": 10})"));
  EXPECT_EQ(result, jsonObject(
      R"({"id":"X","name":"X","pid":5,"trusted":false,"scopeMatched":true,"elements":[],"truncated":false})"));
  try {
    axTree(fixture.platform(), jsonObject(R"({"app": "Y"})"));
    FAIL();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), 11);
    EXPECT_EQ(e.message(), "No matching running app");
  }
}

}  // namespace
}  // namespace deskhand
