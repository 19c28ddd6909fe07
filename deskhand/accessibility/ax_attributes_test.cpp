/*
 * Checks the attribute readers against a simulated desktop described in JSON, and the rounding
 * helpers on their own. The fixture looks elements up by the ids in that JSON and reads them
 * through the platform's accessibility interface. The cases cover expected types, wrong types,
 * read errors, a dead element and an empty one.
 */
#include "deskhand/accessibility/ax_attributes.h"

#include <gtest/gtest.h>

#include "deskhand/platform/sim/sim_accessibility.h"
#include "deskhand/testing/sim_fixture.h"

namespace deskhand {
namespace {

using testing::SimFixture;

// "odd" has errors or unexpected types where the readers look for values, and "gone" has ordinary
// values but is marked dead, so its reads must come back neutral. The value of "text" is replaced
// during the test.
const char* kWorld = R"({"apps": [{"pid": 100, "ax": {"role": "AXApplication", "windows": [
  {"id": "checkbox", "role": "AXCheckBox", "value": 1, "position": [10.5, -3.5], "size": [99.5, 20.49],
   "actions": ["AXPress", "AXShowMenu"]},
  {"id": "odd", "role": "AXGroup", "actions": {"error": -25205},
   "attributes": {"AXTitle": 5, "AXValue": 2.5, "AXPosition": {"size": [3, 4]}, "AXSize": {"size": [7.5, 8]},
                  "AXDescription": {"error": -25212}, "AXHelp": true, "AXFocused": 0}},
  {"id": "text", "role": "AXTextArea", "value": "VALUE"},
  {"id": "gone", "role": "AXButton", "title": "Gone", "value": "x", "position": [1, 2], "size": [3, 4],
   "actions": ["AXPress"], "dead": true}
]}}]})";

class AXAttributes : public ::testing::Test {
 protected:
  // Declared before ax, which refers into it. GoogleTest builds a new object for each test, so a
  // changed attribute doesn't carry over.
  SimFixture fixture{kWorld};
  platform::Accessibility& ax = fixture.platform().accessibility;

  // EXPECT_TRUE doesn't stop the test, so an unknown id is reported by name and the lookup goes on
  // with node 0.
  platform::Element element(const std::string& id) {
    auto node = fixture.desktop().withWorld([&](sim::World& w) { return w.elementNamed(id); });
    EXPECT_TRUE(node) << id;
    return sim::simElement(fixture.desktop(), node.value_or(0));
  }
};

TEST_F(AXAttributes, ReadsEveryKindOrItsNeutralValue) {
  const auto checkbox = element("checkbox");
  EXPECT_EQ(axString(ax, checkbox, "AXRole"), "AXCheckBox");
  EXPECT_TRUE(axBool(ax, checkbox, "AXValue"));
  EXPECT_EQ(axScalar(ax, checkbox, "AXValue"), "1");
  EXPECT_EQ(axActions(ax, checkbox), (std::vector<std::string>{"AXPress", "AXShowMenu"}));
  // Halves move away from zero: 10.5 to 11, -3.5 to -4, 99.5 to 100; 20.49 drops to 20.
  EXPECT_EQ(axElementBox(ax, checkbox), (WindowFrame{11, -4, 100, 20}));
  EXPECT_EQ(axString(ax, checkbox, "AXNoSuchAttribute"), "");
  EXPECT_FALSE(axAttribute(ax, checkbox, "AXNoSuchAttribute"));
  ASSERT_TRUE(axAttribute(ax, checkbox, "AXRole"));

  const auto odd = element("odd");
  EXPECT_EQ(axString(ax, odd, "AXTitle"), "");     // a number where a string is expected
  EXPECT_EQ(axScalar(ax, odd, "AXTitle"), "5");
  EXPECT_EQ(axScalar(ax, odd, "AXValue"), "2.5");
  EXPECT_EQ(axScalar(ax, odd, "AXHelp"), "1");
  EXPECT_FALSE(axBool(ax, odd, "AXFocused"));
  // The value is 2.5, and a real that isn't zero counts as true.
  EXPECT_TRUE(axBool(ax, odd, "AXValue"));
  EXPECT_EQ(axString(ax, odd, "AXDescription"), "");
  EXPECT_FALSE(axPoint(ax, odd, "AXPosition"));     // a size box where a point is expected
  EXPECT_EQ(axElementBox(ax, odd), (WindowFrame{0, 0, 8, 8}));
  EXPECT_TRUE(axActions(ax, odd).empty());

  // Title, value, actions and box are all set in the world, so the neutral results come from the
  // element being dead and not from missing data.
  const auto gone = element("gone");
  EXPECT_EQ(axString(ax, gone, "AXTitle"), "");
  EXPECT_EQ(axScalar(ax, gone, "AXValue"), "");
  EXPECT_TRUE(axActions(ax, gone).empty());
  EXPECT_EQ(axElementBox(ax, gone), WindowFrame{});
  EXPECT_EQ(axString(ax, platform::Element(), "AXRole"), "");
}

TEST_F(AXAttributes, ScalarKeepsTheFirst120Characters) {
  const auto text = element("text");
  auto setValue = [&](const std::string& value) {
    fixture.desktop().runCommand(
        boost::json::object{{"op", "setAttribute"}, {"element", "text"}, {"attribute", "AXValue"}, {"value", value}});
  };
  setValue(std::string(500, 'a'));
  EXPECT_EQ(axScalar(ax, text, "AXValue"), std::string(120, 'a'));
  // With 119 letters before it, this pair is the 120th character. Cutting by code points would
  // keep the thumb and lose its skin tone; cutting by bytes would split the emoji.
  const std::string thumbs = "\U0001F44D\U0001F3FD";  // two code points, one character
  setValue(std::string(119, 'a') + thumbs + "bbb");
  EXPECT_EQ(axScalar(ax, text, "AXValue"), std::string(119, 'a') + thumbs);
  // The string reader never shortens.
  EXPECT_EQ(axString(ax, text, "AXValue"), std::string(119, 'a') + thumbs + "bbb");
}

TEST(WindowFrames, RoundHalfAwayFromZeroAndSaturate) {
  EXPECT_EQ(roundedCoordinate(2.5), 3);
  EXPECT_EQ(roundedCoordinate(-2.5), -3);
  EXPECT_EQ(roundedCoordinate(20.49), 20);
  // Both are far outside the int64_t range and must saturate instead of reaching the cast.
  EXPECT_EQ(roundedCoordinate(1e300), INT64_MAX);
  EXPECT_EQ(roundedCoordinate(-1e300), INT64_MIN);
  EXPECT_EQ(roundedCoordinate(std::nan("")), 0);
  EXPECT_EQ(windowFrameJson(WindowFrame{1, 2, 3, 4}), testing::jsonObject(R"({"x":1,"y":2,"w":3,"h":4})"));
}

}  // namespace
}  // namespace deskhand
