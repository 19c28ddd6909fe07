// Synthetic input on a real desktop: text and keys reaching GTK 3 (mousepad) and Qt 5
// (featherpad) text views, in front and in the background, clicks reaching a covered
// window without moving the pointer, and spare keycodes given back.

#include <xcb/xcb.h>

#include <cmath>
#include <map>

#include "x11/x11_input_desktop.h"

namespace deskhand::x11test {
namespace {

using platform::Point;

class X11EventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DESKHAND_DESKTOP_DIR")) return;
    x_ = new x11::X11Connection();
    apps_ = new std::map<std::string, TextApp>();
    apps_->emplace("gtk3", startTextApp(*x_, "mousepad", {"mousepad"}));
    apps_->emplace("qt5", startTextApp(*x_, "featherpad", {"featherpad"}));
  }
  static void TearDownTestSuite() {
    delete apps_;
    apps_ = nullptr;
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    DESKHAND_REQUIRE_DESKTOP();
    for (auto& [toolkit, app] : *apps_) ASSERT_NE(app.window, XCB_WINDOW_NONE) << app.name << " has no window";
    events_ = x11::makeX11Events();
  }

  TextApp& app(const std::string& toolkit) { return apps_->at(toolkit); }
  TextApp& other(const std::string& toolkit) { return apps_->at(toolkit == "gtk3" ? "qt5" : "gtk3"); }

  void postText(std::optional<int> pid, const std::string& text) {
    std::u16string units = utf16(text);
    for (size_t i = 0; i < units.size();) {
      size_t length = units[i] >= 0xD800 && units[i] <= 0xDBFF ? 2 : 1;
      std::u16string scalar = units.substr(i, length);
      i += length;
      for (bool down : {true, false}) {
        auto event = events_->createKeyboardEvent(0, down);
        ASSERT_TRUE(event);
        events_->keyboardSetUnicodeString(*event, scalar);
        pid ? events_->postToPid(*pid, *event) : events_->postToHidTap(*event);
      }
    }
  }
  void postKey(int pid, uint16_t keyCode, uint64_t flags = 0) {
    for (bool down : {true, false}) {
      auto event = events_->createKeyboardEvent(keyCode, down);
      ASSERT_TRUE(event);
      events_->setFlags(*event, flags);
      events_->postToPid(pid, *event);
    }
  }
  void postClick(std::optional<int> pid, Point at) {
    using namespace platform;
    for (uint32_t type : {kEventMouseMoved, kEventLeftMouseDown, kEventLeftMouseUp}) {
      auto event = events_->createMouseEvent(type, at, kMouseButtonLeft);
      ASSERT_TRUE(event);
      pid ? events_->postToPid(*pid, *event) : events_->postToHidTap(*event);
    }
  }
  Point pointer() { return platform::pointerLocation(*events_).value_or(Point{-1, -1}); }

  // Where the "File" menu of an app's menu bar is.
  static Point fileMenuOf(const TextApp& app) {
    std::optional<x11::RootRect> frame = x_->rootGeometry(app.window);
    return frame ? Point{frame->x + 20.0, frame->y + 12.0} : Point{};
  }
  static x11::X11Connection* x_;
  static std::map<std::string, TextApp>* apps_;
  std::unique_ptr<platform::Events> events_;
};

x11::X11Connection* X11EventsTest::x_ = nullptr;
std::map<std::string, TextApp>* X11EventsTest::apps_ = nullptr;

const std::string kText = "Grüße, 中文 😀 déjà vu\nline two";

TEST_F(X11EventsTest, TypedTextReachesTheFocusedApplication) {
  for (const std::string toolkit : {"gtk3", "qt5"}) {
    SCOPED_TRACE(toolkit);
    clearText(*x_, app(toolkit));
    postText(std::nullopt, kText);
    EXPECT_EQ(textOf(*x_, app(toolkit), kText), kText);
  }
}

// Keys posted to a process: through its focus when it has it, sent to its window when it is
// in the background; either way the keys and the text come out as posted, and neither the
// front nor the pointer moves.
TEST_F(X11EventsTest, KeysPostedToAProcessReachItInFrontAndBehind) {
  constexpr uint64_t kShift = 0x20000;
  constexpr uint64_t kControl = 0x40000;
  for (const std::string toolkit : {"gtk3", "qt5"}) {
    for (bool inFront : {true, false}) {
      SCOPED_TRACE(toolkit + (inFront ? " in front" : " behind"));
      TextApp& target = app(toolkit);
      clearText(*x_, target);
      run({"xdotool", "key", "--clearmodifiers", "x", "y", "z"});  // replaced below by ctrl+a and typing
      ASSERT_TRUE(activate(*x_, inFront ? target.window : other(toolkit).window));
      const xcb_window_t front = activeWindow(*x_);
      const Point before = pointer();
      postKey(target.pid(), 0, inFront ? kControl : 0);  // ctrl+a in front; "a" behind
      postKey(target.pid(), 4, kShift);                  // H
      postKey(target.pid(), 34);                         // i
      postText(target.pid(), " é中😀");
      postKey(target.pid(), 36);                         // return
      EXPECT_EQ(activeWindow(*x_), front);
      EXPECT_EQ(pointer(), before);
      const std::string expected = inFront ? "Hi é中😀\n" : "xyzaHi é中😀\n";
      EXPECT_EQ(textOf(*x_, target, expected), expected);
    }
  }
}

// GTK 4 reads no sent event: what reaches it is the server's input stream, which a process's
// keys take while it holds the focus.
TEST_F(X11EventsTest, KeysPostedToAFocusedGtk4ApplicationReachIt) {
  TextApp gtk4 = startTextApp(*x_, "gtk4-demo", {"gtk4-demo", "--run=entry_undo"});
  ASSERT_NE(gtk4.window, XCB_WINDOW_NONE);
  ASSERT_TRUE(activate(*x_, gtk4.window));
  postKey(gtk4.pid(), 4, 0x20000);  // H
  postText(gtk4.pid(), "i é中😀");
  EXPECT_EQ(textOf(*x_, gtk4, "Hi é中😀"), "Hi é中😀");
}

// A keysym the layout lacks borrows a spare keycode only for a while.
TEST_F(X11EventsTest, SpareKeycodesAreGivenBackOnceIdle) {
  TextApp& target = app("gtk3");
  clearText(*x_, target);
  postText(std::nullopt, "ž");
  EXPECT_EQ(textOf(*x_, target, "ž"), "ž");
  const uint32_t keysym = 0x0100017E;
  auto mapped = [&] {
    xcb_connection_t* c = x_->xcb();
    const xcb_setup_t* setup = xcb_get_setup(c);
    x11::Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr));
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(map.get());
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(map.get()); ++i) {
      if (keysyms[i] == keysym) return true;
    }
    return false;
  };
  EXPECT_TRUE(waitUntil([&] { return !mapped(); }, 10s));
}

// Clicks posted to a process reach its window even when another application covers it, and
// the pointer stays where it is. A click on the "File" menu opens the menu.
TEST_F(X11EventsTest, ClicksPostedToAProcessReachItsCoveredWindow) {
  for (const std::string toolkit : {"gtk3", "qt5"}) {
    SCOPED_TRACE(toolkit);
    TextApp& target = app(toolkit);
    TextApp& cover = other(toolkit);
    std::optional<x11::RootRect> frame = x_->rootGeometry(target.window);
    ASSERT_TRUE(frame);
    // The other application moves over the target and comes to the front.
    run({"xdotool", "windowmove", hex(cover.window), std::to_string(frame->x), std::to_string(frame->y)});
    ASSERT_TRUE(activate(*x_, cover.window));
    const Point menu = fileMenuOf(target);
    ASSERT_TRUE(waitUntil([&] {
      std::optional<x11::RootRect> moved = x_->rootGeometry(cover.window);
      return moved && menu.x >= moved->x && menu.y >= moved->y && menu.x < moved->x + moved->width &&
             menu.y < moved->y + moved->height;
    }));
    const Point before = pointer();
    postClick(target.pid(), menu);
    EXPECT_TRUE(waitUntil([&] { return openMenus(*x_) == 1; }, 10s));
    EXPECT_EQ(pointer(), before);
    closeMenus(*x_);
  }
}

// Through the HID tap, the click moves the pointer to its point, like a mouse.
TEST_F(X11EventsTest, HidClicksMoveThePointer) {
  TextApp& target = app("gtk3");
  ASSERT_TRUE(activate(*x_, target.window));
  const Point menu = fileMenuOf(target);
  postClick(std::nullopt, menu);
  EXPECT_TRUE(waitUntil([&] { return openMenus(*x_) == 1; }, 10s));
  EXPECT_EQ(pointer(), (Point{std::floor(menu.x), std::floor(menu.y)}));
  closeMenus(*x_);
}

}  // namespace
}  // namespace deskhand::x11test
