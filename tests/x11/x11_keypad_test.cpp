// Keypad keys through deskhand --desktop x11: every key code of the table arrives as the key it
// names whatever NumLock says (keypad 1 is "1", not End), by every route (postKey to the
// focused application, postKey sent to one in the background, remote input), and NumLock is
// left as it was. The text is read back through accessibility.

#include <xcb/xcb.h>
// The XKB header names a member "explicit"; C++ needs another spelling for it.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deskhand/platform/x11/x11_connection.h"
#include "support/desktop_support.h"
#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Keypad 1, 2, *, 3, 4, Enter, 0, 5, ., 9 (the home platform's virtual key codes) and the
// text they type.
constexpr int kKeypadCodes[] = {83, 84, 67, 85, 86, 76, 82, 87, 65, 92};
constexpr const char* kKeypadText = "12*34\n05.9";

class X11KeypadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DESKHAND_REQUIRE_DESKTOP();
    x_ = std::make_unique<x11::X11Connection>();
    xcb_connection_t* c = x_->xcb();
    x11::Reply<xcb_xkb_use_extension_reply_t> use(xcb_xkb_use_extension_reply(
        c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
    ASSERT_TRUE(use && use->supported);
    ServiceOptions options;
    options.control = false;
    options.extraArgs = {"--desktop", "x11"};
    service_ = std::make_unique<ServiceProcess>(options);
  }
  void TearDown() override {
    if (service_) EXPECT_EQ(service_->closeAndWait(), 0);
  }

  // The locked modifiers as the server has them (NumLock is Mod2 on the usual layouts).
  uint8_t lockedModifiers() {
    xcb_connection_t* c = x_->xcb();
    x11::Reply<xcb_xkb_get_state_reply_t> state(
        xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr));
    return state ? state->lockedMods : 0xff;
  }
  bool numLockOn() { return (lockedModifiers() & XCB_MOD_MASK_2) != 0; }
  // Locks or unlocks NumLock as the person's keyboard would (an XKB lock of its modifier).
  void setNumLock(bool on) {
    xcb_connection_t* c = x_->xcb();
    xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, XCB_MOD_MASK_2, on ? XCB_MOD_MASK_2 : 0, 0, 0, 0, 0, 0);
    xcb_flush(c);
    ASSERT_TRUE(waitUntil([&] { return numLockOn() == on; }, 10s));
  }

  // The application's window row once the service lists it.
  json::object windowOf(int pid) {
    json::object found;
    waitUntil([&] {
      auto response = service_->call("windowServerWindows", {{"pid", pid}});
      if (!response["ok"].as_bool()) return false;
      for (auto& w : response["result"].as_object()["windows"].as_array()) {
        if (w.as_object()["onScreen"].as_bool() && w.as_object()["layer"].as_int64() == 0) found = w.as_object();
      }
      return !found.empty();
    }, 60s);
    return found;
  }

  // The text of the application's text area, read through accessibility.
  std::string textOf(int pid) {
    json::object response = service_->call("findElements", {{"pid", pid}, {"role", "AXTextArea"}});
    if (!response["ok"].as_bool()) return "<" + json::serialize(response) + ">";
    for (auto& e : response["result"].as_object()["elements"].as_array()) {
      if (const json::value* value = e.as_object().if_contains("value"); value && value->is_string()) {
        return std::string(value->as_string());
      }
    }
    return "<no text area>";
  }
  // Waits until the text is `expected`; returns what was read last.
  std::string waitForText(int pid, const std::string& expected) {
    std::string text;
    waitUntil([&] { return (text = textOf(pid)) == expected; }, 10s);
    return text;
  }

  void bringToFront(int pid, const json::object& window) {
    ASSERT_TRUE(waitUntil([&] {
      service_->call("bringToFront", {{"pid", pid}, {"windowId", window.at("id")}, {"raise", true}});
      json::object front = service_->call("frontmostApp");
      return front["ok"].as_bool() && front["result"].as_object()["pid"].as_int64() == pid;
    }, 20s));
  }

  std::unique_ptr<x11::X11Connection> x_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(X11KeypadTest, KeypadKeysTypeTheirKeysWhateverNumLockSays) {
  DesktopApp pad({"mousepad"});
  DesktopApp other({"gtk3-demo"});
  const json::object padWindow = windowOf(pad.pid());
  const json::object otherWindow = windowOf(other.pid());
  ASSERT_FALSE(padWindow.empty());
  ASSERT_FALSE(otherWindow.empty());
  ASSERT_TRUE(waitUntil([&] { return textOf(pad.pid()).empty(); }, 30s)) << textOf(pad.pid());

  std::string expected;
  for (bool numLock : {false, true}) {
    setNumLock(numLock);
    const uint8_t locked = lockedModifiers();
    SCOPED_TRACE(numLock ? "NumLock on" : "NumLock off");

    // postKey while the application is in front (the server's input stream).
    bringToFront(pad.pid(), padWindow);
    for (int code : kKeypadCodes) {
      json::object r = service_->call("postKey", {{"pid", pad.pid()}, {"keyCode", code}});
      ASSERT_TRUE(r["ok"].as_bool()) << json::serialize(r);
    }
    expected += kKeypadText;
    EXPECT_EQ(waitForText(pad.pid(), expected), expected) << "postKey, in front";

    // Remote input: key down and up, to the focus.
    for (int code : kKeypadCodes) {
      for (bool down : {true, false}) {
        json::object r = service_->call("remoteDesktopInput", {{"type", "key"}, {"keyCode", code}, {"down", down}});
        ASSERT_TRUE(r["ok"].as_bool()) << json::serialize(r);
      }
    }
    expected += kKeypadText;
    EXPECT_EQ(waitForText(pad.pid(), expected), expected) << "remote input";

    // postKey to the application behind another one (sent to its window).
    bringToFront(other.pid(), otherWindow);
    for (int code : kKeypadCodes) {
      json::object r = service_->call("postKey", {{"pid", pad.pid()}, {"keyCode", code}});
      ASSERT_TRUE(r["ok"].as_bool()) << json::serialize(r);
    }
    expected += kKeypadText;
    EXPECT_EQ(waitForText(pad.pid(), expected), expected) << "postKey, in the background";

    EXPECT_EQ(lockedModifiers(), locked) << "the locks were changed";
  }
  setNumLock(false);
}

}  // namespace
}  // namespace deskhand::testing
