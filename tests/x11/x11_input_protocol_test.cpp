// deskhand --desktop x11 driven over pipes, the way a host does: the input methods, remote
// input, recording and the clipboard methods against real applications.

#include <fstream>

#include "support/service_process.h"
#include "x11/x11_input_desktop.h"

namespace deskhand::x11test {
namespace {

namespace json = boost::json;
using deskhand::testing::ServiceOptions;
using deskhand::testing::ServiceProcess;

// Runs the service as a child process and checks its answers against what real applications show.
// The base fixture supplies the X connection and the text applications. Each test makes requests
// through result(), then looks at the desktop itself (text, open menus, clipboard) rather than
// trusting the answer alone.
class X11InputProtocolTest : public TextAppsTest<true> {
 protected:
  void SetUp() override {
    TextAppsTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // here. service_ then stays null, which TearDown allows for.
    if (setUpStopped()) return;
    ServiceOptions options;
    options.control = false;
    options.extraArgs = {"--desktop", "x11"};
    service_ = std::make_unique<ServiceProcess>(options);
  }
  void TearDown() override {
    if (service_) EXPECT_EQ(service_->closeAndWait(), 0);
  }

  // The result of a call that must succeed.
  json::object result(const std::string& method, json::object params) {
    json::object response = service_->call(method, std::move(params));
    EXPECT_TRUE(response["ok"].as_bool()) << json::serialize(response);
    // A failed call yields an empty object, so a lookup such as ["posted"] gives null and fails
    // its own check instead of throwing.
    return response["ok"].as_bool() ? response["result"].as_object() : json::object{};
  }

  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(X11InputProtocolTest, RemoteTextLandsInTheFocusedApplication) {
  clearText(*x_, *gtk_);
  const std::string text = "Grüße, 中文 😀\nnext line";
  EXPECT_EQ(result("remoteDesktopInput", {{"type", "text"}, {"text", text}})["posted"], json::value(true));
  EXPECT_EQ(textOf(*x_, *gtk_, text), text);
}

// postKey and postMouse reach an application that another one covers, and the receipt says
// that neither the front nor the pointer moved.
TEST_F(X11InputProtocolTest, KeysAndClicksReachAnApplicationBehindAnother) {
  clearText(*x_, *gtk_);
  // Read once, used twice: with the frame at (100, 50), the covering window moves to (100, 50) and
  // the click goes to (120, 62), in root coordinates.
  std::optional<x11::RootRect> frame = x_->rootGeometry(gtk_->window);
  ASSERT_TRUE(frame);
  run({"xdotool", "windowmove", hex(qt_->window), std::to_string(frame->x), std::to_string(frame->y)});
  ASSERT_TRUE(activate(*x_, qt_->window));

  // Only the first key carries flags, so a capital H followed by a small i also shows that the
  // modifier does not stick.
  for (auto [code, flags] : {std::pair{4, 0x20000}, std::pair{34, 0}}) {  // H, i
    json::object receipt = result("postKey", {{"pid", gtk_->pid()}, {"keyCode", code}, {"flags", flags}});
    EXPECT_EQ(receipt["frontmostUnchanged"], json::value(true)) << json::serialize(receipt);
    EXPECT_EQ(receipt["cursorUnchanged"], json::value(true)) << json::serialize(receipt);
  }
  // A click on the covered window's "File" menu opens it.
  json::object click = result("postMouse", {{"pid", gtk_->pid()}, {"x", frame->x + 20}, {"y", frame->y + 12}});
  EXPECT_EQ(click["cursorUnchanged"], json::value(true)) << json::serialize(click);
  EXPECT_EQ(click["windowAddressed"], json::value(false));
  EXPECT_TRUE(waitUntil([&] { return openMenus(*x_) == 1; }, 10s));
  closeMenus(*x_);
  EXPECT_EQ(textOf(*x_, *gtk_, "Hi"), "Hi");
}

TEST_F(X11InputProtocolTest, RecordingSeesTheUsersKeys) {
  ASSERT_TRUE(activate(*x_, gtk_->window));
  EXPECT_EQ(result("startRecording", {{"recordingId", "r1"}})["recording"], json::value(true));
  // Three actions, not four: shift+b is recorded as "b" with a modifier, and shift gets no action
  // of its own.
  run({"xdotool", "key", "a", "shift+b", "Return"});
  std::vector<json::object> actions;
  ASSERT_TRUE(waitUntil([&] {
    for (json::object& line : service_->takeBuffered()) {
      if (line["event"] == "recordingAction") actions.push_back(std::move(line));
    }
    // Reads until 100 ms pass without a line, so a surplus action close behind the third is
    // collected too and fails the exact count below.
    while (std::optional<json::object> line = service_->readLine(100ms)) {
      if ((*line)["event"] == "recordingAction") actions.push_back(std::move(*line));
    }
    return actions.size() >= 3;
  }));
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0]["kind"], json::value("text-input"));
  EXPECT_EQ(actions[0]["key"], json::value("a"));
  EXPECT_EQ(actions[0]["pid"], json::value(gtk_->pid()));
  EXPECT_EQ(actions[1]["key"], json::value("b"));
  EXPECT_EQ(actions[1]["modifiers"], json::value(json::array{"shift"}));
  EXPECT_EQ(actions[2]["kind"], json::value("key"));
  EXPECT_EQ(actions[2]["key"], json::value("return"));
  json::object stopped = result("stopRecording", {});
  EXPECT_EQ(stopped["eventCount"], json::value(3));
}

TEST_F(X11InputProtocolTest, ClipboardSnapshotAndRestore) {
  const std::string dir = std::getenv("DESKHAND_DESKTOP_DIR");
  auto owning = [&](const std::string& text, const std::string& file) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // xclip opens the file.
    std::ofstream(dir + "/" + file, std::ios::binary) << text;
    auto owner = std::make_unique<DesktopApp>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i", dir + "/" + file});
    EXPECT_TRUE(waitUntil([&] { return clipboardText() == text; }, 10s));
    // The caller must keep the returned process: an X selection is served by its owner, and the
    // text goes when xclip does.
    return owner;
  };
  auto user = owning("the user's copy: Grüße", "user");
  EXPECT_EQ(result("pasteboardSnapshot", {{"name", "saved"}})["items"], json::value(1));
  // Replaces the user's text, so the last check can pass only if the restore really put it back.
  auto agent = owning("the agent's text", "agent");
  EXPECT_EQ(result("pasteboardRestore", {{"name", "saved"}})["items"], json::value(1));
  EXPECT_EQ(clipboardText(), "the user's copy: Grüße");
}

}  // namespace
}  // namespace deskhand::x11test
