/*
 * Checks parseKeyCombination against a table of names and strokesForText against two texts. Key
 * codes are written as plain numbers, so a changed entry in the lookup tables shows up here. The
 * refused combinations cover a missing key, an unknown modifier, an unknown key name and empty
 * input.
 */
#include "deskhand/mcp/key_codes.h"

#include <gtest/gtest.h>

namespace deskhand::mcp {
namespace {

TEST(KeyCodes, CombinationsName) {
  const struct {
    const char* combination;
    std::optional<KeyStroke> stroke;
  } cases[] = {
      {"a", KeyStroke{0, 0}},
      {"A", KeyStroke{0, 0}},  // a key, not a character: no shift
      {"cmd+s", KeyStroke{1, kCommandFlag}},
      {"Shift+Tab", KeyStroke{48, kShiftFlag}},
      {"ctrl + alt + F4", KeyStroke{118, kControlFlag | kOptionFlag}},
      {"cmd+shift+z", KeyStroke{6, kCommandFlag | kShiftFlag}},
      {"Return", KeyStroke{36, 0}},
      {"escape", KeyStroke{53, 0}},
      {"PageDown", KeyStroke{121, 0}},
      {"+", KeyStroke{24, 0}},
      {"cmd++", KeyStroke{24, kCommandFlag}},
      {"space", KeyStroke{49, 0}},
      {" ", KeyStroke{49, 0}},
      {"shift+ ", KeyStroke{49, kShiftFlag}},
      {"primary+s", KeyStroke{1, kControlFlag}},  // the Linux desktops' shortcut key
      {"Primary+Shift+z", KeyStroke{6, kControlFlag | kShiftFlag}},
      {"cmd+", std::nullopt},
      {"cmd", std::nullopt},
      {"hyper+a", std::nullopt},
      {"F42", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseKeyCombination(c.combination), c.stroke) << c.combination;
  }
  // The same name follows the flag passed in instead of the Control default.
  EXPECT_EQ(parseKeyCombination("primary+s", kCommandFlag), (KeyStroke{1, kCommandFlag}));
}

TEST(KeyCodes, TextTypesOnTheUsLayout) {
  Typing typing = strokesForText("Hi!\r\n\tz");
  EXPECT_EQ(typing.untypable, "");
  // Seven characters give six strokes: "H" and "!" carry shift, and CR LF becomes the single
  // Return, 36.
  EXPECT_EQ(typing.strokes, (std::vector<KeyStroke>{{4, kShiftFlag}, {34, 0}, {18, kShiftFlag}, {36, 0}, {48, 0}, {6, 0}}));

  Typing foreign = strokesForText("café 😀 é");
  // The letters and spaces that can be typed are left out, and the second "é" is not repeated.
  EXPECT_EQ(foreign.untypable, "é😀");
}

}  // namespace
}  // namespace deskhand::mcp
