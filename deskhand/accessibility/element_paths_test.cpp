#include "deskhand/accessibility/element_paths.h"

#include <gtest/gtest.h>

#include "deskhand/core/service_error.h"
#include "deskhand/platform/sim/sim_accessibility.h"
#include "deskhand/testing/sim_fixture.h"

namespace deskhand {
namespace {

using testing::jsonObject;
using testing::SimFixture;

const char* kWorld = R"({"apps": [{"pid": 300, "name": "Form", "ax": {
  "children": [{"id": "menubar", "role": "AXMenuBar"}],
  "popups": [{"id": "popup", "role": "AXMenu", "position": [500, 500], "size": [100, 60], "children": [
    {"id": "popup.item", "role": "AXMenuItem", "position": [500, 504], "size": [100, 20]}]}],
  "windows": [{"id": "win", "role": "AXWindow", "position": [0, 0], "size": [400, 300], "children": [
    {"id": "ok", "role": "AXButton", "actions": ["AXPress"], "position": [10.5, 20], "size": [80, 24]},
    {"id": "label", "role": "AXStaticText", "value": "Hello"},
    {"id": "field", "role": "AXTextField", "value": "old", "settable": ["AXValue", "AXFocused"]},
    {"id": "broken", "role": "AXTextField", "settable": {"AXValue": -25200}},
    {"id": "refusing", "role": "AXButton", "actions": ["AXPress"], "actionResults": {"AXPress": -25204},
     "settable": ["AXValue"], "setResults": {"AXValue": -25205}}
  ]}]}}],
  "windows": [
    {"id": 950, "pid": 300, "layer": 101, "onScreen": true, "bounds": {"x": 500, "y": 500, "w": 100, "h": 60}},
    {"id": 10, "pid": 300, "layer": 0, "onScreen": true, "bounds": {"x": 0, "y": 0, "w": 400, "h": 300}}
  ]})";

const char* kCurrentWindow = R"("expectedWindow": {"windowId": 10, "pid": 300, "x": 0, "y": 0, "w": 400, "h": 300})";
const char* kOtherWindow = R"("expectedWindow": {"windowId": 10, "pid": 300, "x": 5, "y": 0, "w": 400, "h": 300})";

class ElementPaths : public ::testing::Test {
 protected:
  SimFixture fixture{kWorld, /*keepLog=*/true};

  // The id of the element a path names, "" for none.
  std::string resolve(const std::string& path) {
    auto element = axElement(fixture.platform(), 300, path);
    if (!element) return "";
    auto node = sim::simNode(*element, fixture.desktop());
    return fixture.desktop().withWorld([&](sim::World& w) { return w.elements.at(node.value()).name; });
  }
  JsonObject perform(const std::string& params) {
    return performNativeAXAction(fixture.platform(), 300, jsonObject(params));
  }
  JsonObject set(const std::string& params) { return setNativeAXValue(fixture.platform(), 300, jsonObject(params)); }
  std::string valueOf(const std::string& id) {
    auto node = fixture.desktop().withWorld([&](sim::World& w) { return w.elementNamed(id); });
    auto result = fixture.platform().accessibility.copyAttributeValue(sim::simElement(fixture.desktop(), *node),
                                                                      "AXValue");
    auto* text = std::get_if<std::string>(&result.value);
    return text ? *text : "(not a string)";
  }
};

TEST_F(ElementPaths, ResolvesOnlyWellFormedPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {".", ""}, {"..", ""}, {"x0", ""}, {"W0", ""}, {"w", ""}, {"w-1", ""}, {"w1", ""},
      {"w0", "win"}, {"w00", "win"}, {"w+0", "win"}, {"w-0", "win"}, {"w0..2", "field"}, {".w0.2.", "field"},
      {"w0.+2", "field"}, {"w0.-1", ""}, {"w0.5", ""}, {"w0.2.0", ""}, {"w0.1e0", ""}, {"w0. 1", ""},
      {"w0.0x1", ""}, {"w0.+", ""}, {"w0.-", ""}, {"w0.+-1", ""}, {"w 0", ""}, {"w0x", ""},
      {"w9223372036854775807", ""}, {"w9223372036854775808", ""}, {"w-9223372036854775808", ""},
      {"w0.99999999999999999999999999", ""}, {"w0.18446744073709551616", ""},
      {"a0", "menubar"}, {"a1", ""},
      {"p950", "popup"}, {"p+950", "popup"}, {"p950.0", "popup.item"}, {"p42", ""}, {"p-1", ""}, {"p10", ""},
      {"p4294967296", ""}, {"p4294968246", ""}, {"P950", ""}, {"\xff", ""}, {"w\xd9\xa0", ""},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(resolve(path), id) << path;
}

TEST_F(ElementPaths, PerformsOfferedActions) {
  const std::pair<std::string, const char*> cases[] = {
      {R"({"path": "w0.9", "action": "AXPress"})", R"({"status":"not-found"})"},
      {R"({"path": "w0.0", "action": "AXShowMenu"})", R"({"status":"unsupported","box":{"x":11,"y":20,"w":80,"h":24}})"},
      {R"({"path": "w0.0"})", R"({"status":"unsupported","box":{"x":11,"y":20,"w":80,"h":24}})"},
      {R"({"path": "w0.0", "action": "axpress"})", R"({"status":"unsupported","box":{"x":11,"y":20,"w":80,"h":24}})"},
      {R"({"path": "w0.4", "action": "AXPress"})", R"({"status":"error","code":-25204})"},
      {R"({"path": "w0.0", "action": "AXShowMenu", )" + std::string(kOtherWindow) + "}",
       R"({"status":"unsupported","box":{"x":11,"y":20,"w":80,"h":24}})"},
      {R"({"path": "w0.0", "action": "AXPress", )" + std::string(kOtherWindow) + "}",
       R"({"status":"stale-window","posted":false,"windowChanged":true})"},
      {R"({"path": "w0.0", "action": "AXPress", )" + std::string(kCurrentWindow) + "}",
       R"({"status":"ok","box":{"x":11,"y":20,"w":80,"h":24}})"},
  };
  for (const auto& [params, expected] : cases) EXPECT_EQ(perform(params), jsonObject(expected)) << params;
  auto actions = fixture.logOf("action");
  ASSERT_EQ(actions.size(), 2u);  // the refused one and the last
  EXPECT_EQ(actions[1].at("element"), "ok");
  EXPECT_EQ(actions[1].at("action"), "AXPress");
}

TEST_F(ElementPaths, SetsSettableValues) {
  EXPECT_EQ(set(R"({"path": "w0.1", "value": "x"})"), jsonObject(R"({"status":"unsupported","posted":false})"));
  EXPECT_EQ(set(R"({"path": "w0.3", "value": "x"})"),
            jsonObject(R"({"status":"error","code":-25200,"posted":false})"));
  EXPECT_TRUE(fixture.logOf("set").empty());  // nothing touched, not even the focus
  EXPECT_EQ(set(R"({"path": "w0.4", "value": "x"})"), jsonObject(R"({"status":"error","code":-25205})"));
  EXPECT_EQ(set(R"({"path": "w7", "value": "x"})"), jsonObject(R"({"status":"not-found"})"));

  fixture.logOf("set");
  EXPECT_EQ(set(R"({"path": "w0.2", "value": "new \u00e9"})"), jsonObject(R"({"status":"ok"})"));
  EXPECT_EQ(valueOf("field"), "new \u00e9");
  auto sets = fixture.logOf("set");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].at("attribute"), "AXFocused");
  EXPECT_EQ(sets[1].at("attribute"), "AXValue");

  // Only strings are values: a number becomes the empty string.
  EXPECT_EQ(set(R"({"path": "w0.2", "value": 5})"), jsonObject(R"({"status":"ok"})"));
  EXPECT_EQ(valueOf("field"), "");
}

TEST_F(ElementPaths, StopsWhenTheWindowMovesAfterTheFocus) {
  fixture.desktop().runCommand(jsonObject(R"({"op": "when", "trigger": {"set": {"element": "field",
      "attribute": "AXFocused"}}, "then": [{"op": "moveWindow", "window": 10, "x": 30, "y": 0}]})"));
  EXPECT_EQ(set(R"({"path": "w0.2", "value": "new", )" + std::string(kCurrentWindow) + "}"),
            jsonObject(R"({"status":"stale-window","posted":false,"windowChanged":true})"));
  EXPECT_EQ(valueOf("field"), "old");
  auto sets = fixture.logOf("set");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].at("attribute"), "AXFocused");
}

TEST_F(ElementPaths, MethodsNeedTheirApplication) {
  for (auto [method, code] : {std::pair{&performAXAction, 12}, std::pair{&setAXValue, 13}}) {
    try {
      method(fixture.platform(), jsonObject(R"({"app": "Elsewhere", "path": "w0"})"));
      ADD_FAILURE();
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(e.message(), "No matching running app");
    }
  }
  EXPECT_EQ(performAXAction(fixture.platform(), jsonObject(R"({"app": "Form", "path": "w0.0", "action": "AXPress"})")),
            jsonObject(R"({"status":"ok","box":{"x":11,"y":20,"w":80,"h":24}})"));
}

}  // namespace
}  // namespace deskhand
