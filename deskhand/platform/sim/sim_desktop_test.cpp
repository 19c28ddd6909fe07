/*
 * Tests the simulated desktop through its control commands, triggers, log and control socket. Most
 * tests build a small world from JSON, change it with commands, and compare what the window
 * records, the accessibility elements and the workspace then report, since one change must show in
 * all of them. State is read in two ways: directly from the world, which leaves triggers and the
 * log alone, and through the platform facilities, which can fire triggers and add log entries. The
 * socket tests start the real server and talk to it through a small blocking client.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "deskhand/platform/sim/sim_test_support.h"

namespace deskhand::sim {
namespace {

namespace json = boost::json;
using testing::TestDesktop;

// Windows 100 and 101 belong to the app with pid 10 and are linked to the elements "doc" and
// "other" by windowNumber. Window 102 belongs to the helper process 11 and has neither an element
// nor bounds, for the cases where one side is missing.
constexpr const char* kTwoWindows = R"({
  "apps": [{"pid": 10, "name": "Editor", "ax": {"id": "ed", "focusedWindow": "doc",
    "windows": [
      {"id": "doc", "role": "AXWindow", "title": "Doc", "position": [10, 20], "size": [300, 200], "windowNumber": 100,
       "children": [{"id": "field", "role": "AXTextField", "value": "abc", "position": [20, 40], "size": [100, 20]}]},
      {"id": "other", "role": "AXWindow", "title": "Other", "windowNumber": 101}]}}],
  "processes": [{"pid": 11, "executablePath": "/Applications/Editor.app/Contents/Helper"}],
  "windows": [
    {"id": 100, "pid": 10, "title": "Doc", "layer": 0, "onScreen": true, "bounds": {"x": 10, "y": 20, "w": 300, "h": 200}},
    {"id": 101, "pid": 10, "title": "Other", "layer": 0, "onScreen": true, "bounds": {"x": 0, "y": 0, "w": 50, "h": 50}},
    {"id": 102, "pid": 11, "layer": 0, "onScreen": true}]})";

json::value dumped(TestDesktop& d) { return d.run(R"({"op": "dump"})").at("world"); }

// Returns null when no record has the id. The pointer leads into the world passed in, so a
// temporary dump may be used only within the same expression.
const json::object* windowRecord(const json::value& world, int64_t id) {
  for (const auto& w : world.at("windows").as_array()) {
    if (w.at("id") == id) return &w.as_object();
  }
  return nullptr;
}

// Reads the world itself, not the accessibility facility, so a check made with it does not fire a
// read trigger. The element must exist, and a missing attribute throws.
TypedValue attribute(TestDesktop& d, const std::string& element, const std::string& name) {
  return d.desktop.withWorld([&](World& w) { return w.elements[*w.elementNamed(element)].attributes.at(name); });
}

TEST(ControlOps, AnswerBadCommandsWithAnError) {
  TestDesktop d(kTwoWindows);
  // Pairs of a command and the exact error text expected. They cover a missing or unknown op,
  // members of the wrong type, windows, elements and pids that do not exist, and ids already
  // taken.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "expected a command object with a string \"op\""},
      {R"({"op": 3})", "expected a command object with a string \"op\""},
      {R"({"op": "fly"})", "unknown op \"fly\""},
      {R"({"op": "moveWindow", "window": 100, "x": "1", "y": 2})", "\"x\": expected a number"},
      {R"({"op": "moveWindow", "window": 999, "x": 1, "y": 2})", "no window 999"},
      {R"({"op": "closeWindow"})", "missing member \"window\""},
      {R"({"op": "setTitle", "element": "nobody", "title": "t"})", "no element named \"nobody\""},
      {R"({"op": "setAttribute", "element": "doc", "attribute": "AXValue", "value": {"element": "x"}})",
       "/value/element: expected the id of an element (no element is named \"x\")"},
      {R"({"op": "setWorld", "windows": []})", "\"windows\" cannot be replaced (use launchApp, quitApp, openWindow, closeWindow)"},
      {R"({"op": "setWorld", "pointer": {"x": 1}})", "/pointer/y: expected a number"},
      {R"({"op": "when", "trigger": {"clicked": {}}, "then": []})",
       "\"trigger\": unknown trigger \"clicked\" (expected posted, set, performed, frontSwitch or read)"},
      {R"({"op": "when", "trigger": {"posted": {"nth": 0}}, "then": []})", "\"nth\": expected an integer from 1"},
      {R"({"op": "when", "trigger": {"read": {"element": "doc"}}, "then": [{"op": "fly"}]})",
       "\"then\": expected commands with a known \"op\""},
      {R"({"op": "launchApp", "app": {"pid": 10}})", "/app/pid: expected a pid no other app has"},
      {R"({"op": "openWindow", "pid": 10, "window": {"id": 100}})", "/window/id: window 100 exists already"},
      {R"({"op": "setFrontmost", "pid": 77})", "no running app with pid 77"},
      {R"({"op": "quitApp", "pid": 77})", "no running app or process with pid 77"},
  };
  for (const auto& [command, error] : cases) {
    json::object answer = d.run(command);
    // The whole answer is compared, so an extra member in a failure would be noticed as well as a
    // changed text.
    EXPECT_EQ(answer, (json::object{{"ok", false}, {"error", error}})) << command;
  }
  // A bad setWorld changes nothing, not even its good members.
  d.run(R"({"op": "setWorld", "trusted": false, "pointer": 5})");
  // The world text does not mention "trusted", so this is its default of true; the false sent
  // along with the bad pointer was not applied.
  EXPECT_TRUE(d.desktop.withWorld([](World& w) { return w.trusted; }));
}

TEST(ControlOps, MoveAndResizeChangeBothViews) {
  TestDesktop d(kTwoWindows);
  EXPECT_EQ(d.run(R"({"op": "moveWindow", "window": 100, "x": 40, "y": 50.5})"), (json::object{{"ok", true}}));
  EXPECT_EQ(d.run(R"({"op": "resizeWindow", "window": 100, "w": 640, "h": 480})"), (json::object{{"ok", true}}));
  json::value world = dumped(d);
  // Boost.JSON writes the double 50.5 as 5.05E1, while whole coordinates come out as plain
  // integers.
  EXPECT_EQ(json::serialize(windowRecord(world, 100)->at("bounds")), R"({"x":40,"y":5.05E1,"w":640,"h":480})");
  EXPECT_EQ(attribute(d, "doc", "AXPosition"), TypedValue(Point{40, 50.5}));
  EXPECT_EQ(attribute(d, "doc", "AXSize"), TypedValue(Size{640, 480}));
  // A record without bounds gets them.
  d.run(R"({"op": "moveWindow", "window": 102, "x": 1, "y": 2})");
  // The move supplies only a position, so the size of the new bounds is zero.
  EXPECT_EQ(json::serialize(windowRecord(dumped(d), 102)->at("bounds")), R"({"x":1,"y":2,"w":0,"h":0})");
}

TEST(ControlOps, CloseWindowRemovesItEverywhereAndKillsItsElements) {
  TestDesktop d(kTwoWindows);
  // Taken before the window closes, to show that a handle already held stops working along with
  // its window.
  platform::Element field = d.element("field");
  ASSERT_EQ(d.run(R"({"op": "closeWindow", "window": 100})").at("ok"), true);
  json::value world = dumped(d);
  EXPECT_EQ(windowRecord(world, 100), nullptr);
  auto windows = d.ax.copyAttributeValue(d.element("ed"), "AXWindows");
  ASSERT_EQ(windows.error, 0);
  // The app listed two windows; after the close only "other" is left.
  ASSERT_EQ(std::get<std::vector<platform::Element>>(windows.value).size(), 1u);
  EXPECT_EQ(d.nameOf(std::get<std::vector<platform::Element>>(windows.value)[0]), "other");
  EXPECT_EQ(d.ax.copyAttributeValue(d.element("doc"), "AXTitle").error, platform::kAXErrorInvalidUIElement);
  EXPECT_EQ(d.ax.copyAttributeValue(field, "AXValue").error, platform::kAXErrorInvalidUIElement);
  // "doc" was the focused window. The app element is still alive, so the attribute is reported as
  // unsupported rather than the element as invalid.
  EXPECT_EQ(d.ax.copyAttributeValue(d.element("ed"), "AXFocusedWindow").error, platform::kAXErrorAttributeUnsupported);
  // The dump leaves the closed window out and still reads back.
  EXPECT_NO_THROW(parseWorld(world, "dump"));
  // The first close removed the record, so closing the same window again is an error.
  EXPECT_EQ(d.run(R"({"op": "closeWindow", "window": 100})").at("ok"), false);
}

TEST(ControlOps, OpenWindowAddsRecordAndElementLinkedByNumber) {
  TestDesktop d(kTwoWindows);
  // The new element has no id and no windowNumber, and its child is a reference to the existing
  // "field".
  json::object answer = d.run(R"({"op": "openWindow", "pid": 10,
      "window": {"id": 200, "pid": 10, "title": "New", "layer": 0, "onScreen": true, "bounds": {"x": 5, "y": 5, "w": 50, "h": 60}},
      "element": {"role": "AXWindow", "title": "New", "position": [5, 5], "size": [50, 60], "children": [{"ref": "field"}]}})");
  ASSERT_EQ(answer.at("ok"), true) << answer;
  // Names count the app's windows from 0: "doc" and "other" take places 0 and 1, so the third
  // window of pid 10 is "10:w2".
  EXPECT_EQ(answer.at("element"), "10:w2");
  json::value world = dumped(d);
  EXPECT_EQ(world.at("windows").at(0).at("id"), 200);  // opens in front
  d.run(R"({"op": "moveWindow", "window": 200, "x": 7, "y": 8})");
  // The command named only window 200, so the element moving too proves that openWindow linked the
  // two.
  EXPECT_EQ(attribute(d, "10:w2", "AXPosition"), TypedValue(Point{7, 8}));
  // An element id already in use is refused.
  EXPECT_EQ(d.run(R"({"op": "openWindow", "pid": 10, "element": {"id": "doc"}})").at("ok"), false);
}

TEST(ControlOps, MinimizeHideAndQuitFollowTheWindowServer) {
  TestDesktop d(kTwoWindows);
  d.run(R"({"op": "minimize", "element": "doc"})");
  EXPECT_EQ(windowRecord(dumped(d), 100)->at("onScreen"), false);
  EXPECT_EQ(attribute(d, "doc", "AXMinimized"), TypedValue(true));
  d.run(R"({"op": "deminimize", "element": "doc"})");
  EXPECT_EQ(windowRecord(dumped(d), 100)->at("onScreen"), true);

  // Minimised before the app is hidden, so that showApp has a window it must leave off screen.
  d.run(R"({"op": "minimize", "element": "other"})");
  d.run(R"({"op": "hideApp", "pid": 10})");
  EXPECT_TRUE(d.workspace.applicationWithPid(10)->hidden);
  EXPECT_EQ(windowRecord(dumped(d), 100)->at("onScreen"), false);
  d.run(R"({"op": "showApp", "pid": 10})");
  EXPECT_FALSE(d.workspace.applicationWithPid(10)->hidden);
  // Showing the app brings back "doc", which was on screen before the hide.
  EXPECT_EQ(windowRecord(dumped(d), 100)->at("onScreen"), true);
  EXPECT_EQ(windowRecord(dumped(d), 101)->at("onScreen"), false);  // still minimised

  d.run(R"({"op": "setFrontmost", "pid": 10})");
  EXPECT_EQ(d.workspace.frontmostApplication()->pid, 10);
  EXPECT_TRUE(d.workspace.frontmostApplication()->active);
  d.run(R"({"op": "quitApp", "pid": 10})");
  EXPECT_FALSE(d.workspace.applicationWithPid(10));
  // The app that quit was frontmost, and no other app is left to take its place.
  EXPECT_FALSE(d.workspace.frontmostApplication());
  EXPECT_TRUE(d.workspace.runningApplications().empty());
  EXPECT_EQ(d.ax.copyAttributeValue(d.element("ed"), "AXRole").error, platform::kAXErrorInvalidUIElement);
  // Windows 100 and 101 went with their app; 102 belongs to pid 11 and stays.
  EXPECT_EQ(dumped(d).at("windows").as_array().size(), 1u);  // the helper's

  // The pid can be reused by a new app; the old elements stay dead.
  platform::Element oldApp = d.element("ed");
  ASSERT_EQ(d.run(R"({"op": "launchApp", "app": {"pid": 10, "name": "Again", "ax": {"windows": [{"title": "W"}]}},
                     "windows": [{"id": 300, "pid": 10}]})").at("ok"), true);
  EXPECT_EQ(d.workspace.applicationWithPid(10)->localizedName, "Again");
  // The handle came from the first app with pid 10. Reusing the number must not make it point to
  // the new app's element.
  EXPECT_EQ(d.ax.copyAttributeValue(oldApp, "AXRole").error, platform::kAXErrorInvalidUIElement);
  EXPECT_EQ(std::get<std::string>(d.ax.copyAttributeValue(d.element("10:w0"), "AXTitle").value), "W");
  // The launched app's window is placed ahead of the helper's window 102.
  EXPECT_EQ(dumped(d).at("windows").at(0).at("id"), 300);
}

TEST(ControlOps, SetWorldPointerAttributeAndTitle) {
  TestDesktop d(kTwoWindows);
  // Sets several members in one command; "14.2" must be split into major 14 and minor 2.
  d.run(R"({"op": "setWorld", "trusted": false, "frontmost": 10, "osVersion": "14.2"})");
  d.desktop.withWorld([](World& w) {
    EXPECT_FALSE(w.trusted);
    EXPECT_EQ(w.frontmost, 10);
    EXPECT_EQ(w.osVersion.minor, 2);
  });
  d.run(R"({"op": "setPointer", "x": 3, "y": 4})");
  EXPECT_EQ(d.desktop.withWorld([](World& w) { return w.pointer; }), (Point{3, 4}));
  // A null x takes the pointer away altogether, and no y is needed.
  d.run(R"({"op": "setPointer", "x": null})");
  EXPECT_FALSE(d.desktop.withWorld([](World& w) { return w.pointer; }));

  d.run(R"({"op": "setAttribute", "element": "field", "attribute": "AXValue", "value": {"range": [1, 2]}})");
  EXPECT_EQ(attribute(d, "field", "AXValue"), TypedValue(TextRange{1, 2}));
  d.run(R"({"op": "setTitle", "element": "doc", "title": "Renamed"})");
  EXPECT_EQ(attribute(d, "doc", "AXTitle"), TypedValue(std::string("Renamed")));
  // The title was set on the element, yet the record linked to it by number changes too.
  EXPECT_EQ(windowRecord(dumped(d), 100)->at("title"), "Renamed");
  // The first command of this test turned "trusted" off; it is on again before the accessibility
  // read at the end.
  d.run(R"({"op": "setWorld", "trusted": true})");
  d.run(R"({"op": "focusWindow", "element": "other"})");
  // Focusing a window makes it both the focused and the main window. This line shows that the two
  // agree, the next one which window they name.
  EXPECT_EQ(attribute(d, "ed", "AXFocusedWindow"), attribute(d, "ed", "AXMainWindow"));
  EXPECT_EQ(d.nameOf(std::get<platform::Element>(d.ax.copyAttributeValue(d.element("ed"), "AXFocusedWindow").value)), "other");
}

TEST(Triggers, ReadTriggerRunsBeforeTheReadAndFiresOnce) {
  TestDesktop d(kTwoWindows);
  // The trigger names both element and attribute, so only a read of AXValue on "field" may set it
  // off. Its two commands touch different elements, which shows that the whole list runs.
  ASSERT_EQ(d.run(R"({"op": "when", "trigger": {"read": {"element": "field", "attribute": "AXValue"}},
                     "then": [{"op": "setAttribute", "element": "field", "attribute": "AXValue", "value": "changed"},
                              {"op": "setTitle", "element": "doc", "title": "T2"}]})").at("ok"), true);
  // Another read does not fire it.
  EXPECT_EQ(d.ax.copyAttributeValue(d.element("field"), "AXTitle").error, platform::kAXErrorAttributeUnsupported);
  EXPECT_EQ(attribute(d, "doc", "AXTitle"), TypedValue(std::string("Doc")));
  // The reader gets the new value, not "abc", so the commands ran before the value was taken.
  EXPECT_EQ(std::get<std::string>(d.ax.copyAttributeValue(d.element("field"), "AXValue").value), "changed");
  EXPECT_EQ(attribute(d, "doc", "AXTitle"), TypedValue(std::string("T2")));
  d.run(R"({"op": "setAttribute", "element": "field", "attribute": "AXValue", "value": "again"})");
  // If the trigger were still armed, this read would turn "again" back into "changed".
  EXPECT_EQ(std::get<std::string>(d.ax.copyAttributeValue(d.element("field"), "AXValue").value), "again");
}

TEST(Triggers, SetAndPerformedTriggersSeeTheChangeAndMatchGivenMembersOnly) {
  // The button "ok" sits inside window 5, so closing that window also ends the element whose
  // action closes it.
  TestDesktop d(R"({"apps": [{"pid": 10, "ax": {"windows": [{"id": "w", "windowNumber": 5, "children": [
      {"id": "ok", "actions": ["AXPress"]}, {"id": "f", "value": ""}]}]}}], "windows": [{"id": 5, "pid": 10}]})");
  // Gives no element, so AXPress on any element meets the condition.
  d.run(R"({"op": "when", "trigger": {"performed": {"action": "AXPress"}}, "then": [{"op": "closeWindow", "window": 5}]})");
  d.run(R"({"op": "when", "trigger": {"set": {"element": "f", "attribute": "AXValue"}},
           "then": [{"op": "setAttribute", "element": "f", "attribute": "AXValue", "value": "normalised"}]})");
  EXPECT_EQ(d.ax.setAttributeValue(d.element("f"), "AXValue", std::string("typed")), 0);
  // The set stores "typed" first and the trigger then replaces it. Run in the other order, "typed"
  // would be left.
  EXPECT_EQ(std::get<std::string>(d.ax.copyAttributeValue(d.element("f"), "AXValue").value), "normalised");
  EXPECT_EQ(d.ax.performAction(d.element("ok"), "AXPress"), 0);  // the action itself succeeded
  EXPECT_EQ(d.ax.copyAttributeValue(d.element("ok"), "AXRole").error, platform::kAXErrorInvalidUIElement);
}

TEST(Triggers, PostedCountsTheNthMatchingEvent) {
  TestDesktop d(kTwoWindows);
  d.run(R"({"op": "when", "trigger": {"posted": {"pid": 10, "nth": 2}}, "then": [{"op": "setPointer", "x": 9, "y": 9}]})");
  // Pid 11 does not meet the condition, so this event must not count towards nth.
  d.desktop.fireTriggers("posted", json::object{{"pid", 11}, {"type", 1}});
  d.desktop.fireTriggers("posted", json::object{{"pid", 10}, {"type", 1}});
  // One match out of two so far, so the pointer has not moved.
  EXPECT_EQ(d.desktop.withWorld([](World& w) { return w.pointer; }), (Point{0, 0}));
  // The second match. 10.0 equals the integer 10 in the comparison, and the different "type" does
  // not matter because the condition does not give one.
  d.desktop.fireTriggers("posted", json::object{{"pid", 10.0}, {"type", 2}});
  EXPECT_EQ(d.desktop.withWorld([](World& w) { return w.pointer; }), (Point{9, 9}));
  // A fired trigger is removed, so none is left armed.
  EXPECT_FALSE(d.desktop.hasTriggers());
}

TEST(Log, RecordsReadsSetsAndActionsInCallOrder) {
  TestDesktop d(R"({"apps": [{"pid": 10, "ax": {"children": [{"id": "b", "actions": ["AXPress"]}]}}]})");
  d.ax.copyAttributeValue(d.element("b"), "AXRole");
  d.ax.setAttributeValue(d.element("b"), "AXSelectedTextRange", platform::TextRange{1, 2});
  d.ax.performAction(d.element("b"), "AXPress");
  // No app has pid 77, but the attempted read is still logged, under the name "77:app".
  d.ax.copyAttributeValue(d.ax.applicationElement(77), "AXWindows");
  d.workspace.unhideApplication(10);
  json::object answer = d.run(R"({"op": "log", "clear": true})");
  // Serialised text also fixes the order of the members within each entry, not only the order of
  // the entries.
  EXPECT_EQ(json::serialize(answer.at("entries")),
            R"([{"kind":"read","element":"b","attribute":"AXRole"},)"
            R"({"kind":"set","element":"b","attribute":"AXSelectedTextRange","value":{"range":[1,2]}},)"
            R"({"kind":"action","element":"b","action":"AXPress"},)"
            R"({"kind":"read","element":"77:app","attribute":"AXWindows"},)"
            R"({"kind":"unhide","pid":10}])");
  // The previous command cleared the log, and asking for the log adds no entry of its own.
  EXPECT_TRUE(d.run(R"({"op": "log"})").at("entries").as_array().empty());
}

TEST(Log, KeptOnlyWithControlOrLogAndCapped) {
  // Default options have neither a control socket nor keepLog, so the read below leaves no trace.
  TestDesktop quiet(R"({"apps": [{"pid": 10}]})", SimOptions{});
  quiet.ax.copyAttributeValue(quiet.ax.applicationElement(10), "AXRole");
  EXPECT_TRUE(quiet.run(R"({"op": "log"})").at("entries").as_array().empty());

  TestDesktop d("{}");
  // Five entries over the capacity of 100000, so the oldest five, pids 0 to 4, are dropped and the
  // first one left is 5.
  for (int i = 0; i < 100005; ++i) d.desktop.log(json::object{{"kind", "unhide"}, {"pid", i}});
  json::array entries = d.desktop.logEntries(false);
  ASSERT_EQ(entries.size(), 100000u);
  EXPECT_EQ(entries.front().at("pid"), 5);
  EXPECT_EQ(entries.back().at("pid"), 100004);
}

TEST(Log, KeepsOneEntryPerCallInOrder) {
  SimOptions options;
  // keepLog alone is enough to keep the log; no control socket is given here.
  options.keepLog = true;
  TestDesktop d(R"({"apps": [{"pid": 10}]})", options);
  d.ax.copyAttributeValue(d.ax.applicationElement(10), "AXRole");
  // The outcome of the action is not checked, only that the call leaves one entry.
  d.ax.performAction(d.ax.applicationElement(10), "AXRaise");
  json::array entries = d.desktop.logEntries(false);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(json::serialize(entries[0]), R"({"kind":"read","element":"10:app","attribute":"AXRole"})");
  EXPECT_EQ(json::serialize(entries[1]), R"({"kind":"action","element":"10:app","action":"AXRaise"})");

  // Without a control socket or keepLog, nothing is kept.
  TestDesktop quiet(R"({"apps": [{"pid": 10}]})", SimOptions{});
  quiet.ax.copyAttributeValue(quiet.ax.applicationElement(10), "AXRole");
  EXPECT_TRUE(quiet.desktop.logEntries(false).empty());
}

// A small client of the control socket.
class ControlClient {
 public:
  explicit ControlClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // A failed connection is recorded instead of failing the test here, since a constructor cannot
    // use the ASSERT macros.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~ControlClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Must return void for ASSERT_EQ to compile. A failure leaves only this method, and the calling
  // test goes on.
  void send(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // Reads byte by byte so that nothing of the next answer is consumed. Blocks until a newline
  // comes or the connection ends, and in the latter case returns what it has.
  std::string line() {
    std::string out;
    char c;
    while (::read(fd_, &c, 1) == 1 && c != '\n') out += c;
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(ControlSocket, ServesOneAnswerPerLineAndGoesAwayAtStop) {
  std::string path = ::testing::TempDir() + "/sim_desktop_test.sock";
  SimOptions options;
  options.controlSocket = path;
  TestDesktop d(kTwoWindows, options);
  d.desktop.startControlServer();
  {
    ControlClient client(path);
    ASSERT_TRUE(client.connected());
    // One write holding a command, an empty line, an array, and the beginning of another command
    // with no newline yet. The server must answer three lines and keep the fourth piece.
    client.send("{\"op\": \"moveWindow\", \"window\": 100, \"x\": 1, \"y\": 2}\n\n[1]\n{\"op\":");
    EXPECT_EQ(client.line(), R"({"ok":true})");
    // The empty line gets an answer too. Only the start is compared, because the rest is the JSON
    // library's own wording.
    EXPECT_EQ(client.line().rfind(R"({"ok":false,"error":"not a JSON line)", 0), 0u);
    EXPECT_EQ(client.line(), R"({"ok":false,"error":"expected a command object"})");
    // Completes the piece sent earlier, so the server sees {"op": "log"} as one line across two
    // writes.
    client.send(" \"log\"}\n");
    // Moving the window through a command adds nothing to the log, so it is still empty although a
    // control socket keeps it.
    EXPECT_EQ(client.line(), R"({"ok":true,"entries":[]})");
  }
  {
    // The next client is served after the first one left.
    ControlClient client(path);
    // The server handles one client at a time, so this is answered only because the block above
    // closed the first client.
    client.send("{\"op\": \"setPointer\", \"x\": 5, \"y\": 6}\n");
    EXPECT_EQ(client.line(), R"({"ok":true})");
  }
  EXPECT_EQ(d.desktop.withWorld([](World& w) { return w.pointer; }), (Point{5, 6}));
  d.desktop.stopControlServer();
  struct stat st {};
  // stat fails because the stop has removed the socket file from the path.
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  d.desktop.stopControlServer();  // idempotent
}

TEST(ControlSocket, RefusesToReplaceAFileThatIsNotASocket) {
  std::string path = ::testing::TempDir() + "/sim_desktop_test.notasocket";
  { std::ofstream(path) << "keep me"; }
  SimOptions options;
  options.controlSocket = path;
  TestDesktop d("{}", options);
  // The start must refuse before it binds or unlinks anything at the path; the checks below prove
  // that the file's content survived.
  EXPECT_THROW(d.desktop.startControlServer(), WorldError);
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  // The desktop did not make this file and leaves it in place, so the test removes it itself.
  std::remove(path.c_str());
}

}  // namespace
}  // namespace deskhand::sim
