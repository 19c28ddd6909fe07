// deskhand --desktop gnome against real GTK 3 and GTK 4 applications in a private headless
// GNOME session (ctest runs this program inside scripts/desktop.sh --gnome: one session, one
// set of applications and one service for the whole program). What the service says is checked
// against the shell extension's own answer read by another client (gdbus) and against the
// tests' own AT-SPI reader.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>

#include <signal.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/desktop_support.h"
#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;

// Checks the service's answers about windows, applications and the accessibility tree against what
// the shell extension and an AT-SPI script report for the same moment. A global environment starts
// four applications and then one service before the first test, and the tests reach them through
// the session pointer. shellWindows parses the extension's list into ShellView rows, and a test
// typically makes a service call, then reads those rows again and compares. State carries over
// from test to test: windows are moved and one is closed for good, so the order of the tests in
// the file matters.
struct Box {
  int64_t x = 0, y = 0, w = 0, h = 0;
};

// One window as the extension lists it, read with gdbus.
struct ShellView {
  // The full 64-bit id; the service reports its low 32 bits, so comparisons mask it.
  uint64_t id = 0;
  int64_t pid = 0;
  std::string title;
  std::string type;
  // The frame is the visible window; the buffer is the whole surface, client-side shadows
  // included.
  Box frame, buffer;
  bool focused = false;
  bool minimized = false;
};

// Turns the text that gdbus prints into one row per window, in the order the extension lists them.
// When the call fails, its output holds no entry and the result is empty, which the waiting
// callers treat as not there yet.
std::vector<ShellView> shellWindows() {
  const std::string out = commandOutput(
      "gdbus call --session --dest dev.deskhand.Shell --object-path /dev/deskhand/Shell "
      "--method dev.deskhand.Shell1.ListWindows 2>/dev/null");
  std::vector<ShellView> windows;
  // An entry has to begin with id, pid and title in this order. The lazy tail then runs to the
  // first closing brace, so each match covers one window and the other fields can be looked up
  // inside it in whatever order they come.
  const std::regex entry(R"(\{'id': <uint64 (\d+)>, 'pid': <(-?\d+)>, 'title': <'([^']*)'>.*?\})");
  auto field = [](const std::string& text, const std::string& key) {
    const size_t at = text.find("'" + key + "': <");
    if (at == std::string::npos) return std::string();
    // Skips the two quotes, the colon, the space and the angle bracket around the key, five
    // characters in all. For 'pid': <42> the key has three letters, so the value starts eight
    // characters after the match and ends before the closing bracket.
    const size_t start = at + key.size() + 5;
    std::string value = text.substr(start, text.find('>', start) - start);
    // Strings are printed in single quotes, numbers, tuples and booleans without; only a quoted
    // value loses its first and last character.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    return value;
  };
  auto box = [](const std::string& v) {
    Box b;
    // A missing field arrives as an empty string, matches nothing and leaves the box all zero,
    // which shellWindowOf then takes for a window not yet on screen.
    std::sscanf(v.c_str(), "(%ld, %ld, %ld, %ld)", &b.x, &b.y, &b.w, &b.h);
    return b;
  };
  for (std::sregex_iterator it(out.begin(), out.end(), entry), end; it != end; ++it) {
    const std::string text = it->str();
    ShellView w;
    w.id = std::stoull((*it)[1]);
    w.pid = std::stoll((*it)[2]);
    w.title = (*it)[3];
    w.type = field(text, "type");
    w.frame = box(field(text, "frame"));
    w.buffer = box(field(text, "buffer"));
    w.focused = field(text, "focused") == "true";
    w.minimized = field(text, "minimized") == "true";
    windows.push_back(w);
  }
  return windows;
}

// The application's window (the one of that title), once it is on screen: a Wayland window
// has no size until the client's first frame.
std::optional<ShellView> shellWindowOf(int64_t pid, const std::string& title = "") {
  for (const ShellView& w : shellWindows()) {
    // An empty title accepts any window of the process, and the first in the listing wins. A test
    // that cares about one window among several, such as a dialog over its parent, has to pass the
    // title.
    if (w.pid == pid && (title.empty() || w.title == title) && w.frame.w > 0) return w;
  }
  return std::nullopt;
}

// Both the environment's set-up and the macro below ask this function, so a test that gets past
// the macro can count on the session pointer being set.
bool inGnomeSession() {
  const char* desktop = std::getenv("DESKHAND_DESKTOP");
  return desktop && std::string(desktop) == "gnome";
}

// A machine without the shell skips, but one that has it fails, so that a run outside the private
// session cannot pass unnoticed. Both outcomes return from the calling function, so this belongs
// directly in a test body.
#define DESKHAND_REQUIRE_GNOME()                                                                       \
  do {                                                                                                 \
    if (!inGnomeSession()) {                                                                           \
      if (!haveProgram("gnome-shell")) GTEST_SKIP() << "gnome-shell is not installed";                 \
      FAIL() << "run this program inside scripts/desktop.sh --gnome (ctest does)";                     \
    }                                                                                                  \
  } while (0)

// The applications and the service, shared by every test.
struct Session {
  // dialogs runs the GTK 3 window that opens the Question dialog; text runs the GTK 4 window whose
  // entry content is given on its command line.
  std::unique_ptr<DesktopApp> gtk3, gtk4, dialogs, text;
  std::unique_ptr<ServiceProcess> service;
};
// Null outside the GNOME session, and before and after the environment's set-up and tear-down.
Session* session = nullptr;

// Starts everything once for the program. The waits in its set-up do not fail by themselves: when
// one runs out, the tests go on and report what is absent.
class GnomeSessionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!inGnomeSession()) return;
    // An installed application for launching: the shell reads new desktop files a few seconds
    // after they appear, which the start of the others covers.
    if (const char* data = std::getenv("XDG_DATA_HOME")) {
      const std::string dir = std::string(data) + "/applications";
      commandOutput("mkdir -p '" + dir + "'");
      // The file name without its suffix becomes the application id and Name is what a launch
      // looks for; LaunchingStartsTheInstalledApplication relies on both.
      if (FILE* f = std::fopen((dir + "/dev.deskhand.DialogOpener.desktop").c_str(), "w")) {
        std::fprintf(f, "[Desktop Entry]\nType=Application\nName=Dialog Opener\nExec=/usr/bin/python3 %s\n",
                     fixturePath("gtk3_dialog_window.py").c_str());
        std::fclose(f);
      }
    }
    session = new Session;
    session->gtk3 = std::make_unique<DesktopApp>(std::vector<std::string>{"gtk3-demo"});
    session->gtk4 = std::make_unique<DesktopApp>(std::vector<std::string>{"gtk4-demo"});
    session->dialogs = std::make_unique<DesktopApp>(
        std::vector<std::string>{"/usr/bin/python3", fixturePath("gtk3_dialog_window.py")});
    session->text = std::make_unique<DesktopApp>(
        std::vector<std::string>{"/usr/bin/python3", fixturePath("gtk4_text_window.py"), "Wayland text \u00e9t\u00e9"});
    // Every window mapped, and every application on the accessibility bus, before the tests.
    waitUntil([] {
      return shellWindowOf(session->gtk3->pid()) && shellWindowOf(session->gtk4->pid()) &&
             shellWindowOf(session->dialogs->pid()) && shellWindowOf(session->text->pid());
    }, std::chrono::seconds(60));
    ServiceOptions options;
    options.control = false;
    options.extraArgs = {"--desktop", "gnome"};
    session->service = std::make_unique<ServiceProcess>(options);
    // A window on screen does not yet mean that its tree can be read, so the service is asked
    // until it finds a button that the dialog fixture is known to have.
    waitUntil([] {
      json::object r = session->service->call("findElements", {{"pid", session->dialogs->pid()}, {"title", "Open dialog"}});
      return r["ok"].as_bool() && !r["result"].at("elements").as_array().empty();
    }, std::chrono::seconds(60));
  }
  void TearDown() override {
    if (!session) return;
    // The service ends first, while the applications it watches are still running.
    session->service.reset();
    delete session;
    session = nullptr;
  }
};

// The initialiser registers the environment before main runs, and GoogleTest takes ownership of
// the object, so nothing here deletes it.
const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new GnomeSessionEnvironment);

ServiceProcess& service() { return *session->service; }

// Unwraps a successful answer whose result is an object. A failure is recorded without ending the
// test and gives an empty object. Calls that answer with an array, such as windowCatalog and
// listRunningApps, are read directly instead.
json::object result(const json::object& response) {
  EXPECT_TRUE(response.at("ok").as_bool()) << json::serialize(response);
  if (!response.at("ok").as_bool()) return {};
  return response.at("result").as_object();
}

TEST(GnomeSession, RunningApplicationsAreTheShellsApplications) {
  DESKHAND_REQUIRE_GNOME();
  json::object response = service().call("listRunningApps");
  ASSERT_TRUE(response["ok"].as_bool()) << json::serialize(response);
  std::map<int64_t, json::object> byPid;
  for (const json::value& app : response["result"].as_array()) byPid[app.at("pid").as_int64()] = app.as_object();
  struct Case {
    int pid;
    const char* id;
    const char* name;
  } cases[] = {{session->gtk3->pid(), "gtk3-demo", "GTK+ Demo"}, {session->gtk4->pid(), "org.gtk.Demo4", "GTK Demo"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(byPid.count(c.pid)) << c.id << " missing from " << json::serialize(response);
    EXPECT_EQ(byPid[c.pid]["id"].as_string(), c.id);
    EXPECT_EQ(byPid[c.pid]["name"].as_string(), c.name);
  }
  // A window without a desktop file names no installed application.
  ASSERT_TRUE(byPid.count(session->dialogs->pid()));
  // Searching backwards from position 0 can match only at the very start, so this says that the id
  // does not begin with the prefix.
  EXPECT_EQ(std::string(byPid[session->dialogs->pid()]["id"].as_string()).rfind("window:", 0), std::string::npos);
}

TEST(GnomeSession, WindowListIsTheShellsStackingOrderAndFrames) {
  DESKHAND_REQUIRE_GNOME();
  std::vector<ShellView> shell;
  json::array catalog;
  // Both reads of one moment: read again while something moved in between.
  ASSERT_TRUE(waitUntil([&] {
    // The catalog is read between two reads of the shell. If both list the same ids in the same
    // order, the stacking is taken as unchanged for the catalog too; otherwise all three reads are
    // made again.
    shell = shellWindows();
    json::object response = service().call("windowCatalog");
    if (!response["ok"].as_bool() || !response["result"].is_array()) return false;
    catalog = response["result"].as_array();
    std::vector<ShellView> again = shellWindows();
    if (again.size() != shell.size()) return false;
    for (size_t i = 0; i < shell.size(); ++i) {
      if (again[i].id != shell[i].id) return false;
    }
    return true;
  }, std::chrono::seconds(10)));
  // One window for each application of the environment. ClosingAWindowRemovesIt takes one away, so
  // it has to come after this test.
  ASSERT_GE(shell.size(), 4u);
  // Used only in the message of the size check below.
  std::string listed;
  for (const ShellView& w : shell) {
    listed += std::to_string(w.id) + " " + w.title + " " + w.type + " " + std::to_string(w.frame.w) + "x" +
              std::to_string(w.frame.h) + "; ";
  }
  // Has to end the test on a mismatch, because the loop indexes both lists with one counter.
  ASSERT_EQ(catalog.size(), shell.size()) << json::serialize(catalog) << "\nthe shell: " << listed;
  for (size_t i = 0; i < shell.size(); ++i) {
    const json::object& row = catalog[i].as_object();
    // The service's id is the low half of the shell's: 0x100000005 would be listed as 5.
    EXPECT_EQ(row.at("id").as_int64(), static_cast<int64_t>(shell[i].id & 0xffffffffu)) << "row " << i;
    EXPECT_EQ(row.at("pid").as_int64(), shell[i].pid);
    EXPECT_EQ(row.at("title").as_string(), shell[i].title);
    EXPECT_EQ(row.at("x").to_number<int64_t>(), shell[i].frame.x);
    EXPECT_EQ(row.at("y").to_number<int64_t>(), shell[i].frame.y);
    EXPECT_EQ(row.at("w").to_number<int64_t>(), shell[i].frame.w);
    EXPECT_EQ(row.at("h").to_number<int64_t>(), shell[i].frame.h);
  }
}

// Positions in the tree are screen positions: the toolkit's own (window-relative, read by the
// tests' AT-SPI reader) plus where the toolkit counts from, which the shell knows: GTK 3 from
// its surface (shadows included), GTK 4 from the window's visible frame.
TEST(GnomeSession, TreePositionsAreOnTheScreen) {
  DESKHAND_REQUIRE_GNOME();
  struct Case {
    const char* toolkit;
    int pid;
    // Chooses the origin for the toolkit's relative positions: the buffer for GTK 3, the frame for
    // GTK 4. With a buffer at x 100 and a button at 30 inside it, the service has to say 130.
    bool fromSurface;
  } cases[] = {{"GTK 3", session->gtk3->pid(), true}, {"GTK 4", session->gtk4->pid(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toolkit);
    std::optional<ShellView> window = shellWindowOf(c.pid);
    ASSERT_TRUE(window);
    const Box origin = c.fromSurface ? window->buffer : window->frame;
    // With equal origins the comparison could not tell a right choice of origin from a wrong one.
    ASSERT_NE(window->buffer.x, window->frame.x) << "a window without client-side shadows shows no offset";
    const std::string rows = commandOutput("/usr/bin/python3 " + fixturePath("atspi_extents.py") + " " +
                                           std::to_string(c.pid) + " 2>/dev/null");
    // The first named button of the reader that the service finds by its title.
    int checked = 0;
    size_t start = 0;
    // The script prints one JSON object per line. Two compared buttons are enough, and a last line
    // without a newline is still read.
    while (start < rows.size() && checked < 2) {
      size_t end = rows.find('\n', start);
      if (end == std::string::npos) end = rows.size();
      json::object rel = json::parse(rows.substr(start, end - start)).as_object();
      start = end + 1;
      const std::string name(rel["name"].as_string());
      if (name.empty()) continue;
      json::object found =
          result(service().call("findElements", {{"pid", c.pid}, {"role", "AXButton"}, {"title", name}}));
      const json::array& elements = found.at("elements").as_array();
      // A name that several buttons share, or that the service does not find, cannot be paired
      // with the script's row, so the next row is tried.
      if (elements.size() != 1) continue;
      const json::object& row = elements[0].as_object();
      EXPECT_EQ(row.at("x").to_number<int64_t>(), origin.x + rel["x"].as_int64()) << name;
      EXPECT_EQ(row.at("y").to_number<int64_t>(), origin.y + rel["y"].as_int64()) << name;
      // Sizes need no origin and have to agree as they are.
      EXPECT_EQ(row.at("w").to_number<int64_t>(), rel["w"].as_int64()) << name;
      ++checked;
    }
    // Without this the test would pass when every row had been skipped.
    EXPECT_GT(checked, 0) << "no button to compare: " << rows;
  }
}

// GTK 4.8 answers a request for a text's whole content with nothing.
TEST(GnomeSession, TextOfAGtk4EntryIsRead) {
  DESKHAND_REQUIRE_GNOME();
  json::object found = result(service().call("findElements", {{"pid", session->text->pid()}, {"role", "AXTextField"}}));
  const json::array& elements = found.at("elements").as_array();
  ASSERT_EQ(elements.size(), 1u) << json::serialize(found);
  // The same text that the environment passes to the fixture; its accented letters also check the
  // encoding on the way.
  EXPECT_EQ(elements[0].at("value"), json::value("Wayland text \u00e9t\u00e9"));
}

TEST(GnomeSession, FrontSwitchIsConfirmedByTheShell) {
  DESKHAND_REQUIRE_GNOME();
  // Going to GTK 3, GTK 4 and back makes at least two real switches, whichever window was in front
  // at the start.
  for (int pid : {session->gtk3->pid(), session->gtk4->pid(), session->gtk3->pid()}) {
    const auto started = std::chrono::steady_clock::now();
    json::object r = result(service().call("bringToFront", {{"pid", pid}}));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(r["front"].as_bool()) << json::serialize(r);
    // Read once, without waiting: the service may answer only after the shell has moved the focus.
    std::optional<ShellView> window = shellWindowOf(pid);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->focused) << "the shell does not give pid " << pid << " the focus";
    json::object front = result(service().call("frontmostApp"));
    EXPECT_EQ(front["pid"].as_int64(), pid);
    std::printf("front switch to pid %d confirmed in %.1f ms (switched: %s)\n", pid, ms,
                r["switched"].as_bool() ? "yes" : "already in front");
  }
}

// The next window-lifecycle event of this notification for the title, within 10 s.
std::optional<json::object> lifecycleEvent(const std::string& notification, const std::string& title) {
  // All three have to agree: the kind of event, the notification and the window's title.
  auto matches = [&](json::object& line) {
    return line.contains("event") && line["event"] == json::value("windowLifecycle") &&
           line["notification"] == json::value(notification) && line["title"] == json::value(title);
  };
  std::optional<json::object> found;
  // Lines already held are searched first, since the event can come in before the answer to the
  // call that caused it.
  for (json::object& line : service().takeBuffered()) {
    if (!found && matches(line)) found = line;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    // Short reads let the loop look at its deadline again. Lines that do not match are dropped
    // here, so a test has to ask for its events in the order in which they happen.
    std::optional<json::object> line = service().readLine(std::chrono::milliseconds(200));
    if (line && matches(*line)) found = *line;
  }
  return found;
}

TEST(GnomeSession, WindowChangesAreMadeByTheShellAndWatched) {
  DESKHAND_REQUIRE_GNOME();
  std::optional<ShellView> window = shellWindowOf(session->gtk4->pid());
  ASSERT_TRUE(window);
  const int64_t id = static_cast<int64_t>(window->id & 0xffffffffu);
  // Moves and size changes reach a watcher from the shell's own signals: a Wayland client does
  // not learn where its window is.
  EXPECT_TRUE(result(service().call("watchApp", {{"pid", session->gtk4->pid()}}))["watching"].as_bool());
  json::object moved = result(service().call("manageWindow", {{"windowId", id}, {"action", "move"}, {"x", 300}, {"y", 200}}));
  // The window is read again at once after each change, here and below, so manageWindow has to
  // answer only when the shell has made the change.
  window = shellWindowOf(session->gtk4->pid());
  ASSERT_TRUE(window);
  EXPECT_EQ(window->frame.x, 300);
  EXPECT_EQ(window->frame.y, 200);
  EXPECT_TRUE(lifecycleEvent("AXMoved", window->title)) << "no event for the move";
  json::object resized =
      result(service().call("manageWindow", {{"windowId", id}, {"action", "resize"}, {"w", 700}, {"h", 500}}));
  window = shellWindowOf(session->gtk4->pid());
  ASSERT_TRUE(window);
  EXPECT_EQ(window->frame.w, 700);
  EXPECT_EQ(window->frame.h, 500);
  EXPECT_TRUE(lifecycleEvent("AXResized", window->title)) << "no event for the size change";
  result(service().call("manageWindow", {{"windowId", id}, {"action", "minimize"}}));
  window = shellWindowOf(session->gtk4->pid());
  ASSERT_TRUE(window);
  // A minimised window stays in the extension's list with its size, otherwise the lookup above
  // would find nothing.
  EXPECT_TRUE(window->minimized);
  result(service().call("manageWindow", {{"windowId", id}, {"action", "restore"}}));
  window = shellWindowOf(session->gtk4->pid());
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->minimized);
  json::object maximized = result(service().call("manageWindow", {{"windowId", id}, {"action", "maximize"}}));
  window = shellWindowOf(session->gtk4->pid());
  ASSERT_TRUE(window);
  EXPECT_EQ(window->frame.w, 1920) << "not maximised across the 1920-wide monitor";
  // The same action undoes both states: above it brought back a minimised window, here it ends the
  // maximised one.
  result(service().call("manageWindow", {{"windowId", id}, {"action", "restore"}}));
  window = shellWindowOf(session->gtk4->pid());
  ASSERT_TRUE(window);
  EXPECT_LT(window->frame.w, 1920);

  // An id that no window is expected to have must give an error and not a silent success.
  json::object missing = service().call("manageWindow", {{"windowId", 12345}, {"action", "minimize"}});
  EXPECT_FALSE(missing["ok"].as_bool()) << json::serialize(missing);
}

TEST(GnomeSession, ClosingAWindowRemovesIt) {
  DESKHAND_REQUIRE_GNOME();
  std::optional<ShellView> window = shellWindowOf(session->text->pid());
  ASSERT_TRUE(window);
  const int64_t id = static_cast<int64_t>(window->id & 0xffffffffu);
  json::object closed = result(service().call("manageWindow", {{"windowId", id}, {"action", "close"}}));
  // The answer carries a null window once it is gone, and the shell's list has to agree at once.
  // No later test uses this application.
  EXPECT_TRUE(closed["window"].is_null()) << json::serialize(closed);
  EXPECT_FALSE(shellWindowOf(session->text->pid()));
}

TEST(GnomeSession, DialogOpeningAndClosingAreWindowEvents) {
  DESKHAND_REQUIRE_GNOME();
  const int pid = session->dialogs->pid();
  json::object watch = result(service().call("watchApp", {{"pid", pid}}));
  EXPECT_TRUE(watch["watching"].as_bool());
  // Finds a button by its title and presses the first match through its path in the tree. When
  // there is none it returns an empty object, whose missing status fails the check in the caller.
  auto press = [&](const std::string& title) {
    json::object found = result(service().call("findElements", {{"pid", pid}, {"role", "AXButton"}, {"title", title}}));
    const json::array& elements = found.at("elements").as_array();
    if (elements.empty()) return json::object{};
    return result(service().call("performAXAction",
                                 {{"pid", pid}, {"path", elements[0].at("path")}, {"action", "AXPress"}}));
  };
  json::object opened = press("Open dialog");
  EXPECT_EQ(opened["status"], json::value("ok")) << json::serialize(opened);
  EXPECT_TRUE(lifecycleEvent("AXWindowCreated", "Question")) << "no event for the dialog opening";
  std::optional<ShellView> dialog;
  // The event and the shell's list are separate sources, so the list gets its own wait; the
  // assignment keeps the row for the type check below.
  EXPECT_TRUE(waitUntil([&] { return (dialog = shellWindowOf(pid, "Question")).has_value(); }, std::chrono::seconds(10)));
  if (dialog) EXPECT_TRUE(dialog->type == "modal_dialog" || dialog->type == "dialog") << dialog->type;

  json::object closed = press("Dismiss");
  EXPECT_EQ(closed["status"], json::value("ok")) << json::serialize(closed);
  // The closing event still has to carry the title, although its window is going away.
  EXPECT_TRUE(lifecycleEvent("AXUIElementDestroyed", "Question")) << "no event for the dialog closing";
  EXPECT_TRUE(waitUntil([&] { return !shellWindowOf(pid, "Question"); }, std::chrono::seconds(10)));
}

TEST(GnomeSession, LaunchingStartsTheInstalledApplication) {
  DESKHAND_REQUIRE_GNOME();
  json::object launched;
  // The shell may not have read the new desktop file yet, so a refused launch is tried again until
  // the first success, which starts one process.
  ASSERT_TRUE(waitUntil([&] {
    // Written in lower case while the desktop file says Dialog Opener, so the name has to be found
    // regardless of case.
    launched = service().call("launchApplication", {{"app", "dialog opener"}});
    return launched["ok"].as_bool();
  }, std::chrono::seconds(20))) << json::serialize(launched);
  const json::object& r = launched["result"].as_object();
  const int64_t pid = r.at("pid").as_int64();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(r.at("id"), json::value("dev.deskhand.DialogOpener"));
  // The environment's dialogs application runs the same script, so the pid is what tells the new
  // window from the old one.
  EXPECT_TRUE(shellWindowOf(pid, "Dialog Opener")) << "the shell shows no window of the process started";
  json::object apps = service().call("listRunningApps");
  bool listed = false;
  for (const json::value& app : apps["result"].as_array()) {
    // Both the pid and the id have to match in one row, which ties the started process to its
    // desktop file.
    listed = listed || (app.at("pid").as_int64() == pid && app.at("id") == json::value("dev.deskhand.DialogOpener"));
  }
  EXPECT_TRUE(listed) << json::serialize(apps);
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  // The environment does not own this process, so the test ends it and waits until its window has
  // left the list.
  EXPECT_TRUE(waitUntil([&] { return !shellWindowOf(pid); }, std::chrono::seconds(10)));

  json::object missing = service().call("launchApplication", {{"app", "no such application"}});
  EXPECT_FALSE(missing["ok"].as_bool());
}

}  // namespace
}  // namespace deskhand::testing
