// The X11 facilities against real applications on a private headless desktop.

#include <xcb/xcb.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "deskhand/platform/x11/desktop_entries.h"
#include "deskhand/platform/x11/x11_capture.h"
#include "deskhand/platform/x11/x11_displays.h"
#include "deskhand/platform/x11/x11_system.h"
#include "deskhand/platform/x11/x11_window_list.h"
#include "deskhand/platform/x11/x11_workspace.h"
#include "support/desktop_support.h"

namespace deskhand::x11 {
namespace {

using testing::DesktopApp;
using testing::waitUntil;

// Starts real programs, waits until the X server shows their windows, and compares what the window
// list, workspace, capture and display classes report with what is on the screen. The fixture
// tests share one connection, and the helpers build on each other: a process id leads to its
// window records, those to a window number, and that to its bounds. Window changes arrive
// asynchronously, so they are polled with waitUntil before anything that depends on them is
// checked. The XSettings and desktop entry tests run on strings built in place and need no
// desktop.
class X11FacilitiesTest : public ::testing::Test {
 protected:
  // The order matters: the workspace is built on the connection, and the window list on both, so
  // each must exist before the next is made.
  void SetUp() override {
    DESKHAND_REQUIRE_DESKTOP();
    x = std::make_unique<X11Connection>();
    workspace = std::make_unique<X11Workspace>(*x, entries);
    windowList = std::make_unique<X11WindowList>(*x, *workspace);
  }

  // The on-screen records of a process's windows.
  std::vector<platform::WindowRecord> windowsOf(int pid, uint32_t options = platform::kWindowListOptionOnScreenOnly) {
    std::vector<platform::WindowRecord> mine;
    // A list that could not be read counts as an empty one, so polling callers simply try again.
    for (auto& r : windowList->copyWindowInfo(options, 0).value_or(std::vector<platform::WindowRecord>{})) {
      // A record without an owner process compares unequal to the pid and is left out.
      if (platform::windowFieldNumber(r.ownerPid) == pid) mine.push_back(r);
    }
    return mine;
  }

  // Waits for a normal window of the process to be mapped; its number, 0 on time-out.
  uint32_t waitForWindow(int pid) {
    uint32_t id = 0;
    // The result of the wait is not needed: id stays 0 unless a window was found, and callers
    // check for that.
    waitUntil([&] {
      for (auto& r : windowsOf(pid)) {
        // Only layer 0 counts as a normal window; the first such record in list order wins.
        if (platform::windowFieldNumber(r.layer) == 0) {
          id = static_cast<uint32_t>(*platform::windowFieldNumber(r.number));
          return true;
        }
      }
      return false;
    });
    return id;
  }

  // Asks the list for this one window. Anything but exactly one record gives nullopt, which the
  // capture test uses to notice that a closed window has gone.
  std::optional<platform::Rect> boundsOf(uint32_t id) {
    auto list = windowList->copyWindowInfo(platform::kWindowListOptionIncludingWindow, id);
    if (!list || list->size() != 1) return std::nullopt;
    return platform::windowFieldRect(list->front().bounds);
  }

  // Only sends the request and does not wait for it. The window manager receives it in place of
  // the server and decides the final position, so callers must poll boundsOf afterwards rather
  // than assume the coordinates given here.
  void moveWindow(uint32_t id, int x0, int y0) {
    const uint32_t values[] = {static_cast<uint32_t>(x0), static_cast<uint32_t>(y0)};
    xcb_configure_window(x->xcb(), id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    x->flush();
  }

  // Members are destroyed in reverse order of declaration, so the window list and the workspace go
  // before the connection and the entries they were built on. Keep this order when adding a
  // member.
  DesktopEntries entries;
  std::unique_ptr<X11Connection> x;
  std::unique_ptr<X11Workspace> workspace;
  std::unique_ptr<X11WindowList> windowList;
};

// Follows one application through the workspace (identity, name, path) and then the window list
// (its record, its bounds, a move), checking that both describe the same process.
TEST_F(X11FacilitiesTest, RealApplicationIsListedWithItsIdentityAndWindows) {
  DesktopApp demo({"gtk3-demo"});
  const uint32_t window = waitForWindow(demo.pid());
  ASSERT_NE(window, 0u) << "gtk3-demo showed no window";

  std::optional<platform::RunningApplication> app;
  ASSERT_TRUE(waitUntil([&] {
    app = workspace->applicationWithPid(demo.pid());
    // The process can be known before its identifier is, so the wait is for both; app keeps the
    // last answer for the checks below.
    return app && app->bundleIdentifier;
  }));
  EXPECT_EQ(app->bundleIdentifier, "org.gtk.Demo");  // the GTK application id
  EXPECT_EQ(app->localizedName, "GTK+ Demo");         // Name of gtk3-demo.desktop, found by WM_CLASS
  ASSERT_TRUE(app->bundlePath);
  EXPECT_TRUE(app->bundlePath->ends_with("/applications/gtk3-demo.desktop")) << *app->bundlePath;
  EXPECT_TRUE(app->regular);
  EXPECT_FALSE(app->hidden);
  EXPECT_EQ(workspace->executablePath(demo.pid()), "/usr/bin/gtk3-demo");
  auto all = workspace->runningApplications();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](auto& a) { return a.pid == demo.pid(); }));

  // Its window in the full list and alone (option 8), the same record both ways.
  auto mine = windowsOf(demo.pid());
  ASSERT_FALSE(mine.empty());
  const auto& record = mine.front();
  EXPECT_EQ(platform::windowFieldString(record.ownerName), "GTK+ Demo");
  EXPECT_FALSE(platform::windowFieldString(record.name).value_or("").empty());
  EXPECT_EQ(platform::windowFieldBool(record.onScreen), true);
  auto bounds = platform::windowFieldRect(record.bounds);
  ASSERT_TRUE(bounds);
  EXPECT_GT(bounds->size.width, 100);
  EXPECT_GT(bounds->size.height, 100);
  auto alone = windowList->copyWindowInfo(platform::kWindowListOptionIncludingWindow, window);
  ASSERT_TRUE(alone && alone->size() == 1);
  // Option 0 also lists off-screen windows, so this compares the single-window query with the
  // widest list.
  EXPECT_EQ(platform::windowFieldRect(alone->front().bounds), platform::windowFieldRect(windowsOf(demo.pid(), 0)
                                                                                            .front()
                                                                                            .bounds));

  // Moved by the window manager: the list follows, frame included.
  moveWindow(window, 300, 200);
  // Waits for any change of origin rather than for exactly 300,200, because the window manager has
  // the last word on where the window and its frame end up.
  ASSERT_TRUE(waitUntil([&] {
    auto b = boundsOf(window);
    return b && b->origin != bounds->origin;
  }));
}

// Takes one application through active, minimised and restored, with a second one brought to the
// front in between, to show that hidden state and frontmost state are tracked separately.
TEST_F(X11FacilitiesTest, FrontmostFollowsTheActiveWindowAndUnhideRestoresAMinimisedApp) {
  DesktopApp pad({"mousepad"});
  const uint32_t window = waitForWindow(pad.pid());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(waitUntil([&] {
    auto front = workspace->frontmostApplication();
    return front && front->pid == pad.pid() && front->active;
  })) << "a new mousepad window becomes active";

  // Minimise it (ICCCM WM_CHANGE_STATE to IconicState).
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  // The message names the window to minimise but is sent to the root window with the substructure
  // masks below, because that is where a window manager listens for such requests.
  message.type = x->atom("WM_CHANGE_STATE");
  message.data.data32[0] = 3;
  xcb_send_event(x->xcb(), 0, x->root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  x->flush();
  // The window manager marks the window iconic, then unmaps it: wait for both.
  ASSERT_TRUE(waitUntil([&] {
    auto app = workspace->applicationWithPid(pad.pid());
    return app && app->hidden;
  }));
  EXPECT_TRUE(waitUntil([&] { return windowsOf(pad.pid()).empty(); })) << "a minimised window is not on screen";
  // The same process seen through both options: absent from the on-screen list, present with
  // option 0. The window still exists; it is only unmapped.
  EXPECT_FALSE(windowsOf(pad.pid(), 0).empty()) << "but listed with the off-screen windows";

  // Another application is in front meanwhile; unhiding does not take the front from it.
  DesktopApp demo({"gtk3-demo"});
  ASSERT_NE(waitForWindow(demo.pid()), 0u);
  // The second application must be in front before the unhide, or the later frontmost check would
  // say nothing about whether unhiding steals the front.
  ASSERT_TRUE(waitUntil([&] {
    auto front = workspace->frontmostApplication();
    return front && front->pid == demo.pid();
  }));
  ASSERT_TRUE(workspace->unhideApplication(pad.pid()));
  // Both signs are awaited together: the hidden mark is cleared and a window is back in the
  // on-screen list.
  EXPECT_TRUE(waitUntil([&] {
    auto app = workspace->applicationWithPid(pad.pid());
    return app && !app->hidden && !windowsOf(pad.pid()).empty();
  }));
  // Declared outside the wait so that the failure message can print the last application seen in
  // front.
  auto front = workspace->frontmostApplication();
  EXPECT_TRUE(waitUntil([&] {
    front = workspace->frontmostApplication();
    return front && front->pid == demo.pid();
  })) << "frontmost is " << (front ? front->pid : 0);
  // A pid that belongs to no application is answered with false.
  EXPECT_FALSE(workspace->unhideApplication(999999));
}

// The pixels of the root window in a rectangle, as RGBA.
std::vector<uint8_t> grabRoot(X11Connection& x, const platform::Rect& r) {
  // The server refuses a rectangle that reaches outside the root window, so the window must lie
  // wholly on the screen. The mask of all ones asks for every colour plane.
  auto cookie = xcb_get_image(x.xcb(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), static_cast<int16_t>(r.origin.x),
                              static_cast<int16_t>(r.origin.y), static_cast<uint16_t>(r.size.width),
                              static_cast<uint16_t>(r.size.height), ~0u);
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(x.xcb(), cookie, nullptr));
  std::vector<uint8_t> out;
  // A failed grab gives an empty vector; callers test for that or compare sizes before they use
  // the pixels.
  if (!reply) return out;
  const uint32_t w = static_cast<uint32_t>(r.size.width), h = static_cast<uint32_t>(r.size.height);
  out.resize(size_t{w} * h * 4);
  // Source and target have the same size, so this only converts the pixel format and scales
  // nothing. The source row length of w * 4 assumes four bytes per pixel from the server.
  convertPixels(xcb_get_image_data(reply.get()), w, h, size_t{w} * 4, false, out.data(), w, h, size_t{w} * 4);
  return out;
}

// The share of pixels whose first three bytes differ; the fourth, alpha, is ignored. One differing
// pixel out of four gives 0.25. Both buffers must hold at least pixels * 4 bytes, which the caller
// has to ensure. No pixels at all gives 1.0, so an empty picture can never pass as a match.
double differingFraction(const std::vector<uint8_t>& a, const uint8_t* b, size_t pixels) {
  size_t differ = 0;
  for (size_t i = 0; i < pixels; ++i) {
    if (std::memcmp(&a[i * 4], b + i * 4, 3) != 0) ++differ;
  }
  return pixels ? static_cast<double>(differ) / static_cast<double>(pixels) : 1.0;
}

// Records the window as the screen shows it, covers part of it with another window, then checks
// that the capture still equals the first recording. Each stage has to be confirmed on the screen
// before the next, or the final comparison would prove nothing.
TEST_F(X11FacilitiesTest, CoveredWindowIsCapturedWithItsOwnPixels) {
  X11Capture capture(*x);
  DesktopApp demo({"gtk3-demo"});
  const uint32_t window = waitForWindow(demo.pid());
  ASSERT_NE(window, 0u);
  moveWindow(window, 40, 40);
  std::optional<platform::Rect> bounds;
  ASSERT_TRUE(waitUntil([&] {
    bounds = boundsOf(window);
    // A range around 40 is accepted because the window manager may shift the window for its frame.
    return bounds && bounds->origin.x >= 30 && bounds->origin.x <= 50;
  }));

  // Uncovered, as the screen shows it; the window must have settled (two equal grabs) and be
  // painted (not one flat fill, as a window shows before its application paints it).
  auto painted = [](const std::vector<uint8_t>& p) {
    std::set<uint32_t> seen;
    // Counts distinct colours, each packed into one number (255, 128, 0 becomes 0xFF8000), and
    // stops at the seventeenth, since more than 16 already settles the answer. A flat white window
    // gives 1 and is not painted.
    for (size_t i = 0; i + 3 < p.size() && seen.size() <= 16; i += 4) {
      seen.insert(uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2]);
    }
    return seen.size() > 16;
  };
  std::vector<uint8_t> uncovered;
  ASSERT_TRUE(waitUntil([&] {
    auto a = grabRoot(*x, *bounds);
    auto b = grabRoot(*x, *bounds);
    // Kept on every try, so after the wait it holds the accepted grab, the reference for both
    // comparisons below.
    uncovered = a;
    return !a.empty() && a == b && painted(a);
  })) << "the window is not painted";

  DesktopApp cover({"mousepad"});
  const uint32_t coverWindow = waitForWindow(cover.pid());
  ASSERT_NE(coverWindow, 0u);
  // An offset of 60 in both directions leaves a strip of the first window visible and puts the
  // cover over the rest.
  moveWindow(coverWindow, static_cast<int>(bounds->origin.x) + 60, static_cast<int>(bounds->origin.y) + 60);
  const size_t pixels = static_cast<size_t>(bounds->size.width * bounds->size.height);
  double covered = 0;
  ASSERT_TRUE(waitUntil([&] {
    auto now = grabRoot(*x, *bounds);
    // A grab of another size, such as a failed empty one, counts as 0 and so as not yet covered;
    // it also keeps differingFraction from reading past the end of the shorter buffer.
    covered = now.size() == uncovered.size() ? differingFraction(uncovered, now.data(), pixels) : 0;
    return covered > 0.05;  // much of both windows is plain white
  })) << "the cover hides only " << covered << " of the window; cover at "
      << boundsOf(coverWindow).value_or(platform::Rect{}).origin.x << ","
      << boundsOf(coverWindow).value_or(platform::Rect{}).origin.y << " window at " << bounds->origin.x << ","
      << bounds->origin.y << " " << bounds->size.width << "x" << bounds->size.height;

  // Asks for twice the size on purpose: the image must come back at the window's own size.
  auto shot = capture.captureNow(window, static_cast<int64_t>(bounds->size.width) * 2,
                                 static_cast<int64_t>(bounds->size.height) * 2);
  ASSERT_TRUE(std::holds_alternative<platform::CapturedImage>(shot))
      << (std::holds_alternative<platform::CaptureError>(shot) ? std::get<platform::CaptureError>(shot).message
                                                                : "not capturable");
  auto& image = std::get<platform::CapturedImage>(shot);
  ASSERT_EQ(image.width, static_cast<uint32_t>(bounds->size.width)) << "never enlarged";
  ASSERT_EQ(image.height, static_cast<uint32_t>(bounds->size.height));
  // Fewer than 2 pixels in 1000 may differ, for instance at most 614 of the 307200 in a 640x480
  // window. The cover hid more than 5 percent, so a capture of the screen instead of the window
  // would fail here.
  EXPECT_LT(differingFraction(uncovered, image.pixels.data(), pixels), 0.002);

  // Asked smaller, it is scaled down to that size.
  auto half = capture.captureNow(window, static_cast<int64_t>(bounds->size.width) / 2,
                                 static_cast<int64_t>(bounds->size.height) / 2);
  ASSERT_TRUE(std::holds_alternative<platform::CapturedImage>(half));
  // Both the request and the expected value use integer division, so an odd width agrees too: 801
  // gives 400 on each side.
  EXPECT_EQ(std::get<platform::CapturedImage>(half).width, static_cast<uint32_t>(bounds->size.width) / 2);

  // The window is sized from its bounds, at one pixel per point.
  EXPECT_TRUE(capture.windowCaptureAvailable());
  std::optional<platform::CapturableWindow> seen;
  // This form hands the window's description to a callback and captures at the size the callback
  // returns. The copy in seen shows that the callback ran and what it was given.
  auto sized = capture.captureNow(window, [&](const platform::CapturableWindow& w) {
    seen = w;
    return platform::ImageSize{10, 10};
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->frame, *bounds);
  EXPECT_EQ(seen->pointPixelScale, 1);
  ASSERT_TRUE(std::holds_alternative<platform::CapturedImage>(sized));
  EXPECT_EQ(std::get<platform::CapturedImage>(sized).width, 10u);

  // A window that is gone.
  demo.stop();
  // The window outlives the stop call for a moment on the server; capturing before the list has
  // dropped it could still succeed.
  ASSERT_TRUE(waitUntil([&] { return !boundsOf(window); }));
  auto gone = capture.captureNow(window, 100, 100);
  // A missing window has its own result type, distinct from CaptureError.
  ASSERT_TRUE(std::holds_alternative<platform::WindowNotCapturable>(gone));
}

TEST_F(X11FacilitiesTest, SystemAndDisplays) {
  X11System system(*x);
  EXPECT_DOUBLE_EQ(system.doubleClickInterval(), 0.4) << "no settings manager on this desktop";
  EXPECT_EQ(system.ownPid(), ::getpid());

  X11Displays displays(*x);
  std::vector<uint32_t> ids;
  ASSERT_EQ(displays.onlineDisplayList(16, ids), 0);
  ASSERT_EQ(ids.size(), 1u) << "Xvfb has one screen";
  // This is the model number that a virtual display reports further down, so the real screen must
  // not carry it.
  EXPECT_NE(displays.modelNumber(ids[0]), 0x76697274u);
  uint32_t count = 0;
  EXPECT_EQ(displays.onlineDisplayCount(count), 0);
  EXPECT_EQ(count, 1u);

  // A virtual display is a RandR monitor while it lives. Xvfb cannot grow its screen past the
  // size it started with, so one placed beside the screen is refused and nothing is left.
  ASSERT_TRUE(displays.virtualDisplayInterfaceAvailable());
  platform::VirtualDisplayDescriptor descriptor;
  descriptor.sizeInMillimeters = {338, 190};
  auto display = displays.createVirtualDisplay(descriptor);
  ASSERT_TRUE(display);
  const bool applied = displays.applySettings(*display, {{{1280, 720, 60.0}}, 0});
  // Either outcome is accepted, but each must be consistent. When the settings were applied, the
  // display has an id, is listed second and carries the virtual model number; when they were
  // refused, its id stays 0.
  if (applied) {
    const uint32_t id = displays.displayId(*display);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(displays.onlineDisplayList(16, ids), 0);
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(displays.modelNumber(id), 0x76697274u);
  } else {
    EXPECT_EQ(displays.displayId(*display), 0u);
  }
  // Released in both cases, after which only the real screen may remain.
  displays.releaseVirtualDisplay(*display);
  ASSERT_EQ(displays.onlineDisplayList(16, ids), 0);
  EXPECT_EQ(ids.size(), 1u);
}

// Builds the same settings block in both byte orders and expects the same answers from each. The
// string setting comes first, so the reader has to step over its value and padding correctly to
// reach the integer.
TEST(XSettingsTest, ReadsIntegersOfEitherByteOrder) {
  // serial 0, 2 settings: "Gtk/X" string "ab", "Net/DoubleClickTime" integer 250.
  auto build = [](bool msb) {
    std::string b;
    auto c8 = [&](uint8_t v) { b.push_back(static_cast<char>(v)); };
    // The length 19 (0x0013) is written as 00 13 with the most significant byte first, and as 13
    // 00 otherwise.
    auto c16 = [&](uint16_t v) { msb ? (c8(v >> 8), c8(v & 0xFF)) : (c8(v & 0xFF), c8(v >> 8)); };
    auto c32 = [&](uint32_t v) {
      if (msb) {
        c8(v >> 24), c8((v >> 16) & 0xFF), c8((v >> 8) & 0xFF), c8(v & 0xFF);
      } else {
        c8(v & 0xFF), c8((v >> 8) & 0xFF), c8((v >> 16) & 0xFF), c8(v >> 24);
      }
    };
    // Writes the name's length, its characters, zero bytes up to a multiple of 4, and a serial of
    // 0. Padding by the size of the whole buffer works only because every setting starts on a
    // multiple of 4: "Gtk/X" ends at byte 21 and is padded to 24.
    auto name = [&](const std::string& n) {
      c16(static_cast<uint16_t>(n.size()));
      b += n;
      while (b.size() % 4) c8(0);
      c32(0);
    };
    // The first byte tells the reader which byte order follows; the other three are unused.
    c8(msb ? 1 : 0), c8(0), c8(0), c8(0);
    c32(0);
    c32(2);
    // Type 1 is a string: its length 2, the two characters, then two zero bytes to return to a
    // multiple of 4. Type 0, on the next line, is an integer with its value directly after the
    // serial.
    c8(1), c8(0), name("Gtk/X"), c32(2), b += "ab", c8(0), c8(0);
    c8(0), c8(0), name("Net/DoubleClickTime"), c32(250);
    return b;
  };
  for (bool msb : {false, true}) {
    std::string bytes = build(msb);
    EXPECT_EQ(xsettingsInteger(bytes, "Net/DoubleClickTime"), 250) << msb;
    // A setting of another type is answered like a missing one.
    EXPECT_EQ(xsettingsInteger(bytes, "Gtk/X"), std::nullopt);
    EXPECT_EQ(xsettingsInteger(bytes, "Missing"), std::nullopt);
    // The block is 68 bytes long; cutting it to 66 leaves half of the integer, which must give no
    // value rather than a partial one.
    EXPECT_EQ(xsettingsInteger(bytes.substr(0, bytes.size() - 2), "Net/DoubleClickTime"), std::nullopt) << "truncated";
  }
}

TEST(DesktopEntryTest, ParsesTheMainGroupWithTheUsersLanguage) {
  const std::string text =
      "[Desktop Entry]\nType=Application\nName=Editor\nName[de]=Bearbeiter\nExec=env A=1 /opt/ed/bin/editor %F\n"
      "StartupWMClass=Ed\n[Desktop Action new]\nName=New Window\nExec=other\n";
  // Languages are tried in the order given: there is no Name[de_DE], so Name[de] is used.
  auto entry = parseDesktopEntry(text, {"de_DE", "de"});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Bearbeiter");
  // The env prefix, the variable assignment, the directory and the field code are all dropped,
  // leaving the bare program name. The Exec and Name of the action group must not replace those of
  // the main group.
  EXPECT_EQ(entry->executable, "editor");
  EXPECT_EQ(entry->startupWmClass, "Ed");
  EXPECT_EQ(parseDesktopEntry(text, {})->name, "Editor");
  // Only entries of type Application that are not marked hidden are accepted.
  EXPECT_FALSE(parseDesktopEntry("[Desktop Entry]\nType=Link\nName=x\n", {}));
  EXPECT_FALSE(parseDesktopEntry("[Desktop Entry]\nType=Application\nName=x\nHidden=true\n", {}));
}

TEST(DesktopEntryTest, ExecLineBecomesTheProgramsArgumentsWithoutAShell) {
  struct Case {
    std::string exec;
    std::optional<std::vector<std::string>> arguments;
  };
  // File and URL codes such as %U and %f vanish, %c becomes the name, %k the entry's path, and %%
  // a percent sign. A name with a space stays one argument. Single quotes do not group, so 'rm -rf
  // x' splits into three pieces, and a semicolon is plain text. An unclosed double quote, or a
  // line with nothing left after the codes are dropped, gives nullopt.
  const Case cases[] = {
      {"gedit %U", std::vector<std::string>{"gedit"}},
      {"app --name=%c --from %k %f", std::vector<std::string>{"app", "--name=My App", "--from", "/a/my.desktop"}},
      {R"("/opt/My App/run" "a \"quoted\" \$word" x%%y)",
       std::vector<std::string>{"/opt/My App/run", R"(a "quoted" $word)", "x%y"}},
      {"sh -c 'rm -rf x' ; reboot", std::vector<std::string>{"sh", "-c", "'rm", "-rf", "x'", ";", "reboot"}},
      {"  spaced\targs  ", std::vector<std::string>{"spaced", "args"}},
      {R"(prog "unterminated)", std::nullopt},
      {"%U %f", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(execArguments(c.exec, "My App", "/a/my.desktop"), c.arguments) << c.exec;
  }
}

// A desktop entry of our own in a data directory of our own.
struct EntryDir {
  EntryDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/deskhand-entries-XXXXXX";
    path = ::mkdtemp(pattern);
    std::filesystem::create_directories(path + "/applications");
  }
  ~EntryDir() { std::filesystem::remove_all(path); }
  // The id becomes the file name without its suffix, and body holds only the keys after the type.
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  void add(const std::string& id, const std::string& body) {
    std::ofstream(path + "/applications/" + id + ".desktop") << "[Desktop Entry]\nType=Application\n" << body;
  }
  std::string path;
};

// Launches entries through a workspace with its own entry directory: one whose arguments and
// streams can be read back, two that must fail in different ways, and one that opens a window.
TEST_F(X11FacilitiesTest, LaunchRunsTheEntrysCommandDetachedAndItsWindowShows) {
  EntryDir dir;
  const std::string out = dir.path + "/out.txt";
  // Each argument arrives as written, "; ..." included: nothing passes through a shell. The
  // program's standard streams are not ours (its output would corrupt the protocol): its
  // input and error (which the script's own redirection leaves alone) are /dev/null.
  dir.add("org.example.Args", "Name=Args Probe\nExec=/bin/sh -c \"printf '%%s|' \\\"\\$@\\\" > " + out +
                                  "; readlink /proc/\\$\\$/fd/0 /proc/\\$\\$/fd/2 >> " + out + "\" probe \"a b;c\" %c\n");
  dir.add("org.example.Missing", "Name=Missing\nExec=/nonexistent/program --flag\n");
  dir.add("org.gtk.Demo3", "Name=Launch Demo\nExec=gtk3-demo\n");
  DesktopEntries own({dir.path});
  // Shares the fixture's connection but not its entries, so only the three added above can be
  // found.
  X11Workspace launcher(*x, own);

  platform::LaunchedApplication args = launcher.launchApplication("args probe");  // by name, any case
  ASSERT_GT(args.pid, 0) << args.error;
  EXPECT_EQ(args.bundleIdentifier, "org.example.Args");
  std::string written;
  ASSERT_TRUE(waitUntil([&] {
    std::ifstream in(out);
    std::getline(in, written, '\0');
    // The two line ends come from readlink, which runs last; fewer means the script is still
    // writing.
    return std::count(written.begin(), written.end(), '\n') == 2;
  })) << written;
  // The word probe becomes the script's $0, so $@ holds two arguments, and printf repeats its
  // format for each: "a b;c|" and "Args Probe|". The two links follow, one per line.
  EXPECT_EQ(written, "a b;c|Args Probe|/dev/null\n/dev/null\n");

  EXPECT_EQ(launcher.launchApplication("org.example.Nothing").error, "not-installed");
  const platform::LaunchedApplication missing = launcher.launchApplication("org.example.Missing");
  EXPECT_EQ(missing.pid, 0);
  // A program that cannot be started is reported to the caller with pid 0 and the system's reason,
  // not as a successful launch.
  EXPECT_EQ(missing.error, "/nonexistent/program: No such file or directory");

  platform::LaunchedApplication demo = launcher.launchApplication("org.gtk.Demo3");
  ASSERT_GT(demo.pid, 0) << demo.error;
  // Not the service's child: nothing of it is left for the service to reap.
  std::ifstream stat("/proc/" + std::to_string(demo.pid) + "/stat");
  std::string statLine;
  std::getline(stat, statLine);
  // The program name in parentheses may itself contain spaces or parentheses, so the search is for
  // the last one. From "4321 (gtk3-demo) S 1 ..." this leaves "S 1 ...", and skipping two more
  // characters below gives the parent's pid, 1.
  const std::string afterName = statLine.substr(statLine.rfind(')') + 2);
  EXPECT_NE(std::stoi(afterName.substr(2)), ::getpid()) << statLine;
  EXPECT_NE(waitForWindow(demo.pid), 0u) << "the launched program showed no window";
  ::kill(demo.pid, SIGTERM);
  // The program is not a child of this process, so it cannot be waited for with waitpid; a start
  // time of 0 is taken as the sign that it has gone.
  EXPECT_TRUE(waitUntil([&] { return processStartTime(demo.pid) == 0; }));
}

}  // namespace
}  // namespace deskhand::x11
