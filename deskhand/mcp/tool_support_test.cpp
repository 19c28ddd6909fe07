#include "deskhand/mcp/tool_support.h"

#include <gtest/gtest.h>

namespace deskhand::mcp {
namespace {

JsonObject row(std::string path, std::string role, int w, int h, std::string label = "", std::string value = "") {
  return JsonObject{{"path", path}, {"role", role}, {"label", label}, {"value", value},
                    {"x", 10},      {"y", 10},      {"w", w},         {"h", h}};
}

std::vector<std::string> paths(const JsonArray& rows) {
  std::vector<std::string> out;
  for (const JsonValue& r : rows) out.emplace_back(r.at("path").as_string());
  return out;
}

TEST(VisibleRows, KeepWhatAPersonCanSeeAndTheWayToIt) {
  JsonArray rows{
      row("w0", "AXWindow", 400, 300, "Editor"),
      row("w0.0", "AXGroup", 0, 0),             // no frame, but holds a visible button: kept
      row("w0.0.0", "AXButton", 80, 20, "OK"),
      row("w0.1", "AXMenu", 100, 200),          // a menu with nothing in it
      row("w0.2", "AXMenuItem", 1, 1, "Hidden"),  // a hidden item parked at a point
      row("w0.3", "AXGroup", 100, 100),         // an empty group
      row("w0.4", "AXGroup", 100, 100, "Tools"),  // a labelled one stays
      row("w0.5", "AXTextArea", 300, 100, "", "Text\xEF\xBF\xBC with \xEF\xBF\xBC" "objects"),
  };
  EXPECT_EQ(keepVisibleRows(rows, true), 3u);
  EXPECT_EQ(paths(rows), (std::vector<std::string>{"w0", "w0.0", "w0.0.0", "w0.4", "w0.5"}));
  EXPECT_EQ(rows.back().at("value"), "Text with objects");
}

TEST(VisibleRows, ContainersWhoseRowsMayNotBeListedStay) {
  // At the depth limit, and as the last row of a list cut at its limit, a container's rows
  // may simply not have been listed.
  JsonArray deep{row("w0", "AXWindow", 400, 300), row("w0.1", "AXGroup", 100, 100), row("w0.1.2", "AXList", 90, 90)};
  EXPECT_EQ(keepVisibleRows(deep, true, 2), 0u);
  JsonArray cut{row("w0", "AXWindow", 400, 300), row("w0.1", "AXGroup", 100, 100), row("w0.2", "AXGroup", 100, 100)};
  EXPECT_EQ(keepVisibleRows(cut, true, 15, true), 1u);
  EXPECT_EQ(paths(cut), (std::vector<std::string>{"w0", "w0.2"}));
  // Matches of a query are kept whatever their role, when on screen.
  JsonArray matches{row("w0.1", "AXGroup", 100, 100), row("w0.2", "AXGroup", 0, 0)};
  EXPECT_EQ(keepVisibleRows(matches, false), 1u);
  EXPECT_EQ(paths(matches), (std::vector<std::string>{"w0.1"}));
}

}  // namespace
}  // namespace deskhand::mcp
