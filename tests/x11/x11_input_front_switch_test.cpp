// Front switching with a real window manager: _NET_ACTIVE_WINDOW requests confirmed by reading
// the active window back.

#include <unistd.h>

#include "deskhand/platform/x11/input/x11_front_switch.h"
#include "x11/x11_input_desktop.h"

namespace deskhand::x11test {
namespace {

using Outcome = x11::X11FrontSwitcher::Outcome;

class X11FrontSwitchTest : public TextAppsTest<true> {
 protected:
  void SetUp() override {
    TextAppsTest::SetUp();
    if (setUpStopped()) return;
    switcher_ = x11::makeX11FrontSwitcher();
  }

  std::unique_ptr<x11::X11FrontSwitcher> switcher_;
};

TEST_F(X11FrontSwitchTest, ActivatesAProcessAndReadsItBack) {
  for (TextApp* app : {qt_, gtk_, qt_}) {
    SCOPED_TRACE(app->name);
    EXPECT_EQ(switcher_->activate(app->pid(), 0, std::chrono::seconds(2)), Outcome::confirmed);
    EXPECT_EQ(switcher_->activePid(), app->pid());
    EXPECT_EQ(activeWindow(*x_), app->window);
  }
}

// A window of another process is not the process's to name: its own frontmost comes instead.
TEST_F(X11FrontSwitchTest, NamedWindowMustBelongToTheProcess) {
  ASSERT_TRUE(activate(*x_, qt_->window));
  EXPECT_EQ(switcher_->activate(gtk_->pid(), qt_->window, std::chrono::seconds(2)), Outcome::confirmed);
  EXPECT_EQ(activeWindow(*x_), gtk_->window);
}

TEST_F(X11FrontSwitchTest, MinimisedWindowComesBack) {
  run({"xdotool", "windowminimize", hex(gtk_->window)});
  ASSERT_TRUE(waitUntil([&] {
    x11::Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        x_->xcb(), xcb_get_window_attributes(x_->xcb(), gtk_->window), nullptr));
    return attributes && attributes->map_state != XCB_MAP_STATE_VIEWABLE;
  }));
  EXPECT_EQ(switcher_->activate(gtk_->pid(), gtk_->window, std::chrono::seconds(2)), Outcome::confirmed);
  // The window manager maps it again around the time it reports it active.
  EXPECT_TRUE(waitUntil([&] {
    x11::Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        x_->xcb(), xcb_get_window_attributes(x_->xcb(), gtk_->window), nullptr));
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  }));
}

TEST_F(X11FrontSwitchTest, ProcessWithoutWindowIsRefused) {
  EXPECT_EQ(switcher_->activate(static_cast<int32_t>(::getpid()), 0), Outcome::refused);
  EXPECT_EQ(switcher_->activate(0, 0), Outcome::refused);
}

}  // namespace
}  // namespace deskhand::x11test
