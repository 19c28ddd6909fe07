// deskhand --desktop x11 driven over pipes, the way a host does, against real applications
// on a private headless desktop.

#include <png.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "deskhand/platform/atspi/atspi_accessibility.h"
#include "deskhand/platform/x11/x11_window_system.h"
#include "deskhand/platform/x11/x11_capture.h"
#include "deskhand/platform/x11/x11_connection.h"
#include "support/desktop_support.h"
#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;

std::unique_ptr<ServiceProcess> startX11(bool log = false, std::vector<std::string> more = {}) {
  ServiceOptions options;
  options.control = false;
  options.log = log;
  options.extraArgs = {"--desktop", "x11"};
  options.extraArgs.insert(options.extraArgs.end(), more.begin(), more.end());
  return std::make_unique<ServiceProcess>(options);
}

std::string base64Decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// RGBA pixels of a PNG file; empty when it does not decode.
std::vector<uint8_t> decodePng(const std::string& file, uint32_t& width, uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<uint8_t> pixels;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return pixels;
  image.format = PNG_FORMAT_RGBA;
  pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return pixels;
}

class X11ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { DESKHAND_REQUIRE_DESKTOP(); }

  // The service's on-screen window rows of a process, once it has one of layer 0.
  json::object waitForWindow(ServiceProcess& service, int pid) {
    json::object found;
    waitUntil([&] {
      auto response = service.call("windowServerWindows", {{"pid", pid}});
      if (!response["ok"].as_bool()) return false;
      for (auto& w : response["result"].as_object()["windows"].as_array()) {
        auto& row = w.as_object();
        if (row["onScreen"].as_bool() && row["layer"].as_int64() == 0) {
          found = row;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

TEST_F(X11ServiceTest, CommandLineRefusesSimulatorOptionsAndAMissingDisplay) {
  for (auto args : {std::vector<std::string>{"--desktop", "x11", "--world", "w.json"},
                    std::vector<std::string>{"--desktop", "x11", "--control", "/tmp/x"}}) {
    ServiceOptions options;
    options.control = false;
    options.extraArgs = args;
    ServiceProcess service(options);
    EXPECT_EQ(service.closeAndWait(), 2);
    std::string err = service.stderrText();
    EXPECT_NE(err.find("deskhand: "), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  }
  const std::string display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":4077", 1);  // no server there
  auto service = startX11();
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(service->closeAndWait(), 2);
  std::string err = service->stderrText();
  EXPECT_NE(err.find(":4077"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

TEST_F(X11ServiceTest, RealApplicationIsFoundWithItsWindows) {
  DesktopApp demo({"gtk3-demo"});
  auto service = startX11();
  json::object window = waitForWindow(*service, demo.pid());
  ASSERT_FALSE(window.empty()) << "gtk3-demo showed no window";
  EXPECT_GT(window["w"].as_int64(), 100);
  EXPECT_EQ(window["path"].as_string(), "/usr/bin/gtk3-demo");
  EXPECT_EQ(window["owner"].as_string(), "GTK+ Demo");

  auto apps = service->call("listRunningApps");
  ASSERT_TRUE(apps["ok"].as_bool());
  bool listed = false;
  for (auto& a : apps["result"].as_array()) {
    if (a.as_object().at("pid").as_int64() == demo.pid()) {
      listed = true;
      EXPECT_EQ(a.as_object().at("id").as_string(), "org.gtk.Demo");
      EXPECT_EQ(a.as_object().at("name").as_string(), "GTK+ Demo");
    }
  }
  EXPECT_TRUE(listed);

  // By name, by bundle identifier: the same application.
  auto byName = service->call("windowServerWindows", {{"app", "GTK+ Demo"}});
  ASSERT_TRUE(byName["ok"].as_bool()) << json::serialize(byName);
  EXPECT_EQ(byName["result"].as_object()["pid"].as_int64(), demo.pid());
  EXPECT_TRUE(byName["result"].as_object()["rootPath"].as_string().ends_with("gtk3-demo.desktop"));

  // The accessibility view of the same window.
  json::object state;
  ASSERT_TRUE(waitUntil([&] {
    auto r = service->call("appWindows", {{"app", "org.gtk.Demo"}});
    if (!r["ok"].as_bool()) return false;
    state = r["result"].as_object();
    return !state["windows"].as_array().empty();
  })) << json::serialize(state);
  EXPECT_TRUE(state["trusted"].as_bool());
  EXPECT_EQ(state["pid"].as_int64(), demo.pid());
  auto& row = state["windows"].as_array().front().as_object();
  EXPECT_FALSE(row["title"].as_string().empty());
  EXPECT_GT(row["w"].as_int64(), 100);
}

TEST_F(X11ServiceTest, CoveredWindowIsCapturedWithItsOwnPixels) {
  x11::X11Connection x;
  DesktopApp demo({"gtk3-demo"});
  auto service = startX11();
  json::object window = waitForWindow(*service, demo.pid());
  ASSERT_FALSE(window.empty());
  const uint32_t id = static_cast<uint32_t>(window["id"].as_int64());
  const int64_t w = window["w"].as_int64(), h = window["h"].as_int64();
  auto grab = [&] {
    auto cookie = xcb_get_image(x.xcb(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), static_cast<int16_t>(window["x"].as_int64()),
                                static_cast<int16_t>(window["y"].as_int64()), static_cast<uint16_t>(w),
                                static_cast<uint16_t>(h), ~0u);
    x11::Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(x.xcb(), cookie, nullptr));
    std::vector<uint8_t> rgba(static_cast<size_t>(w * h * 4));
    if (!reply) return std::vector<uint8_t>{};
    x11::convertPixels(xcb_get_image_data(reply.get()), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                       static_cast<size_t>(w) * 4, false, rgba.data(), static_cast<uint32_t>(w),
                       static_cast<uint32_t>(h), static_cast<size_t>(w) * 4);
    return rgba;
  };
  auto differing = [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t n = 0;
    for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) n += std::memcmp(&a[i], &b[i], 3) != 0;
    return static_cast<double>(n) / static_cast<double>(w * h);
  };
  // Uncovered, as the screen shows it once the application has painted the window: two equal
  // grabs, and not one flat fill (a window just mapped, or just redirected, shows one colour
  // until the application paints it).
  auto colours = [](const std::vector<uint8_t>& p) {
    std::set<uint32_t> seen;
    for (size_t i = 0; i + 3 < p.size() && seen.size() <= 16; i += 4) {
      seen.insert(uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2]);
    }
    return seen.size();
  };
  std::vector<uint8_t> uncovered;
  ASSERT_TRUE(waitUntil([&] {
    auto a = grab(), b = grab();
    uncovered = a;
    return !a.empty() && a == b && colours(a) > 16;
  })) << "the window is not painted";

  DesktopApp cover({"mousepad"});
  json::object coverWindow = waitForWindow(*service, cover.pid());
  ASSERT_FALSE(coverWindow.empty());
  const uint32_t place[] = {static_cast<uint32_t>(window["x"].as_int64() + 40),
                            static_cast<uint32_t>(window["y"].as_int64() + 40)};
  xcb_configure_window(x.xcb(), static_cast<uint32_t>(coverWindow["id"].as_int64()),
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
  x.flush();
  ASSERT_TRUE(waitUntil([&] { return differing(uncovered, grab()) > 0.05; })) << "the window is not covered";

  auto shot = service->call("captureWindow", {{"windowId", id}, {"guiCapture", true}});
  ASSERT_TRUE(shot["ok"].as_bool()) << json::serialize(shot);
  auto& result = shot["result"].as_object();
  EXPECT_EQ(result["mediaType"].as_string(), "image/png");
  uint32_t pw = 0, ph = 0;
  auto pixels = decodePng(base64Decode(std::string(result["dataBase64"].as_string())), pw, ph);
  ASSERT_EQ(pw, static_cast<uint32_t>(w));
  ASSERT_EQ(ph, static_cast<uint32_t>(h));
  EXPECT_LT(differing(uncovered, pixels), 0.002);

  // Compact: JPEG, never wider than maxWidth.
  auto compact = service->call("captureWindow", {{"windowId", id}, {"maxWidth", 320}});
  ASSERT_TRUE(compact["ok"].as_bool()) << json::serialize(compact);
  EXPECT_EQ(compact["result"].as_object()["mediaType"].as_string(), "image/jpeg");
  EXPECT_EQ(compact["result"].as_object()["width"].as_int64(), 320);

  // A window that is gone.
  demo.stop();
  ASSERT_TRUE(waitUntil([&] {
    auto r = service->call("captureWindow", {{"windowId", id}, {"guiCapture", true}});
    return !r["ok"].as_bool() &&
           r["error"].as_string() == "Window " + std::to_string(id) + " is not available to ScreenCaptureKit";
  }));
}

std::vector<json::object> logEntries(const std::string& path);

// With and without --log: the log's wrapper hands the front switch on.
TEST_F(X11ServiceTest, BringToFrontAndGiveItBack) {
  for (bool log : {false, true}) {
  SCOPED_TRACE(log ? "with --log" : "without --log");
  DesktopApp pad({"mousepad"});
  auto service = startX11(log);
  json::object padWindow = waitForWindow(*service, pad.pid());
  ASSERT_FALSE(padWindow.empty());
  DesktopApp demo({"gtk3-demo"});
  ASSERT_FALSE(waitForWindow(*service, demo.pid()).empty());
  ASSERT_TRUE(waitUntil([&] {
    return service->call("frontmostApp")["result"].as_object()["pid"].as_int64() == demo.pid();
  }));

  auto brought = service->call("bringToFront", {{"pid", pad.pid()}, {"windowId", padWindow["id"]}, {"raise", true}});
  ASSERT_TRUE(brought["ok"].as_bool()) << json::serialize(brought);
  auto& b = brought["result"].as_object();
  EXPECT_TRUE(b["switched"].as_bool()) << json::serialize(b);
  EXPECT_TRUE(b["front"].as_bool()) << json::serialize(b);
  EXPECT_EQ(b["previousPid"].as_int64(), demo.pid());
  EXPECT_EQ(b["previousId"].as_string(), "org.gtk.Demo");
  EXPECT_EQ(service->call("frontmostApp")["result"].as_object()["pid"].as_int64(), pad.pid());

  auto restored = service->call("restoreFront", {{"pid", demo.pid()}, {"targetPid", pad.pid()}});
  ASSERT_TRUE(restored["ok"].as_bool());
  EXPECT_EQ(restored["result"].as_object()["restored"], json::value(true)) << json::serialize(restored);
  EXPECT_EQ(service->call("frontmostApp")["result"].as_object()["pid"].as_int64(), demo.pid());

  // The user moved on meanwhile: nothing changes.
  auto again = service->call("restoreFront", {{"pid", pad.pid()}, {"targetPid", pad.pid()}});
  EXPECT_EQ(again["result"].as_object()["reason"], json::value("user moved on")) << json::serialize(again);
  if (log) {
    ASSERT_EQ(service->closeAndWait(), 0);
    std::vector<int64_t> activated;
    for (const json::object& entry : logEntries(service->logPath())) {
      if (entry.at("kind") == "activate") activated.push_back(entry.at("pid").as_int64());
    }
    EXPECT_EQ(activated, (std::vector<int64_t>{pad.pid(), demo.pid()})) << "each front switch is logged";
  }
  }
}


// The events the service wrote so far and those that come before the deadline, until one
// satisfies done.
bool collectEvents(ServiceProcess& service, std::vector<json::object>& events,
                   const std::function<bool(const json::object&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto take = [&](json::object line) {
    if (!line.contains("event")) return false;
    events.push_back(line);
    return done(events.back());
  };
  bool found = false;
  for (json::object& line : service.takeBuffered()) found = take(std::move(line)) || found;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    if (std::optional<json::object> line = service.readLine(std::chrono::milliseconds(200))) found = take(std::move(*line));
  }
  return found;
}

TEST_F(X11ServiceTest, WatchedDialogOpensMovesAndClosesInOrder) {
  x11::X11Connection x;
  DesktopApp demo({"gtk3-demo"});
  auto service = startX11();
  const json::object mainWindow = waitForWindow(*service, demo.pid());
  ASSERT_FALSE(mainWindow.empty());
  auto watch = service->call("watchApp", {{"pid", demo.pid()}});
  ASSERT_TRUE(watch["ok"].as_bool()) << json::serialize(watch);
  EXPECT_EQ(watch["result"].as_object()["watching"], json::value(true));

  auto tree = [&] {
    auto r = service->call("axTree", {{"pid", demo.pid()}, {"maxElements", 2000}, {"maxDepth", 30}});
    return r["ok"].as_bool() ? r["result"].as_object()["elements"].as_array() : json::array();
  };
  auto rowOf = [](const json::array& rows, std::string_view role, std::string_view label,
                  std::string_view pathPrefix = "") -> json::object {
    for (const auto& v : rows) {
      const json::object& r = v.as_object();
      if (r.at("role").as_string() == role && std::string_view(r.at("label").as_string()).find(label) != std::string_view::npos &&
          std::string_view(r.at("path").as_string()).starts_with(pathPrefix)) {
        return r;
      }
    }
    return {};
  };

  // The "Expander" demo opens a dialog.
  const json::object open = rowOf(tree(), "AXCell", "Expander");
  ASSERT_FALSE(open.empty());
  auto pressed = service->call("performAXAction", {{"pid", demo.pid()}, {"path", open.at("path")}, {"action", "AXPress"}});
  ASSERT_TRUE(pressed["ok"].as_bool()) << json::serialize(pressed);
  std::vector<json::object> events;
  ASSERT_TRUE(collectEvents(*service, events, [](const json::object& e) {
    return e.at("notification") == "AXWindowCreated";
  })) << "no AXWindowCreated";
  const std::string title(events.back().at("title").as_string());
  ASSERT_FALSE(title.empty());
  EXPECT_EQ(events.back().at("pid").as_int64(), demo.pid());
  EXPECT_EQ(events.back().at("appId"), "org.gtk.Demo");

  // Moved by another client, as a user or a window manager would.
  json::object dialog;
  ASSERT_TRUE(waitUntil([&] {
    auto r = service->call("windowServerWindows", {{"pid", demo.pid()}});
    for (auto& w : r["result"].as_object()["windows"].as_array()) {
      if (w.as_object()["id"] != mainWindow.at("id") && w.as_object()["onScreen"].as_bool()) dialog = w.as_object();
    }
    return !dialog.empty();
  })) << json::serialize(service->call("windowServerWindows", {{"pid", demo.pid()}}));
  const std::string dialogOwner = commandOutput("xprop -id " + std::to_string(dialog["id"].as_int64()) + " _NET_WM_PID");
  auto moveDialog = [&](int64_t dx, int64_t dy) {
    const uint32_t place[] = {static_cast<uint32_t>(dialog["x"].as_int64() + dx), static_cast<uint32_t>(dialog["y"].as_int64() + dy)};
    xcb_configure_window(x.xcb(), static_cast<uint32_t>(dialog["id"].as_int64()), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                         place);
    x.flush();
  };
  auto movedDialog = [&](const json::object& e) {
    return e.at("notification") == "AXMoved" && e.at("title") == json::value(title);
  };
  const size_t beforeMove = events.size();
  moveDialog(41, 27);
  // A move made while the window manager is still placing the new dialog, before the service
  // has matched the dialog's window to its accessibility object, is not reported; the user
  // moving it once more is.
  if (!collectEvents(*service, events, movedDialog, std::chrono::seconds(5))) {
    moveDialog(83, 55);
    ASSERT_TRUE(collectEvents(*service, events, movedDialog)) << "no AXMoved";
  }
  EXPECT_GE(events.size(), beforeMove + 1);
  // The dialog keeps its size; the main window (watched since "watchApp") is resized.
  const uint32_t size[] = {static_cast<uint32_t>(mainWindow.at("w").as_int64() + 60)};
  xcb_configure_window(x.xcb(), static_cast<uint32_t>(mainWindow.at("id").as_int64()), XCB_CONFIG_WINDOW_WIDTH, size);
  x.flush();
  ASSERT_TRUE(collectEvents(*service, events, [&](const json::object& e) {
    return e.at("notification") == "AXResized" && e.at("title") == mainWindow.at("title");
  })) << "no AXResized";

  // Closed with its own button.
  const json::array rows = tree();
  const json::object window = rowOf(rows, "AXWindow", title);
  ASSERT_FALSE(window.empty());
  const json::object close = rowOf(rows, "AXButton", "Close", std::string(window.at("path").as_string()) + ".");
  ASSERT_FALSE(close.empty());
  ASSERT_TRUE(service->call("performAXAction", {{"pid", demo.pid()}, {"path", close.at("path")}, {"action", "AXPress"}})["ok"].as_bool());
  ASSERT_TRUE(collectEvents(*service, events, [](const json::object& e) {
    return e.at("notification") == "AXUIElementDestroyed";
  })) << "no AXUIElementDestroyed";

  // Nothing was minimised, so nothing was restored (GTK 3 says "not iconified" as the dialog
  // opens and as it closes); every event names its window, the closed dialog too.
  const std::set<std::string> minimising = {"AXWindowMiniaturized", "AXWindowDeminiaturized"};
  for (const json::object& e : events) {
    EXPECT_FALSE(minimising.count(std::string(e.at("notification").as_string()))) << json::serialize(e);
    EXPECT_FALSE(e.at("title").as_string().empty()) << json::serialize(e);
  }
  for (const json::object& e : events) {
    if (e.at("notification") == "AXUIElementDestroyed") EXPECT_EQ(e.at("title"), json::value(title));
  }

  // In the order it happened: created, moved, resized, destroyed.
  std::vector<std::string> order;
  for (const json::object& e : events) {
    EXPECT_EQ(e.at("event"), "windowLifecycle");
    const std::string name(e.at("notification").as_string());
    if (name == "AXWindowCreated" || name == "AXMoved" || name == "AXResized" || name == "AXUIElementDestroyed") {
      if (order.empty() || order.back() != name) order.push_back(name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"AXWindowCreated", "AXMoved", "AXResized", "AXUIElementDestroyed"}));

  // Each window's events carry its number in the window list: the dialog's move names the
  // dialog's X window, the main window's resize the main window's; an event that has a number
  // before the window shows, or after it went, has no other. The X server agrees on whose
  // windows they are (xprop).
  const int64_t dialogId = dialog.at("id").as_int64(), mainId = mainWindow.at("id").as_int64();
  bool movedNamed = false, resizedNamed = false;
  for (const json::object& e : events) {
    SCOPED_TRACE(json::serialize(e));
    const std::string name(e.at("notification").as_string());
    const bool ofDialog = e.at("title") == json::value(title);
    if (name == "AXMoved" && ofDialog) {
      ASSERT_TRUE(e.contains("windowId"));
      EXPECT_EQ(e.at("windowId").as_int64(), dialogId);
      movedNamed = true;
    } else if (name == "AXResized" && e.at("title") == mainWindow.at("title")) {
      ASSERT_TRUE(e.contains("windowId"));
      EXPECT_EQ(e.at("windowId").as_int64(), mainId);
      resizedNamed = true;
    } else if (e.contains("windowId")) {
      EXPECT_EQ(e.at("windowId").as_int64(), ofDialog ? dialogId : mainId);
    }
  }
  EXPECT_TRUE(movedNamed && resizedNamed);
  EXPECT_NE(dialogId, mainId);
  const std::string owner = "_NET_WM_PID(CARDINAL) = " + std::to_string(demo.pid());
  EXPECT_NE(dialogOwner.find(owner), std::string::npos) << dialogOwner;
  EXPECT_NE(commandOutput("xprop -id " + std::to_string(mainId) + " _NET_WM_PID").find(owner), std::string::npos);
  EXPECT_NE(commandOutput("xprop -id " + std::to_string(mainId) + " _NET_WM_NAME").find(std::string(mainWindow.at("title").as_string())),
            std::string::npos);
}


// The log names of an application's secure text fields (the service's log names AT-SPI
// objects the same way), found by roles alone: no value is read on the way.
std::vector<std::string> secureFieldNames(int pid) {
  asio::io_context loop;
  std::unique_ptr<platform::Accessibility> ax = atspi::makeAtspiAccessibility(loop, {.windowSystem = x11::makeX11WindowSystem()});
  std::vector<std::string> names;
  std::function<void(const platform::Element&, int)> walk = [&](const platform::Element& e, int depth) {
    platform::AttributeResult subrole = ax->copyAttributeValue(e, "AXSubrole");
    if (subrole.error == 0 && std::get<std::string>(subrole.value) == "AXSecureTextField") {
      names.push_back(ax->describeElement(e));
    }
    platform::AttributeResult children = ax->copyAttributeValue(e, "AXChildren");
    if (depth > 40 || children.error) return;
    for (const platform::Element& child : std::get<std::vector<platform::Element>>(children.value)) walk(child, depth + 1);
  };
  platform::AttributeResult windows = ax->copyAttributeValue(ax->applicationElement(pid), "AXWindows");
  if (windows.error) return names;
  for (const platform::Element& w : std::get<std::vector<platform::Element>>(windows.value)) walk(w, 0);
  return names;
}

std::vector<json::object> logEntries(const std::string& path) {
  std::vector<json::object> entries;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    json::value v = json::parse(line);
    if (v.is_object()) entries.push_back(v.as_object());
  }
  return entries;
}

TEST_F(X11ServiceTest, PasswordValuesAreNeverRequested) {
  struct Case {
    std::vector<std::string> argv;
    size_t secureFields;
    bool sharedPlainEntry;  // gtk3-demo's entry_buffer shows one buffer in a plain and a password entry
  };
  for (const Case& c : {Case{{"gtk3-demo", "--run=entry_buffer"}, 1, true},
                        Case{{"gtk4-demo", "--run=password_entry"}, 2, false}}) {
    SCOPED_TRACE(c.argv[0]);
    DesktopApp app(c.argv);
    auto service = startX11(true);
    json::array rows;
    auto tree = [&] {
      auto r = service->call("axTree", {{"pid", app.pid()}, {"maxElements", 500}, {"maxDepth", 30}});
      rows = r["ok"].as_bool() ? r["result"].as_object()["elements"].as_array() : json::array();
      size_t secure = 0;
      for (auto& v : rows) secure += v.as_object()["subrole"] == "AXSecureTextField";
      return secure;
    };
    ASSERT_TRUE(waitUntil([&] { return tree() == c.secureFields; })) << json::serialize(rows);
    const std::string secret = c.argv[0] + "-s3cret";
    if (c.sharedPlainEntry) {
      json::value plain;
      for (auto& v : rows) {
        if (v.as_object()["role"] == "AXTextField" && v.as_object()["subrole"] != "AXSecureTextField") plain = v.as_object()["path"];
      }
      ASSERT_FALSE(plain.is_null());
      auto set = service->call("setAXValue", {{"pid", app.pid()}, {"path", plain}, {"value", secret}});
      ASSERT_TRUE(set["ok"].as_bool()) << json::serialize(set);
      ASSERT_TRUE(waitUntil([&] {
        tree();
        return json::serialize(rows).find(secret) != std::string::npos;
      }));
    }
    tree();
    for (auto& v : rows) {
      json::object& r = v.as_object();
      if (r["subrole"] != "AXSecureTextField") continue;
      EXPECT_EQ(r["value"], "[protected]");
      EXPECT_EQ(r["valueRedacted"], json::value(true));
    }
    const std::vector<std::string> secure = secureFieldNames(app.pid());
    ASSERT_EQ(secure.size(), c.secureFields);
    ASSERT_EQ(service->closeAndWait(), 0);

    // The log names the secure fields (their roles were read) but never asks for their values,
    // while other elements' values are read.
    size_t secureReads = 0, otherValueReads = 0;
    for (const json::object& entry : logEntries(service->logPath())) {
      if (entry.at("kind") != "read") continue;
      const std::string element(entry.at("element").as_string());
      const bool isSecure = std::find(secure.begin(), secure.end(), element) != secure.end();
      if (isSecure) {
        ++secureReads;
        EXPECT_NE(entry.at("attribute"), "AXValue") << element;
      } else if (entry.at("attribute") == "AXValue") {
        ++otherValueReads;
      }
    }
    EXPECT_GT(secureReads, 0u) << "the log names elements as the facility does";
    EXPECT_GT(otherValueReads, 0u);
  }
}


// What is set into a real password field, and typed or posted while it has the focus, reaches
// the --log file only as "[protected]" with its count: the wrapper asks the accessibility
// facility where the focus is when a key goes out.
TEST_F(X11ServiceTest, SecretsSetOrTypedIntoAPasswordFieldStayOutOfTheLog) {
  DesktopApp app({"gtk4-demo", "--run=password_entry"});
  auto service = startX11(true);
  json::array rows;
  std::vector<json::value> secure;
  ASSERT_TRUE(waitUntil([&] {
    auto r = service->call("axTree", {{"pid", app.pid()}, {"maxElements", 500}, {"maxDepth", 30}});
    rows = r["ok"].as_bool() ? r["result"].as_object()["elements"].as_array() : json::array();
    secure.clear();
    for (auto& v : rows) {
      if (v.as_object()["subrole"] == "AXSecureTextField") secure.push_back(v.as_object()["path"]);
    }
    return secure.size() == 2;
  })) << json::serialize(rows);

  const std::string setSecret = "SetSecret99", typedSecret = "TypedSecret7";
  service->call("setAXValue", {{"pid", app.pid()}, {"path", secure[0]}, {"value", setSecret}});
  // The set's focusing step put the focus into the field.
  ASSERT_TRUE(waitUntil([&] {
    auto r = service->call("findElements", {{"pid", app.pid()}, {"focused", true}});
    if (!r["ok"].as_bool()) return false;
    for (auto& v : r["result"].as_object()["elements"].as_array()) {
      if (v.as_object()["subrole"] == "AXSecureTextField") return true;
    }
    return false;
  })) << "the password field never had the focus";
  EXPECT_TRUE(service->call("remoteDesktopInput", {{"type", "text"}, {"text", typedSecret}})["ok"].as_bool());
  for (int code : {1, 14, 8}) {
    EXPECT_TRUE(service->call("postKey", {{"pid", app.pid()}, {"keyCode", code}, {"flags", 0x20000}})["ok"].as_bool());
  }
  ASSERT_EQ(service->closeAndWait(), 0);

  std::ifstream in(service->logPath());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(setSecret), std::string::npos);
  size_t protectedSets = 0, protectedTyped = 0, protectedCoded = 0;
  for (const json::object& entry : logEntries(service->logPath())) {
    if (entry.at("kind") == "set" && entry.at("attribute") == "AXValue") {
      EXPECT_EQ(entry.at("value"), "[protected]") << json::serialize(entry);
      EXPECT_EQ(entry.at("characters"), 11) << json::serialize(entry);
      ++protectedSets;
    }
    if (entry.at("kind") != "post" || !entry.contains("keyDown")) continue;
    EXPECT_EQ(entry.at("keyCode"), "[protected]") << json::serialize(entry);
    if (entry.contains("unicode")) EXPECT_EQ(entry.at("unicode"), "[protected]") << json::serialize(entry);
    if (!entry.at("keyDown").as_bool()) continue;
    (entry.contains("unicode") ? protectedTyped : protectedCoded) += 1;
  }
  EXPECT_GE(protectedSets, 1u);
  EXPECT_EQ(protectedTyped, typedSecret.size()) << "one entry per key, each protected";
  EXPECT_EQ(protectedCoded, 3u);
}

// A stopped application is named as not responding by every method that reads its elements,
// within the calls' time-out, while other applications are served; once it runs again it is
// read again. A wait for an element to go never takes a look it did not get for an absence.
TEST_F(X11ServiceTest, StoppedApplicationIsNotRespondingNotEmpty) {
  DesktopApp demo({"gtk3-demo"});
  DesktopApp pad({"mousepad"});
  auto service = startX11();
  ASSERT_FALSE(waitForWindow(*service, demo.pid()).empty());
  ASSERT_FALSE(waitForWindow(*service, pad.pid()).empty());
  auto elements = [&](int pid) {
    auto r = service->call("axTree", {{"pid", pid}, {"maxElements", 300}, {"maxDepth", 30}});
    return r["ok"].as_bool() ? r["result"].as_object()["elements"].as_array().size() : size_t{0};
  };
  ASSERT_TRUE(waitUntil([&] { return elements(demo.pid()) > 10 && elements(pad.pid()) > 10; }));
  const std::string notResponding = "Application not responding: GTK+ Demo (pid " + std::to_string(demo.pid()) + ")";
  const json::object button{{"role", "AXButton"}, {"title", "Run"}};
  struct Case {
    const char* method;
    json::object params;
  };
  const Case cases[] = {
      {"appWindows", {}},
      {"axTree", {{"maxElements", 300}, {"maxDepth", 30}}},
      {"findElements", {{"role", "AXButton"}}},
      {"findElements", {{"focused", true}}},
      {"waitFor", {{"until", "gone"}, {"query", button}, {"timeout", 2}}},
      {"waitFor", {{"until", "found"}, {"query", {{"title", "no such element"}}}, {"timeout", 2}}},
      {"waitFor", {{"until", "focusChanged"}, {"timeout", 2}}},
  };
  auto withPid = [&](json::object params) {
    params["pid"] = demo.pid();
    return params;
  };

  // A wait for the button to go is under way when the application stops.
  service->send(json::object{{"id", "gone-before"}, {"version", 1}, {"method", "waitFor"},
                             {"params", withPid({{"until", "gone"}, {"query", button}, {"timeout", 6}})}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(demo.pid(), SIGSTOP);
  struct Continue {
    int pid;
    ~Continue() { ::kill(pid, SIGCONT); }
  } resume{demo.pid()};
  // Meanwhile another application is served.
  EXPECT_GT(elements(pad.pid()), 10u);
  EXPECT_TRUE(service->call("listRunningApps")["ok"].as_bool());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + json::serialize(c.params));
    auto r = service->call(c.method, withPid(c.params));
    EXPECT_FALSE(r["ok"].as_bool()) << json::serialize(r);
    EXPECT_EQ(r["error"], json::value(notResponding)) << json::serialize(r);
  }
  std::optional<json::object> before = service->responseFor("gone-before", std::chrono::seconds(20));
  ASSERT_TRUE(before) << "the wait under way was not answered";
  EXPECT_EQ((*before)["error"], json::value(notResponding)) << json::serialize(*before);

  // Continued, it is read again; the button never went.
  ::kill(demo.pid(), SIGCONT);
  EXPECT_TRUE(waitUntil([&] { return elements(demo.pid()) > 10; }));
  auto windows = service->call("appWindows", withPid({}));
  ASSERT_TRUE(windows["ok"].as_bool()) << json::serialize(windows);
  EXPECT_FALSE(windows["result"].as_object()["windows"].as_array().empty());
  auto gone = service->call("waitFor", withPid({{"until", "gone"}, {"query", button}, {"timeout", 1}}));
  ASSERT_TRUE(gone["ok"].as_bool()) << json::serialize(gone);
  EXPECT_EQ(gone["result"].as_object()["matched"], json::value(false));
  EXPECT_EQ(gone["result"].as_object()["timedOut"], json::value(true));
}

// Stopped in the middle of a walk, or before it: the answer says the tree was cut short, or
// that the application does not respond; it never passes a part off as the whole.
TEST_F(X11ServiceTest, TreeCutShortByAStopSaysSo) {
  DesktopApp demo({"gtk3-demo"});
  auto service = startX11();
  ASSERT_FALSE(waitForWindow(*service, demo.pid()).empty());
  const json::object params{{"pid", demo.pid()}, {"maxElements", 2000}, {"maxDepth", 30}};
  size_t whole = 0;
  ASSERT_TRUE(waitUntil([&] {
    auto r = service->call("axTree", params);
    whole = r["ok"].as_bool() ? r["result"].as_object()["elements"].as_array().size() : 0;
    return whole > 100;
  }));
  struct Continue {
    int pid;
    ~Continue() { ::kill(pid, SIGCONT); }
  } resume{demo.pid()};
  int cut = 0;
  for (int delayMs : {0, 5, 15, 30, 60}) {
    service->send(json::object{{"id", "walk"}, {"version", 1}, {"method", "axTree"}, {"params", params}});
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(demo.pid(), SIGSTOP);
    std::optional<json::object> r = service->responseFor("walk", std::chrono::seconds(20));
    ASSERT_TRUE(r);
    if (!(*r)["ok"].as_bool()) {
      EXPECT_EQ((*r)["error"].as_string().rfind("Application not responding: ", 0), 0u) << json::serialize(*r);
    } else {
      json::object& result = (*r)["result"].as_object();
      const size_t rows = result["elements"].as_array().size();
      if (result["truncated"].as_bool()) {
        ++cut;
        EXPECT_EQ(result["truncatedReason"], "notResponding") << delayMs;
        EXPECT_LT(rows, whole);
      } else {
        // The whole tree (give or take what the application itself changed meanwhile).
        EXPECT_GE(rows * 10, whole * 9) << "a partial tree that does not say so (" << delayMs << " ms)";
      }
    }
    ::kill(demo.pid(), SIGCONT);
    ASSERT_TRUE(waitUntil([&] {
      auto again = service->call("axTree", params);
      return again["ok"].as_bool() && !again["result"].as_object()["truncated"].as_bool();
    }));
  }
  std::cout << "walks cut short: " << cut << " of 5\n";
}

// Every top level a person sees as a window is one for every method, whatever role its toolkit
// gives it: GTK's file chooser dialog (role "file chooser"), and top levels with the roles of a
// Qt top-level widget (filler, panel). The X server's own list is the independent witness.
TEST_F(X11ServiceTest, FileChoosersAndToolkitTopLevelsAreWindows) {
  ASSERT_TRUE(haveProgram("zenity")) << "zenity is not installed (scripts/packages/desktop.txt)";
  const std::string fixture = std::string(DESKHAND_FIXTURES_DIR) + "/gtk3_role_window.py";
  struct Case {
    std::vector<std::string> argv;
    std::string title;
    std::string subrole;
    const char* inside;  // a role the window holds
  };
  const Case cases[] = {
      {{"zenity", "--file-selection", "--save", "--title=Save File"}, "Save File", "AXDialog", "AXTextField"},
      {{fixture, "filler", "Filler Top"}, "Filler Top", "AXStandardWindow", "AXButton"},
      {{fixture, "panel", "Panel Top"}, "Panel Top", "AXStandardWindow", "AXButton"},
  };
  auto service = startX11();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    DesktopApp app(c.argv);
    const json::object screen = waitForWindow(*service, app.pid());
    ASSERT_FALSE(screen.empty()) << "no window on screen";
    ASSERT_EQ(screen.at("title"), json::value(c.title));
    const json::object byPid{{"pid", app.pid()}};

    // appWindows: the window, as the window server has it.
    json::object state;
    ASSERT_TRUE(waitUntil([&] {
      auto r = service->call("appWindows", byPid);
      if (!r["ok"].as_bool()) return false;
      state = r["result"].as_object();
      return !state["windows"].as_array().empty();
    })) << json::serialize(state);
    const json::array& windows = state["windows"].as_array();
    ASSERT_EQ(windows.size(), 1u) << json::serialize(state);
    EXPECT_EQ(windows[0].at("title"), json::value(c.title));
    EXPECT_EQ(windows[0].at("role"), "AXWindow");

    // axTree, whole and narrowed to the window by title and by frame.
    json::object treeParams{{"pid", app.pid()}, {"maxElements", 500}, {"maxDepth", 30}};
    auto tree = [&](json::object params) {
      auto r = service->call("axTree", params);
      EXPECT_TRUE(r["ok"].as_bool()) << json::serialize(r);
      return r["ok"].as_bool() ? r["result"].as_object() : json::object{};
    };
    json::object whole = tree(treeParams);
    ASSERT_FALSE(whole["elements"].as_array().empty());
    const json::object& top = whole["elements"].as_array().front().as_object();
    EXPECT_EQ(top.at("path"), "w0");
    EXPECT_EQ(top.at("role"), "AXWindow");
    EXPECT_EQ(top.at("subrole"), json::value(c.subrole));
    for (json::object window : {json::object{{"title", c.title}},
                                json::object{{"x", windows[0].at("x")}, {"y", windows[0].at("y")},
                                             {"w", windows[0].at("w")}, {"h", windows[0].at("h")}}}) {
      json::object narrowed = treeParams;
      narrowed["window"] = window;
      json::object r = tree(narrowed);
      EXPECT_EQ(r["scopeMatched"], json::value(true)) << json::serialize(window);
      bool holds = false;
      for (const auto& row : r["elements"].as_array()) holds = holds || row.at("role") == c.inside;
      EXPECT_TRUE(holds) << json::serialize(r);
    }
    // The password field of the fixture's window is a protected row like any other.
    if (c.argv[0] == fixture) {
      bool secure = false;
      for (const auto& row : whole["elements"].as_array()) {
        if (row.at("subrole") != "AXSecureTextField") continue;
        secure = true;
        EXPECT_EQ(row.at("value"), "[protected]");
      }
      EXPECT_TRUE(secure) << json::serialize(whole);
    }

    // findElements: the focused element is in the window.
    json::object focused;
    EXPECT_TRUE(waitUntil([&] {
      auto r = service->call("findElements", {{"pid", app.pid()}, {"focused", true}});
      if (!r["ok"].as_bool()) return false;
      focused = r["result"].as_object();
      return !focused["elements"].as_array().empty();
    }, std::chrono::seconds(5))) << json::serialize(focused);
    if (!focused["elements"].as_array().empty()) {
      EXPECT_TRUE(focused["elements"].as_array().front().at("path").as_string().starts_with("w0"));
    }
    // waitFor: the window is there, by its title.
    auto open = service->call("waitFor", {{"pid", app.pid()}, {"until", "windowOpen"}, {"window", {{"title", c.title}}},
                                          {"timeout", 1}});
    EXPECT_EQ(open["result"].as_object()["matched"], json::value(true)) << json::serialize(open);
    auto found = service->call("waitFor", {{"pid", app.pid()}, {"until", "found"},
                                           {"query", {{"role", "AXWindow"}, {"title", c.title}}}, {"timeout", 1}});
    EXPECT_EQ(found["result"].as_object()["matched"], json::value(true)) << json::serialize(found);
    // watchApp: its window is watched.
    auto watch = service->call("watchApp", byPid);
    EXPECT_EQ(watch["result"].as_object()["windows"], json::value(1)) << json::serialize(watch);
  }
}

// An application on the accessibility bus without any window is a running application too.
TEST_F(X11ServiceTest, ApplicationsOnlyOnTheAccessibilityBusAreListed) {
  DesktopApp windowless({std::string(DESKHAND_FIXTURES_DIR) + "/gtk3_role_window.py", "--no-window"});
  auto service = startX11();
  json::object row;
  EXPECT_TRUE(waitUntil([&] {
    auto apps = service->call("listRunningApps");
    for (auto& a : apps["result"].as_array()) {
      if (a.as_object().at("pid").as_int64() == windowless.pid()) row = a.as_object();
    }
    return !row.empty();
  })) << "not listed";
  // No window of its own on the X server.
  auto windows = service->call("windowServerWindows", {{"pid", windowless.pid()}});
  EXPECT_TRUE(windows["result"].as_object()["windows"].as_array().empty()) << json::serialize(windows);
  // Found by its pid as well.
  auto identity = service->call("appIdentity", {{"pid", windowless.pid()}});
  EXPECT_TRUE(identity["ok"].as_bool()) << json::serialize(identity);
}

// A modal dialog opened by an action (GTK 3's gtk_dialog_run inside the action's handler) is as
// safe as one opened by a click: the application answers while it is open, the dialog is in
// its windows and its tree, a press inside it closes it, and a key pressed in it (which used
// to block the application for good) closes it too.
TEST_F(X11ServiceTest, ModalDialogOpenedByAnActionKeepsTheApplicationAnswering) {
  DesktopApp demo({"gtk3-demo", "--run=dialog"});
  auto service = startX11();
  ASSERT_FALSE(waitForWindow(*service, demo.pid()).empty());
  const json::object byPid{{"pid", demo.pid()}};
  auto windowCount = [&] {
    auto r = service->call("appWindows", byPid);
    return r["ok"].as_bool() ? r["result"].as_object()["windows"].as_array().size() : size_t{0};
  };
  auto screenWindows = [&] {
    auto r = service->call("windowServerWindows", byPid);
    size_t n = 0;
    for (auto& w : r["result"].as_object()["windows"].as_array()) n += w.as_object()["onScreen"].as_bool();
    return n;
  };
  auto find = [&](json::object query) {
    query["pid"] = demo.pid();
    auto r = service->call("findElements", query);
    EXPECT_TRUE(r["ok"].as_bool()) << json::serialize(r);
    return r["ok"].as_bool() ? r["result"].as_object()["elements"].as_array() : json::array();
  };
  auto press = [&](const json::value& path) {
    auto r = service->call("performAXAction", {{"pid", demo.pid()}, {"path", path}, {"action", "AXPress"}});
    EXPECT_TRUE(r["ok"].as_bool()) << json::serialize(r);
    EXPECT_EQ(r["result"].as_object()["status"], "ok") << json::serialize(r);
  };
  json::array opener;
  ASSERT_TRUE(waitUntil([&] { return !(opener = find({{"role", "AXButton"}, {"title", "Message Dialog"}})).empty(); }));
  const size_t before = windowCount();
  ASSERT_GE(before, 1u);

  for (const char* closeWith : {"its OK button", "the Escape key"}) {
    SCOPED_TRACE(closeWith);
    press(opener.front().at("path"));
    // The dialog is on screen (the X server says so) and in the application's windows.
    ASSERT_TRUE(waitUntil([&] { return screenWindows() == before + 1; }, std::chrono::seconds(10)));
    ASSERT_TRUE(waitUntil([&] { return windowCount() == before + 1; }, std::chrono::seconds(10)))
        << json::serialize(service->call("appWindows", byPid));
    // Its tree is read while it is open.
    json::array ok;
    ASSERT_TRUE(waitUntil([&] { return !(ok = find({{"role", "AXButton"}, {"title", "OK"}})).empty(); },
                          std::chrono::seconds(5)));
    auto tree = service->call("axTree", {{"pid", demo.pid()}, {"maxElements", 500}, {"maxDepth", 30}});
    ASSERT_TRUE(tree["ok"].as_bool()) << json::serialize(tree);
    EXPECT_EQ(tree["result"].as_object()["truncated"], json::value(false));
    if (std::string(closeWith) == "its OK button") {
      press(ok.front().at("path"));
    } else {
      ASSERT_EQ(std::system("xdotool key Escape"), 0);
    }
    EXPECT_TRUE(waitUntil([&] { return screenWindows() == before && windowCount() == before; }, std::chrono::seconds(10)))
        << json::serialize(service->call("appWindows", byPid));
    // And it goes on answering.
    auto again = service->call("findElements", {{"pid", demo.pid()}, {"role", "AXButton"}, {"title", "Message Dialog"}});
    ASSERT_TRUE(again["ok"].as_bool()) << json::serialize(again);
    EXPECT_FALSE(again["result"].as_object()["elements"].as_array().empty());
  }
}

TEST_F(X11ServiceTest, ElementsAreFoundAndAWaitSeesARealDialogOpen) {
  DesktopApp demo({"gtk3-demo"});
  auto service = startX11();
  ASSERT_FALSE(waitForWindow(*service, demo.pid()).empty());

  // The demo list's "Expander" entry, by role and text, with a path the actions take.
  json::object found;
  ASSERT_TRUE(waitUntil([&] {
    auto r = service->call("findElements", {{"pid", demo.pid()}, {"role", "cell"}, {"text", "expander"}});
    if (!r["ok"].as_bool()) return false;
    found = r["result"].as_object();
    return !found["elements"].as_array().empty();
  })) << json::serialize(found);
  EXPECT_EQ(found["pid"].as_int64(), demo.pid());
  for (const auto& v : found["elements"].as_array()) {
    const json::object& row = v.as_object();
    EXPECT_EQ(row.at("role"), "AXCell");
    std::string label(row.at("label").as_string());
    std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(label.find("expander"), std::string::npos) << label;
  }
  const json::value path = found["elements"].as_array().front().as_object().at("path");

  // A wait for a new window is under way while the press that opens it is answered.
  service->send(json::object{{"id", "wait"}, {"version", 1}, {"method", "waitFor"},
                             {"params", {{"pid", demo.pid()}, {"until", "windowOpen"}, {"timeout", 30}}}});
  auto pressed = service->call("performAXAction", {{"pid", demo.pid()}, {"path", path}, {"action", "AXPress"}});
  ASSERT_TRUE(pressed["ok"].as_bool()) << json::serialize(pressed);
  std::optional<json::object> waited = service->responseFor("wait", std::chrono::seconds(40));
  ASSERT_TRUE(waited) << "the wait was not answered";
  ASSERT_TRUE((*waited)["ok"].as_bool()) << json::serialize(*waited);
  json::object& result = (*waited)["result"].as_object();
  EXPECT_EQ(result["matched"], json::value(true)) << json::serialize(result);
  EXPECT_EQ(result["timedOut"], json::value(false));
  EXPECT_TRUE(result["window"].is_object()) << json::serialize(result);
}

}  // namespace
}  // namespace deskhand::testing
