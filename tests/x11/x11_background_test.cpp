// Values set, text selected and windows guarded on real applications, each answer checked
// against witnesses of their own: the X server's _NET_ACTIVE_WINDOW (xprop) and an AT-SPI reader
// of the tests' own (tests/fixtures/atspi_read.py).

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

const std::string kFixtures = DESKHAND_FIXTURES_DIR;

std::unique_ptr<ServiceProcess> startX11() {
  ServiceOptions options;
  options.control = false;
  options.extraArgs = {"--desktop", "x11"};
  return std::make_unique<ServiceProcess>(options);
}

// The X server's active window, as xprop reads it from the root; 0 when none.
uint32_t activeWindow() {
  const std::string out = commandOutput("xprop -root _NET_ACTIVE_WINDOW");
  const size_t hash = out.find("# ");
  if (hash == std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(out.c_str() + hash + 2, nullptr, 0));
}

// The text elements of an application as the tests' own AT-SPI reader sees them, by name.
json::object independentTexts(int pid) { return atspiReaderRows(pid); }

class X11BackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override { DESKHAND_REQUIRE_DESKTOP(); }

  // The window-list rows of a process once one of layer 0 is on screen.
  json::array screenWindows(ServiceProcess& service, int pid) {
    json::array rows;
    waitUntil([&] {
      auto r = service.call("windowServerWindows", {{"pid", pid}});
      rows.clear();
      if (!r["ok"].as_bool()) return false;
      for (auto& w : r["result"].as_object()["windows"].as_array()) {
        if (w.as_object()["onScreen"].as_bool() && w.as_object()["layer"].as_int64() == 0) rows.push_back(w);
      }
      return !rows.empty();
    });
    return rows;
  }

  json::value pathOf(ServiceProcess& service, int pid, const std::string& title) {
    json::value path;
    waitUntil([&] {
      auto r = service.call("findElements", {{"pid", pid}, {"title", title}});
      if (!r["ok"].as_bool() || r["result"].as_object()["elements"].as_array().empty()) return false;
      path = r["result"].as_object()["elements"].as_array().front().as_object()["path"];
      return true;
    });
    return path;
  }
};

// With another application in front, values set and text selected in a background window are
// there (the independent reader sees them) and the front stays where it was. A value the
// element does not take is a failure, not "ok"; a password's value is checked by its count.
TEST_F(X11BackgroundTest, ValuesSetInTheBackgroundAreThereAndTheFrontStays) {
  DesktopApp form({kFixtures + "/gtk3_form.py", "Form Behind"});
  DesktopApp front({"mousepad"});
  auto service = startX11();
  ASSERT_FALSE(screenWindows(*service, form.pid()).empty());
  json::array frontRows = screenWindows(*service, front.pid());
  ASSERT_FALSE(frontRows.empty());
  const uint32_t frontWindow = static_cast<uint32_t>(frontRows.front().at("id").as_int64());
  ASSERT_TRUE(service->call("bringToFront", {{"pid", front.pid()}})["ok"].as_bool());
  ASSERT_TRUE(waitUntil([&] { return activeWindow() == frontWindow; })) << "mousepad never became active";

  const json::value name = pathOf(*service, form.pid(), "Name");
  const json::value secret = pathOf(*service, form.pid(), "Secret");
  const json::value code = pathOf(*service, form.pid(), "Code");
  ASSERT_FALSE(name.is_null() || secret.is_null() || code.is_null());
  auto set = [&](const json::value& path, const std::string& value) {
    auto r = service->call("setAXValue", {{"pid", form.pid()}, {"path", path}, {"value", value}});
    EXPECT_TRUE(r["ok"].as_bool()) << json::serialize(r);
    return r["ok"].as_bool() ? r["result"].as_object() : json::object{};
  };

  EXPECT_EQ(set(name, "hello from behind")["status"], "ok");
  EXPECT_EQ(activeWindow(), frontWindow) << "setAXValue took the front";
  auto select = service->call("selectAXText", {{"pid", form.pid()}, {"path", name}, {"text", "from"}});
  EXPECT_EQ(select["result"].as_object()["status"], "ok") << json::serialize(select);
  EXPECT_EQ(activeWindow(), frontWindow) << "selectAXText took the front";

  EXPECT_EQ(set(secret, "Pa55word!")["status"], "ok");
  EXPECT_EQ(set(code, "12")["status"], "ok");
  // Longer than the entry takes: it keeps the first four characters, so the value is not there.
  json::object refused = set(code, "123456");
  EXPECT_EQ(refused["status"], "error") << json::serialize(refused);
  EXPECT_EQ(refused["code"], json::value(-25200)) << json::serialize(refused);
  EXPECT_EQ(activeWindow(), frontWindow);

  json::object seen = independentTexts(form.pid());
  ASSERT_TRUE(seen.contains("Name") && seen.contains("Secret") && seen.contains("Code")) << json::serialize(seen);
  EXPECT_EQ(seen["Name"].at("text"), "hello from behind");
  EXPECT_EQ(seen["Secret"].at("count"), 9);
  EXPECT_FALSE(seen["Secret"].as_object().contains("text"));
  EXPECT_EQ(seen["Code"].at("text"), "1234");
}

// Each application's own window row, handed back as the expected window, passes the guard:
// the accessibility side and the window list give a window one frame, whatever the toolkit
// (GTK 3 with and without client-side decorations, GTK 4, Qt 5).
TEST_F(X11BackgroundTest, WindowRowsPassAsTheirOwnExpectedWindow) {
  const std::vector<std::vector<std::string>> apps = {
      {"gtk3-demo"},  // client-side decorations and shadows
      {kFixtures + "/gtk3_form.py", "Plain GTK 3"},
      {"gtk4-demo"},
      {"featherpad"},
  };
  auto service = startX11();
  for (const auto& argv : apps) {
    SCOPED_TRACE(argv[0]);
    if (!haveProgram(argv[0]) && argv[0].front() != '/') {
      ADD_FAILURE() << argv[0] << " is not installed";
      continue;
    }
    DesktopApp app(argv);
    json::array listed = screenWindows(*service, app.pid());
    ASSERT_FALSE(listed.empty());
    json::object row;
    ASSERT_TRUE(waitUntil([&] {
      auto r = service->call("appWindows", {{"pid", app.pid()}});
      if (!r["ok"].as_bool() || r["result"].as_object()["windows"].as_array().empty()) return false;
      row = r["result"].as_object()["windows"].as_array().front().as_object();
      // Once the toolkit has its window in place (mapped, moved by the window manager).
      listed = screenWindows(*service, app.pid());
      for (const auto& l : listed) {
        const json::object& w = l.as_object();
        if (w.at("x") == row.at("x") && w.at("y") == row.at("y") && w.at("w") == row.at("w") && w.at("h") == row.at("h")) {
          row["windowId"] = w.at("id");
          return true;
        }
      }
      return false;
    }, std::chrono::seconds(15))) << "appWindows " << json::serialize(row) << " window list " << json::serialize(listed);
    const json::object expected{{"windowId", row.at("windowId")}, {"pid", app.pid()}, {"x", row.at("x")},
                                {"y", row.at("y")},               {"w", row.at("w")},  {"h", row.at("h")}};
    // A guarded action on a path that names nothing: past the guard it is "not-found".
    auto r = service->call("performAXAction", {{"pid", app.pid()}, {"path", "w0.9999"}, {"action", "AXPress"},
                                               {"expectedWindow", expected}});
    EXPECT_EQ(r["result"].as_object()["status"], "not-found") << json::serialize(r);
    // The tree's window row has the same frame.
    auto tree = service->call("axTree", {{"pid", app.pid()}, {"maxElements", 5}, {"maxDepth", 1}});
    ASSERT_TRUE(tree["ok"].as_bool()) << json::serialize(tree);
    const json::object& top = tree["result"].as_object()["elements"].as_array().front().as_object();
    EXPECT_EQ(top.at("x"), row.at("x"));
    EXPECT_EQ(top.at("w"), row.at("w"));
  }
}

// Clicks, a double click and a drag posted into a code editor's text area (mousepad's
// GtkSourceView) in the background move its caret and selection as a person's would, and the
// front stays where it was. The editor's own AT-SPI text, read by the tests' reader, is the
// witness; the reader also gives the characters' boxes.
TEST_F(X11BackgroundTest, ClicksPostedIntoACodeEditorMoveTheCaretInTheBackground) {
  const std::string text = "first line of text\nsecond line of text\nthird line\n";
  // Character offsets in the second line: "second" 19-24, "line" 26-29, "of" 31-32, "text" 34-37.
  DesktopApp front({"gtk3-demo"});
  DesktopApp editor({"mousepad"});
  auto service = startX11();
  json::array frontRows = screenWindows(*service, front.pid());
  ASSERT_FALSE(frontRows.empty());
  const uint32_t frontWindow = static_cast<uint32_t>(frontRows.front().at("id").as_int64());
  ASSERT_FALSE(screenWindows(*service, editor.pid()).empty());
  json::value area;
  ASSERT_TRUE(waitUntil([&] {
    auto r = service->call("findElements", {{"pid", editor.pid()}, {"role", "AXTextArea"}});
    if (!r["ok"].as_bool() || r["result"].as_object()["elements"].as_array().empty()) return false;
    area = r["result"].as_object()["elements"].as_array().front().as_object()["path"];
    return true;
  })) << "no text area";
  // The items of its closed menus (GTK 3 places them at the most negative point, 1 by 1) have
  // no frame on screen: nothing a click at the origin would take for them.
  auto tree = service->call("axTree", {{"pid", editor.pid()}, {"maxElements", 800}, {"maxDepth", 40}});
  ASSERT_TRUE(tree["ok"].as_bool()) << json::serialize(tree);
  size_t menuItems = 0;
  for (const auto& v : tree["result"].as_object()["elements"].as_array()) {
    const json::object& r = v.as_object();
    menuItems += r.at("role") == "AXMenuItem";
    if (r.at("x") == json::value(0) && r.at("y") == json::value(0)) {
      const bool none = r.at("w") == json::value(0) && r.at("h") == json::value(0);
      EXPECT_TRUE(none || (r.at("w").as_int64() > 1 && r.at("h").as_int64() > 1)) << json::serialize(r);
    }
  }
  EXPECT_GT(menuItems, 20u);
  auto set = service->call("setAXValue", {{"pid", editor.pid()}, {"path", area}, {"value", text}});
  ASSERT_EQ(set["result"].as_object()["status"], "ok") << json::serialize(set);
  ASSERT_TRUE(service->call("bringToFront", {{"pid", front.pid()}})["ok"].as_bool());
  ASSERT_TRUE(waitUntil([&] { return activeWindow() == frontWindow; })) << "gtk3-demo never became active";

  auto editorText = [&] {
    for (const auto& [name, row] : independentTexts(editor.pid())) {
      if (row.as_object().contains("text") && row.at("text") == json::value(text)) return row.as_object();
    }
    return json::object{};
  };
  // A point a quarter into a character, half down its line.
  auto pointIn = [&](int offset) {
    json::object b;
    waitUntil([&] {
      const std::string out = commandOutput("/usr/bin/python3 " + kFixtures + "/atspi_read.py " +
                                            std::to_string(editor.pid()) + " --char " + std::to_string(offset));
      boost::system::error_code error;
      json::value v = json::parse(out, error);
      if (error || !v.is_object() || v.as_object().at("w").as_int64() <= 0) return false;
      b = v.as_object();
      return true;
    }, std::chrono::seconds(5));
    EXPECT_FALSE(b.empty()) << "no box for character " << offset;
    if (b.empty()) return std::pair<double, double>{0, 0};
    return std::pair<double, double>{
        static_cast<double>(b.at("x").as_int64()) + static_cast<double>(b.at("w").as_int64()) / 4.0,
        static_cast<double>(b.at("y").as_int64()) + static_cast<double>(b.at("h").as_int64()) / 2.0};
  };
  auto post = [&](json::object params) {
    params["pid"] = editor.pid();
    auto r = service->call("postMouse", params);
    EXPECT_TRUE(r["ok"].as_bool()) << json::serialize(r);
    EXPECT_EQ(r["result"].as_object()["posted"], json::value(true)) << json::serialize(r);
  };

  auto [x, y] = pointIn(27);
  post({{"x", x}, {"y", y}});
  json::object row;
  EXPECT_TRUE(waitUntil([&] { return (row = editorText()).contains("caret") && row.at("caret") == json::value(27); },
                        std::chrono::seconds(5)))
      << "click at " << x << "," << y << ": " << json::serialize(row);
  // A double click on another word (far enough from the click not to count as its third).
  auto [wordX, wordY] = pointIn(32);
  // The editor tells a double click by its own clock: on a loaded machine it may handle the
  // second press after its double-click time ran out and take the pair for two clicks (the
  // caret lands in the word, nothing selected). Such a pair is posted again, twice at most.
  bool selected = false;
  for (int attempt = 0; attempt < 3 && !selected; ++attempt) {
    post({{"x", wordX}, {"y", wordY}, {"clickCount", 2}});
    selected = waitUntil([&] {
      row = editorText();
      return row.contains("selection") && row.at("selection") == json::array{31, 33};
    }, std::chrono::seconds(5));
    if (!selected && !(row.contains("caret") && row.at("caret") == json::value(32) && !row.contains("selection"))) break;
  }
  EXPECT_TRUE(selected) << "double click: " << json::serialize(row);
  auto [fromX, fromY] = pointIn(19);
  auto [toX, toY] = pointIn(31);
  post({{"kind", "drag"}, {"x", fromX}, {"y", fromY}, {"toX", toX}, {"toY", toY}});
  EXPECT_TRUE(waitUntil([&] {
    row = editorText();
    return row.contains("selection") && row.at("selection") == json::array{19, 31};
  }, std::chrono::seconds(5))) << "drag: " << json::serialize(row);
  EXPECT_EQ(activeWindow(), frontWindow) << "a posted click took the front";
}

}  // namespace
}  // namespace deskhand::testing
