// The window manager's changes of a window asked through the workspace, on a real desktop
// with openbox: a client-decorated window (gtk3-demo draws its own title bar and a shadow) and
// a window the manager frames (mousepad). What xwininfo and xprop say is the judge.

#include <sstream>

#include <gtest/gtest.h>

#include "deskhand/platform/x11/desktop_entries.h"
#include "deskhand/platform/x11/x11_window_list.h"
#include "deskhand/platform/x11/x11_workspace.h"
#include "support/desktop_support.h"

namespace deskhand::x11 {
namespace {

using namespace std::chrono_literals;
using testing::DesktopApp;
using testing::waitUntil;

// What an X tool prints about a window.
std::string toolOutput(const std::string& tool, xcb_window_t window, const std::string& property = "") {
  return testing::commandOutput(tool + " -id " + std::to_string(window) + (property.empty() ? "" : " " + property) +
                                " 2>/dev/null");
}

// The managed top-level window of a process (_NET_CLIENT_LIST), none when it has none.
xcb_window_t clientWindowOf(X11Connection& x, int pid) {
  std::optional<Property> clients = x.property(x.root(), x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
  if (!clients) return XCB_WINDOW_NONE;
  for (uint32_t window : clients->items32()) {
    if (x.netWmPid(window) == pid) return window;
  }
  return XCB_WINDOW_NONE;
}

// A number after a label in a tool's output ("Width: 640").
std::optional<long> after(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(text.c_str() + at + label.size(), nullptr, 10);
}

// Four cardinals of a property ("_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 20, 1"), zeros without it.
std::vector<long> extentsOf(xcb_window_t window, const std::string& property) {
  const std::string text = toolOutput("xprop", window, property);
  std::vector<long> out(4, 0);
  const size_t eq = text.find(" = ");
  if (eq == std::string::npos) return out;
  std::istringstream in(text.substr(eq + 3));
  std::string item;
  for (size_t i = 0; i < 4 && std::getline(in, item, ','); ++i) out[i] = std::strtol(item.c_str(), nullptr, 10);
  return out;
}

// The window's visible frame by the X tools: the client (xwininfo) grown by the manager's
// frame and shrunk by a shadow the client draws.
std::optional<platform::Rect> visibleFrame(xcb_window_t window) {
  const std::string info = toolOutput("xwininfo", window);
  auto x = after(info, "Absolute upper-left X:"), y = after(info, "Absolute upper-left Y:");
  auto w = after(info, "Width:"), h = after(info, "Height:");
  if (!x || !y || !w || !h) return std::nullopt;
  const auto frame = extentsOf(window, "_NET_FRAME_EXTENTS"), shadow = extentsOf(window, "_GTK_FRAME_EXTENTS");
  return platform::Rect{{double(*x + shadow[0] - frame[0]), double(*y + shadow[2] - frame[2])},
                        {double(*w + frame[0] + frame[1] - shadow[0] - shadow[1]),
                         double(*h + frame[2] + frame[3] - shadow[2] - shadow[3])}};
}

bool near(const platform::Rect& a, const platform::Rect& b) {
  return std::abs(a.origin.x - b.origin.x) <= 2 && std::abs(a.origin.y - b.origin.y) <= 2 &&
      std::abs(a.size.width - b.size.width) <= 2 && std::abs(a.size.height - b.size.height) <= 2;
}

std::string describe(const std::optional<platform::Rect>& r) {
  if (!r) return "none";
  std::ostringstream out;
  out << r->origin.x << "," << r->origin.y << " " << r->size.width << "x" << r->size.height;
  return out.str();
}

TEST(X11WindowChangeTest, FramesMinimiseMaximiseRestoreAndCloseAsTheXToolsSeeThem) {
  DESKHAND_REQUIRE_DESKTOP();
  X11Connection x;
  DesktopEntries entries;
  X11Workspace workspace(x, entries);
  X11WindowList windowList(x, workspace);
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"gtk3-demo"}, std::vector<std::string>{"mousepad"}}) {
    SCOPED_TRACE(argv[0]);
    DesktopApp app(argv);
    xcb_window_t window = XCB_WINDOW_NONE;
    ASSERT_TRUE(waitUntil([&] { return (window = clientWindowOf(x, app.pid())) != XCB_WINDOW_NONE; }, 60s));
    const auto listed = [&]() -> std::optional<platform::Rect> {
      auto records = windowList.copyWindowInfo(platform::kWindowListOptionIncludingWindow, window);
      if (!records || records->empty()) return std::nullopt;
      return platform::windowFieldRect(records->front().bounds);
    };
    ASSERT_TRUE(waitUntil([&] { return visibleFrame(window).has_value() && listed().has_value(); }, 30s));

    // The list's bounds are what the X tools show, and a frame asked for is the frame got.
    const platform::Rect target{{210, 140}, {640, 480}};
    ASSERT_TRUE(workspace.changeWindow(window, platform::WindowChange::setFrame, target));
    EXPECT_TRUE(waitUntil([&] { auto f = visibleFrame(window); return f && near(*f, target); }, 10s))
        << describe(visibleFrame(window));
    EXPECT_TRUE(waitUntil([&] { auto l = listed(); return l && near(*l, target); }, 10s)) << describe(listed());

    ASSERT_TRUE(workspace.changeWindow(window, platform::WindowChange::maximize, {}));
    EXPECT_TRUE(waitUntil([&] {
      auto f = visibleFrame(window);
      return f && f->size.width > target.size.width + 100 && f->size.height > target.size.height + 100;
    }, 10s)) << describe(visibleFrame(window));
    ASSERT_TRUE(workspace.changeWindow(window, platform::WindowChange::restore, {}));
    EXPECT_TRUE(waitUntil([&] { auto f = visibleFrame(window); return f && near(*f, target); }, 10s))
        << describe(visibleFrame(window));

    ASSERT_TRUE(workspace.changeWindow(window, platform::WindowChange::minimize, {}));
    const auto wmState = [&] { return toolOutput("xprop", window, "WM_STATE"); };
    EXPECT_TRUE(waitUntil([&] { return wmState().find("Iconic") != std::string::npos; }, 10s)) << wmState();
    ASSERT_TRUE(workspace.changeWindow(window, platform::WindowChange::restore, {}));
    EXPECT_TRUE(waitUntil([&] { return wmState().find("Normal") != std::string::npos; }, 10s)) << wmState();

    ASSERT_TRUE(workspace.changeWindow(window, platform::WindowChange::close, {}));
    EXPECT_TRUE(waitUntil([&] { return clientWindowOf(x, app.pid()) == XCB_WINDOW_NONE; }, 15s));
  }
  EXPECT_FALSE(workspace.changeWindow(0x7ffffff0, platform::WindowChange::close, {})) << "no such window";
}

}  // namespace
}  // namespace deskhand::x11
