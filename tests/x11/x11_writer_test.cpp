// LibreOffice Writer on a new document, driven by deskhand --desktop x11 and checked against
// witnesses of its own: the X server (xprop) and the tests' AT-SPI reader
// (tests/fixtures/atspi_read.py: the document's paragraphs, the application's top levels).

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/atspi_reader.h"
#include "support/desktop_support.h"
#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;

std::vector<json::object> readerLines(int pid, const std::string& mode) { return atspiReaderLines(pid, mode); }

// Whether a process is there and not a zombie.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The office process that the launcher (lowriter, through oosplash) starts: stopped on the way
// out of the test whatever happens; and a user profile of its own (no first-start dialogs,
// nothing shared with the person's).
struct Office {
  std::string profile;
  int pid = 0;
  Office() {
    char pattern[] = "/tmp/deskhand-writer-XXXXXX";
    profile = ::mkdtemp(pattern) ? pattern : "";
  }
  ~Office() {
    if (pid > 0 && running(pid)) {
      ::kill(pid, SIGTERM);
      if (!waitUntil([&] { return !running(pid); }, std::chrono::seconds(5))) ::kill(pid, SIGKILL);
    }
    std::error_code ignored;
    if (!profile.empty()) std::filesystem::remove_all(profile, ignored);
  }
};

// A new Writer document: its window is listed, its tree read within the limits asked for, its
// text area found, text typed into it is in the document (the reader's paragraph), and quitting
// by its menu item, through the modal "save changes" alert it opens, ends the process.
TEST(X11WriterTest, TextTypedIntoANewDocumentIsThereAndQuittingDoesNotWedge) {
  DESKHAND_REQUIRE_DESKTOP();
  if (!haveProgram("lowriter")) GTEST_SKIP() << "lowriter is not installed (scripts/packages/desktop.txt)";
  Office office;
  ASSERT_FALSE(office.profile.empty());
  ServiceOptions options;
  options.control = false;
  options.extraArgs = {"--desktop", "x11"};
  ServiceProcess service(options);
  // Declared after the office guard: stopped first, then the office process it started.
  DesktopApp launcher({"lowriter", "--norestore", "--nologo", "-env:UserInstallation=file://" + office.profile});

  // The office process (the launcher's child) by the window of a new document.
  json::object row;
  ASSERT_TRUE(waitUntil([&] {
    auto r = service.call("windowCatalog");
    if (!r["ok"].as_bool()) return false;
    for (auto& w : r["result"].as_array()) {
      const json::object& o = w.as_object();
      if (o.at("onScreen").as_bool() && o.at("title").as_string().ends_with("LibreOffice Writer")) row = o;
    }
    return !row.empty();
  }, std::chrono::seconds(90))) << "Writer showed no window";
  office.pid = static_cast<int>(row.at("pid").as_int64());
  const int pid = office.pid;
  const std::string title(row.at("title").as_string());
  EXPECT_NE(commandOutput("xprop -id " + std::to_string(row.at("id").as_int64()) + " WM_NAME").find(title),
            std::string::npos);
  json::array windows;
  ASSERT_TRUE(waitUntil([&] {
    auto r = service.call("appWindows", {{"pid", pid}});
    return r["ok"].as_bool() && !(windows = r["result"].as_object()["windows"].as_array()).empty();
  }, std::chrono::seconds(30)));
  ASSERT_EQ(windows.size(), 1u) << json::serialize(windows);
  EXPECT_EQ(windows[0].at("title"), json::value(title));

  // The tree: about two thousand elements (most of them menu items); a smaller limit is kept.
  auto tree = [&](int64_t limit) {
    auto r = service.call("axTree", {{"pid", pid}, {"maxElements", limit}, {"maxDepth", 60}});
    EXPECT_TRUE(r["ok"].as_bool()) << json::serialize(r);
    return r["ok"].as_bool() ? r["result"].as_object() : json::object{};
  };
  json::object cut = tree(300);
  EXPECT_EQ(cut["truncated"], json::value(true));
  EXPECT_LE(cut["elements"].as_array().size(), 300u);
  json::object whole = tree(10000);
  EXPECT_EQ(whole["truncated"], json::value(false));
  EXPECT_GT(whole["elements"].as_array().size(), 300u);

  // The document's text area, and text typed into the front application.
  json::array areas;
  ASSERT_TRUE(waitUntil([&] {
    auto r = service.call("findElements", {{"pid", pid}, {"role", "AXTextArea"}});
    return r["ok"].as_bool() && !(areas = r["result"].as_object()["elements"].as_array()).empty();
  }, std::chrono::seconds(20)));
  EXPECT_GT(areas.front().at("w").as_int64(), 100) << json::serialize(areas);
  const std::string text = "Typed by deskhand into Writer";
  auto paragraphHolds = [&] {
    for (const json::object& p : readerLines(pid, "--paragraphs")) {
      if (p.at("text") == json::value(text)) return true;
    }
    return false;
  };
  ASSERT_FALSE(paragraphHolds());
  auto typed = service.call("remoteDesktopInput", {{"type", "text"}, {"text", text}});
  ASSERT_TRUE(typed["ok"].as_bool()) << json::serialize(typed);
  EXPECT_TRUE(waitUntil(paragraphHolds, std::chrono::seconds(10)))
      << json::serialize(json::value_from(readerLines(pid, "--paragraphs")));
  // deskhand's own tree shows it too, under the text area.
  bool shown = false;
  json::object after = tree(10000);
  for (const auto& e : after["elements"].as_array()) {
    shown = shown || (e.at("path").as_string().starts_with(areas.front().at("path").as_string()) &&
                      e.at("value") == json::value(text));
  }
  EXPECT_TRUE(shown);

  // Quitting asks whether to save: a modal alert, a window of the application, whose button
  // pressed by path ends the process.
  json::array items;
  ASSERT_TRUE(waitUntil([&] {
    auto r = service.call("findElements", {{"pid", pid}, {"role", "AXMenuItem"}, {"title", "Exit LibreOffice"}});
    return r["ok"].as_bool() && !(items = r["result"].as_object()["elements"].as_array()).empty();
  }, std::chrono::seconds(10)));
  auto quit = service.call("performAXAction", {{"pid", pid}, {"path", items.front().at("path")}, {"action", "AXPress"}});
  ASSERT_TRUE(quit["ok"].as_bool()) << json::serialize(quit);
  EXPECT_EQ(quit["result"].as_object()["status"], "ok") << json::serialize(quit);
  ASSERT_TRUE(waitUntil([&] {
    auto r = service.call("appWindows", {{"pid", pid}});
    return r["ok"].as_bool() && r["result"].as_object()["windows"].as_array().size() == 2;
  }, std::chrono::seconds(10))) << json::serialize(service.call("appWindows", {{"pid", pid}}));
  bool alert = false;
  for (const json::object& top : readerLines(pid, "--windows")) {
    if (top.at("modal") != json::value(true)) continue;
    for (const auto& b : top.at("buttons").as_array()) alert = alert || b == "Don\u2019t Save";
  }
  EXPECT_TRUE(alert) << "the AT-SPI reader sees no modal alert with Don't Save";
  json::array dontSave;
  ASSERT_TRUE(waitUntil([&] {
    auto r = service.call("findElements", {{"pid", pid}, {"role", "AXButton"}, {"title", "Don\u2019t Save"}});
    return r["ok"].as_bool() && !(dontSave = r["result"].as_object()["elements"].as_array()).empty();
  }, std::chrono::seconds(10)));
  auto pressed = service.call("performAXAction", {{"pid", pid}, {"path", dontSave.front().at("path")}, {"action", "AXPress"}});
  ASSERT_TRUE(pressed["ok"].as_bool()) << json::serialize(pressed);
  EXPECT_EQ(pressed["result"].as_object()["status"], "ok") << json::serialize(pressed);
  EXPECT_TRUE(waitUntil([&] { return !running(pid); }, std::chrono::seconds(30))) << "Writer is still running";
  // Gone from the service's answers as well.
  EXPECT_TRUE(waitUntil([&] {
    auto r = service.call("windowServerWindows", {{"pid", pid}});
    return !r["ok"].as_bool() || r["result"].as_object()["windows"].as_array().empty();
  }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace deskhand::testing
