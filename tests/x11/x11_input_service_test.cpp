// The service's input methods on a real desktop: a remote viewer's text, keys and pointer
// through the HID tap (XTest), and postKey to an application in the background.

#include <cmath>

#include "deskhand/core/timer_thread.h"
#include "x11/x11_input_desktop.h"

namespace deskhand::x11test {
namespace {

class X11ServiceInputTest : public TextAppsTest<false> {
 protected:
  void SetUp() override {
    TextAppsTest::SetUp();
    if (setUpStopped()) return;
    service_ = std::make_unique<InputHarness>();
  }

  JsonValue remote(JsonObject params) { return service_->remote(params); }
  uint16_t buttonsHeld() {
    x11::Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(x_->xcb(), xcb_query_pointer(x_->xcb(), x_->root()), nullptr));
    return pointer ? pointer->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3) : 0;
  }

  std::unique_ptr<InputHarness> service_;
};

TEST_F(X11ServiceInputTest, RemoteTextAndKeysLandWhereTheFocusIs) {
  clearText(*x_, *gtk_);
  remote({{"type", "text"}, {"text", "Größe 中 😀 "}});
  remote({{"type", "key"}, {"keyCode", 56}, {"down", true}});  // shift held
  remote({{"type", "key"}, {"keyCode", 0}, {"down", true}});
  remote({{"type", "key"}, {"keyCode", 0}, {"down", false}});
  remote({{"type", "key"}, {"keyCode", 56}, {"down", false}});
  remote({{"type", "key"}, {"keyCode", 36}, {"down", true}});
  remote({{"type", "key"}, {"keyCode", 36}, {"down", false}});
  remote({{"type", "text"}, {"text", "ok"}});
  EXPECT_EQ(textOf(*x_, *gtk_, "Größe 中 😀 A\nok"), "Größe 中 😀 A\nok");
}

TEST_F(X11ServiceInputTest, RemotePointerClicksAndReleaseLetsGo) {
  ASSERT_TRUE(activate(*x_, gtk_->window));
  std::optional<x11::RootRect> frame = x_->rootGeometry(gtk_->window);
  ASSERT_TRUE(frame);
  // The middle of the text view: a press there is held until the release.
  const double x = frame->x + frame->width / 2.0;
  const double y = frame->y + frame->height / 2.0;
  remote({{"type", "pointer"}, {"phase", "move"}, {"button", 0}, {"x", x}, {"y", y}});
  remote({{"type", "pointer"}, {"phase", "down"}, {"button", 0}, {"x", x}, {"y", y}});
  EXPECT_TRUE(waitUntil([&] { return buttonsHeld() == XCB_BUTTON_MASK_1; }, 30s)) << buttonsHeld();
  std::optional<platform::Point> at = platform::pointerLocation(service_->platform().events);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, (platform::Point{std::floor(x), std::floor(y)}));
  // The window manager holds the pointer after a press until it has decided on the click
  // (click to focus): on a busy machine the release can take seconds to go through.
  remote({{"type", "release"}});
  EXPECT_TRUE(waitUntil([&] { return buttonsHeld() == 0; }, 30s)) << buttonsHeld();
}

// postKey goes to the process, in the background too, and keeps the front where it is.
TEST_F(X11ServiceInputTest, PostKeyReachesAnApplicationBehindAnother) {
  clearText(*x_, *gtk_);
  DesktopApp front({"featherpad"});
  xcb_window_t frontWindow = XCB_WINDOW_NONE;
  ASSERT_TRUE(waitUntil([&] { return (frontWindow = clientWindowOf(*x_, front.pid())) != XCB_WINDOW_NONE; }, 60s));
  ASSERT_TRUE(activate(*x_, frontWindow));
  for (auto [code, flags] : {std::pair{4, 0x20000}, std::pair{34, 0}}) {  // H, i
    static TimerThread timers;
    JsonValue receipt = awaitAnswer(timers, [&](Reply reply) {
      postKey(service_->input(), JsonObject{{"pid", gtk_->pid()}, {"keyCode", code}, {"flags", flags}}, reply);
    });
    EXPECT_TRUE(receipt.is_object());
  }
  EXPECT_EQ(activeWindow(*x_), frontWindow);
  EXPECT_EQ(textOf(*x_, *gtk_, "Hi"), "Hi");
}

}  // namespace
}  // namespace deskhand::x11test
