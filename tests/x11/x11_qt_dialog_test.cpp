// Qt 5 dialogs (FeatherPad's About dialog, opened by a menu item pressed by path, and its file
// dialog, opened by a key shortcut posted to it), driven by deskhand --desktop x11 and checked
// against witnesses of their own: the X server (xwininfo, xprop) and the tests' AT-SPI reader
// (tests/fixtures/atspi_read.py --windows).

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/atspi_reader.h"
#include "support/desktop_support.h"
#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;

// The application's top levels as the tests' own AT-SPI reader sees them.
std::vector<json::object> independentWindows(int pid) {
  return atspiReaderLines(pid, "--windows");
}

// A number after "label" in a tool's output (xwininfo's "Width: 400"); -1 when absent.
long numberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + label.size(), nullptr, 10);
}

// A window's frame as the X server has it: its client area (xwininfo) widened by the frame the
// window manager put around it (_NET_FRAME_EXTENTS: left, right, top, bottom).
json::object xFrame(uint32_t window) {
  const std::string id = std::to_string(window);
  const std::string info = commandOutput("xwininfo -id " + id);
  const std::string extents = commandOutput("xprop -id " + id + " _NET_FRAME_EXTENTS");
  long e[4] = {0, 0, 0, 0};
  if (size_t eq = extents.find("= "); eq != std::string::npos) {
    std::sscanf(extents.c_str() + eq + 2, "%ld, %ld, %ld, %ld", &e[0], &e[1], &e[2], &e[3]);
  }
  return {{"x", numberAfter(info, "Absolute upper-left X:") - e[0]},
          {"y", numberAfter(info, "Absolute upper-left Y:") - e[2]},
          {"w", numberAfter(info, "Width:") + e[0] + e[1]},
          {"h", numberAfter(info, "Height:") + e[2] + e[3]}};
}

bool sameFrame(const json::object& a, const json::object& b) {
  for (const char* k : {"x", "y", "w", "h"}) {
    if (!a.contains(k) || !b.contains(k) || a.at(k).to_number<double>() != b.at(k).to_number<double>()) return false;
  }
  return true;
}

// A dialog opened in a Qt application by an action, seen by every method, its buttons read
// and pressed by path: the press that opens a modal dialog (the toolkit answers it only once
// the dialog's own loop ends) is "ok", the dialog is a window of the application with the
// title and the frame the X server gives it, its own row passes as the expected window, and
// its close button closes it.
TEST(X11QtDialogTest, DialogOpenedByAnActionIsAWindowAndItsButtonClosesIt) {
  DESKHAND_REQUIRE_DESKTOP();
  if (!haveProgram("featherpad")) GTEST_SKIP() << "featherpad is not installed (scripts/packages/desktop.txt)";
  struct Case {
    const char* opener;  // a menu item pressed by path, or a key chord posted when empty
    const char* title;
    const char* closeButton;
  };
  const Case cases[] = {
      {"About", "About FeatherPad", "Close"},
      {"", "Open file...", "Cancel"},  // Ctrl+O
  };
  DesktopApp app({"featherpad"});
  ServiceOptions options;
  options.control = false;
  options.extraArgs = {"--desktop", "x11"};
  ServiceProcess service(options);
  const int pid = app.pid();
  const json::object byPid{{"pid", pid}};

  auto screenRows = [&] {
    json::array rows;
    auto r = service.call("windowServerWindows", byPid);
    if (!r["ok"].as_bool()) return rows;
    for (auto& w : r["result"].as_object()["windows"].as_array()) {
      if (w.as_object()["onScreen"].as_bool() && w.as_object()["layer"].as_int64() == 0) rows.push_back(w);
    }
    return rows;
  };
  auto appWindows = [&] {
    auto r = service.call("appWindows", byPid);
    return r["ok"].as_bool() ? r["result"].as_object()["windows"].as_array() : json::array();
  };
  ASSERT_TRUE(waitUntil([&] { return screenRows().size() == 1 && appWindows().size() == 1; }))
      << "featherpad showed no window";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    if (*c.opener) {
      json::array items;
      ASSERT_TRUE(waitUntil([&] {
        auto r = service.call("findElements", {{"pid", pid}, {"role", "AXMenuItem"}, {"title", c.opener}});
        return r["ok"].as_bool() && !(items = r["result"].as_object()["elements"].as_array()).empty();
      })) << "no menu item " << c.opener;
      auto pressed = service.call("performAXAction", {{"pid", pid}, {"path", items.front().at("path")}, {"action", "AXPress"}});
      ASSERT_TRUE(pressed["ok"].as_bool()) << json::serialize(pressed);
      EXPECT_EQ(pressed["result"].as_object()["status"], "ok") << json::serialize(pressed);
    } else {
      // Ctrl+O: the letter O's key code with the control flag.
      auto posted = service.call("postKey", {{"pid", pid}, {"keyCode", 31}, {"flags", 0x40000}});
      ASSERT_TRUE(posted["ok"].as_bool()) << json::serialize(posted);
      EXPECT_EQ(posted["result"].as_object()["posted"], json::value(true)) << json::serialize(posted);
    }

    // On screen with its title, as the X server has it.
    json::object row;
    ASSERT_TRUE(waitUntil([&] {
      for (auto& w : screenRows()) {
        if (w.as_object()["title"] == c.title) row = w.as_object();
      }
      return !row.empty();
    }, std::chrono::seconds(10))) << json::serialize(screenRows());
    const uint32_t window = static_cast<uint32_t>(row.at("id").as_int64());
    EXPECT_NE(commandOutput("xprop -id " + std::to_string(window) + " WM_NAME").find("\"" + std::string(c.title) + "\""),
              std::string::npos);
    EXPECT_TRUE(sameFrame(row, xFrame(window))) << json::serialize(row) << " X: " << json::serialize(xFrame(window));

    // One of the application's windows, with the same title and frame.
    json::object listed;
    EXPECT_TRUE(waitUntil([&] {
      for (auto& w : appWindows()) {
        if (w.as_object()["title"] == c.title) listed = w.as_object();
      }
      return !listed.empty() && sameFrame(listed, row);
    }, std::chrono::seconds(10))) << json::serialize(listed) << " row " << json::serialize(row);
    // The accessibility side's own witness: a dialog top level with the button (Qt 5 gives
    // dialogs no modal state).
    bool seen = false;
    for (const json::object& top : independentWindows(pid)) {
      if (top.at("name") != c.title) continue;
      seen = true;
      EXPECT_EQ(top.at("role"), "dialog") << json::serialize(top);
      bool hasButton = false;
      for (const auto& b : top.at("buttons").as_array()) hasButton = hasButton || b == c.closeButton;
      EXPECT_TRUE(hasButton) << json::serialize(top);
    }
    EXPECT_TRUE(seen) << "the AT-SPI reader does not see " << c.title;

    // Its tree, narrowed to it by title, holds the close button.
    json::value closePath;
    json::object narrowed;
    ASSERT_TRUE(waitUntil([&] {
      auto r = service.call("axTree", {{"pid", pid}, {"maxElements", 800}, {"maxDepth", 40}, {"window", {{"title", c.title}}}});
      if (!r["ok"].as_bool()) return false;
      narrowed = r["result"].as_object();
      for (const auto& e : narrowed["elements"].as_array()) {
        if (e.at("role") == "AXButton" && e.at("label") == c.closeButton) closePath = e.at("path");
      }
      return !closePath.is_null();
    }, std::chrono::seconds(5))) << json::serialize(narrowed);
    EXPECT_EQ(narrowed["scopeMatched"], json::value(true));
    EXPECT_EQ(narrowed["truncated"], json::value(false));
    const json::object& top = narrowed["elements"].as_array().front().as_object();
    EXPECT_EQ(top.at("role"), "AXWindow");
    EXPECT_EQ(top.at("label"), json::value(c.title));

    // The press, guarded by the dialog's own row, closes it.
    const json::object expected{{"windowId", row.at("id")}, {"pid", pid}, {"x", row.at("x")},
                                {"y", row.at("y")},         {"w", row.at("w")}, {"h", row.at("h")}};
    auto closed = service.call("performAXAction", {{"pid", pid}, {"path", closePath}, {"action", "AXPress"},
                                                   {"expectedWindow", expected}});
    ASSERT_TRUE(closed["ok"].as_bool()) << json::serialize(closed);
    EXPECT_EQ(closed["result"].as_object()["status"], "ok") << json::serialize(closed);
    EXPECT_TRUE(waitUntil([&] { return screenRows().size() == 1 && appWindows().size() == 1; }, std::chrono::seconds(10)))
        << json::serialize(screenRows());
    EXPECT_EQ(commandOutput("xwininfo -id " + std::to_string(window) + " 2>&1").find("IsViewable"), std::string::npos);
    bool gone = waitUntil([&] {
      for (const json::object& t : independentWindows(pid)) {
        if (t.at("name") == c.title) return false;
      }
      return true;
    }, std::chrono::seconds(5));
    EXPECT_TRUE(gone) << "the AT-SPI reader still sees " << c.title;
  }
  // And the application goes on answering.
  auto again = service.call("findElements", {{"pid", pid}, {"role", "AXMenuItem"}, {"title", "About"}});
  ASSERT_TRUE(again["ok"].as_bool()) << json::serialize(again);
  EXPECT_FALSE(again["result"].as_object()["elements"].as_array().empty());
}

}  // namespace
}  // namespace deskhand::testing
