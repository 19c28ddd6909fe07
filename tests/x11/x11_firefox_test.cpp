// Firefox ESR on a local page (tests/fixtures/firefox_form.html), driven by deskhand --desktop x11
// and checked against witnesses of its own: the X window's title (xdotool; the page writes what
// was done to it there) and the tests' AT-SPI reader (tests/fixtures/atspi_read.py). One Firefox
// serves every check: it takes long to start.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/atspi_reader.h"
#include "support/desktop_support.h"
#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;

const std::string kFixtures = DESKHAND_FIXTURES_DIR;

// The tests' own AT-SPI reader: its rows of the process, by accessible name.
json::object independentRows(int pid) { return atspiReaderRows(pid); }

// A profile of its own that skips the first-run pages.
struct Profile {
  std::string dir;
  Profile() {
    char pattern[] = "/tmp/deskhand-firefox-XXXXXX";
    dir = ::mkdtemp(pattern) ? pattern : "";
    std::ofstream prefs(dir + "/user.js");
    for (const char* pref : {"browser.shell.checkDefaultBrowser\", false",
                             "browser.aboutwelcome.enabled\", false",
                             "browser.startup.homepage_override.mstone\", \"ignore\"",
                             "datareporting.policy.dataSubmissionPolicyBypassNotification\", true",
                             "toolkit.telemetry.reportingpolicy.firstRun\", false"}) {
      prefs << "user_pref(\"" << pref << ");\n";
    }
  }
  ~Profile() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

TEST(X11FirefoxTest, FormControlsOnALocalPage) {
  DESKHAND_REQUIRE_DESKTOP();
  if (!haveProgram("firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/packages/desktop.txt)";
  Profile profile;
  DesktopApp firefox({"firefox-esr", "--no-remote", "--new-instance", "--profile", profile.dir,
                      "file://" + kFixtures + "/firefox_form.html"});
  ServiceOptions options;
  options.control = false;
  options.extraArgs = {"--desktop", "x11"};
  ServiceProcess service(options);
  const int pid = firefox.pid();

  // The page's window, by the title the page gives it.
  uint32_t window = 0;
  ASSERT_TRUE(waitUntil([&] {
    auto r = service.call("windowServerWindows", {{"pid", pid}});
    if (!r["ok"].as_bool()) return false;
    for (auto& w : r["result"].as_object()["windows"].as_array()) {
      if (w.as_object()["title"].as_string().starts_with("Deskhand Form")) {
        window = static_cast<uint32_t>(w.as_object()["id"].as_int64());
        return true;
      }
    }
    return false;
  }, std::chrono::seconds(60))) << "Firefox showed no window with the page";
  auto xTitle = [&] { return commandOutput("xdotool getwindowname " + std::to_string(window)); };

  // The page's controls, as rows with their actions.
  std::map<std::string, json::object> rows;
  ASSERT_TRUE(waitUntil([&] {
    auto r = service.call("axTree", {{"pid", pid}, {"maxElements", 3000}, {"maxDepth", 60}});
    if (!r["ok"].as_bool()) return false;
    for (auto& v : r["result"].as_object()["elements"].as_array()) {
      const json::object& row = v.as_object();
      const std::string label(row.at("label").as_string());
      if (label == "Name" || label == "Secret" || label == "Agree" || label == "Colour" || label == "Go") rows[label] = row;
    }
    // Firefox fills in a control's actions a moment after the control shows.
    for (const char* control : {"Go", "Agree", "Colour"}) {
      if (!rows.count(control) || rows[control].at("actions").as_array().empty()) return false;
    }
    return rows.size() == 5;
  }, std::chrono::seconds(30))) << rows.size() << " of the page's 5 controls found";
  EXPECT_EQ(rows["Secret"].at("subrole"), "AXSecureTextField");
  EXPECT_EQ(rows["Secret"].at("value"), "[protected]");
  // Action names, not key bindings (Firefox's GetActions lists ";;" where the names belong).
  for (const char* control : {"Go", "Agree", "Colour"}) {
    SCOPED_TRACE(control);
    bool press = false;
    for (const auto& a : rows[control].at("actions").as_array()) {
      EXPECT_EQ(a.as_string().find(';'), std::string::npos) << json::serialize(rows[control]);
      press = press || a == "AXPress";
    }
    EXPECT_TRUE(press) << json::serialize(rows[control]);
  }

  auto act = [&](const std::string& control) {
    auto r = service.call("performAXAction", {{"pid", pid}, {"path", rows[control].at("path")}, {"action", "AXPress"}});
    EXPECT_TRUE(r["ok"].as_bool()) << json::serialize(r);
    return r["ok"].as_bool() ? r["result"].as_object()["status"] : json::value();
  };
  EXPECT_EQ(act("Go"), "ok");
  EXPECT_TRUE(waitUntil([&] { return xTitle().starts_with("Pressed"); }, std::chrono::seconds(10))) << xTitle();
  EXPECT_EQ(act("Agree"), "ok");
  EXPECT_TRUE(waitUntil([&] { return xTitle().starts_with("Agree: true"); }, std::chrono::seconds(10))) << xTitle();
  json::object seen = independentRows(pid);
  ASSERT_TRUE(seen.contains("Agree")) << json::serialize(seen);
  EXPECT_EQ(seen["Agree"].at("checked"), json::value(true));

  // A set answers "ok" only when the value is there, as the independent reader sees it.
  for (const auto& [control, value] : {std::pair<std::string, std::string>{"Name", "typed by a set"},
                                       std::pair<std::string, std::string>{"Secret", "Pa55word!"}}) {
    SCOPED_TRACE(control);
    auto r = service.call("setAXValue", {{"pid", pid}, {"path", rows[control].at("path")}, {"value", value}});
    ASSERT_TRUE(r["ok"].as_bool()) << json::serialize(r);
    const json::value status = r["result"].as_object()["status"];
    json::object now = independentRows(pid);
    ASSERT_TRUE(now.contains(control)) << json::serialize(now);
    const bool there = control == "Secret" ? now[control].at("count") == json::value(value.size())
                                           : now[control].at("text") == json::value(value);
    EXPECT_EQ(status == "ok", there) << json::serialize(r) << " " << json::serialize(now[control]);
    std::cout << control << ": setAXValue answered " << json::serialize(r["result"]) << "\n";
    if (status != "ok") {
      EXPECT_EQ(status, "error") << json::serialize(r);
    }
  }
}

}  // namespace
}  // namespace deskhand::testing
