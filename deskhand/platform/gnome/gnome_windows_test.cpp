/*
 * Checks the two functions that need no running shell, windowRecords and layerOf, on windows built
 * by hand. The first test runs one stack of four windows through different options and compares
 * the numbers that come back, order included; the second maps window types to layers.
 */
#include "deskhand/platform/gnome/gnome_windows.h"

#include <gtest/gtest.h>

namespace deskhand::gnome {
namespace {

ShellWindow window(uint64_t id, const std::string& type, bool onScreen) {
  ShellWindow w;
  w.id = id;
  // A pid above 0 makes windowRecords fill the owner fields, and so call the name callback.
  w.pid = 100;
  w.type = type;
  w.onScreen = onScreen;
  w.frame = platform::Rect{{10, 20}, {300, 200}};
  return w;
}

std::vector<int64_t> numbers(const std::vector<platform::WindowRecord>& records) {
  std::vector<int64_t> out;
  // Reads number unchecked, which holds because windowRecords sets it in each record as an
  // int64_t.
  for (const auto& r : records) out.push_back(std::get<int64_t>(*r.number));
  return out;
}

TEST(GnomeWindowRecords, OptionsSelectFromTheShellsStackingOrder) {
  // Front to back: 1 on screen, 2 minimised, 3 on screen, 4 the desktop. Ids past 32 bits keep
  // their low half as the number.
  const uint64_t high = uint64_t{1} << 32;
  // The first id is 4294967297; its low half is 1, the number the cases use for it.
  const std::vector<ShellWindow> windows = {window(high + 1, "normal", true), window(2, "normal", false),
                                            window(3, "dialog", true), window(4, "desktop", true)};
  using namespace platform;
  struct Case {
    const char* name;
    uint32_t options;
    uint32_t relativeTo;
    std::vector<int64_t> expected;
  } cases[] = {
      {"all", kWindowListOptionAll, 0, {1, 2, 3, 4}},
      {"on screen", kWindowListOptionOnScreenOnly, 0, {1, 3, 4}},
      {"without the desktop", kWindowListOptionOnScreenOnly | kWindowListExcludeDesktopElements, 0, {1, 3}},
      {"above 3", kWindowListOptionOnScreenAboveWindow, 3, {1}},
      {"below 1", kWindowListOptionOnScreenBelowWindow, 1, {3, 4}},
      {"below 1 and itself", kWindowListOptionOnScreenBelowWindow | kWindowListOptionIncludingWindow, 1, {1, 3, 4}},
      {"the minimised one alone", kWindowListOptionIncludingWindow, 2, {2}},
      {"no such window", kWindowListOptionIncludingWindow, 9, {}},
  };
  for (const Case& c : cases) {
    // Comparing whole vectors makes a wrong order fail as well as a wrong choice.
    EXPECT_EQ(numbers(windowRecords(windows, c.options, c.relativeTo, [](const ShellWindow&) { return "app"; })),
              c.expected)
        << c.name;
  }
}

TEST(GnomeWindowRecords, LayersFollowTheWindowType) {
  struct Case {
    // Normal appears with the flag off and on, to show above lifting the layer from 0 to 3.
    const char* type;
    bool above;
    int64_t layer;
  } cases[] = {{"normal", false, kLayerNormal},       {"normal", true, kLayerFloating}, {"dock", false, kLayerDock},
               {"popup_menu", false, kLayerPopUpMenu}, {"tooltip", false, kLayerHelp},   {"desktop", false, kLayerDesktop}};
  for (const Case& c : cases) {
    ShellWindow w = window(1, c.type, true);
    w.above = c.above;
    EXPECT_EQ(layerOf(w), c.layer) << c.type;
  }
}

}  // namespace
}  // namespace deskhand::gnome
