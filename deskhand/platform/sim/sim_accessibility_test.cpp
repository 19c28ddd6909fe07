/*
 * Runs a simulated desktop through its accessibility and workspace interfaces and checks what
 * callers would see. A test builds a TestDesktop from a JSON world, looks elements up by their id,
 * and calls the interface or changes the world with JSON commands through run. A change made by
 * either route shows in later reads, so the order of steps within a test matters. Observer
 * callbacks stay queued until drain runs the main loop, so those tests act first, drain, and then
 * compare what was recorded.
 */
#include <gtest/gtest.h>

#include "deskhand/platform/sim/sim_test_support.h"

namespace deskhand::sim {
namespace {

namespace json = boost::json;
using platform::Element;
using testing::TestDesktop;

// Element "win" and window record 7 are tied by windowNumber, which is how a set on the element
// can reach the record's bounds and onScreen. Both spellings of "actions" (a list, or an error)
// and of "settable" (a list, or a code per attribute) appear. "kids" sits under "win" but names
// "app" as its AXParent, so that a derived and an explicit parent can be told apart.
constexpr const char* kKinds = R"({"apps": [{"pid": 10, "name": "Kinds", "ax": {"id": "app", "windows": [
  {"id": "win", "role": "AXWindow", "title": "Doc", "position": [10.5, -3.5], "size": [99.5, 20.49], "windowNumber": 7,
   "minimized": false, "focused": true, "selectedTextRange": [2, 3], "value": 1,
   "actions": ["AXRaise", "AXPress"], "settable": ["AXValue"], "actionResults": {"AXPress": -25204},
   "setResults": {"AXTitle": -25200},
   "children": [
     {"id": "kids", "attributes": {
        "AXString": "s", "AXInt": 5, "AXReal": 2.5, "AXBool": true, "AXPoint": {"point": [1, 2]},
        "AXSizeBox": {"size": [3, 4]}, "AXRange": {"range": [5, 6]}, "AXOne": {"element": "win"},
        "AXMany": {"elements": ["win", "kids"]}, "AXNames": {"strings": ["a", "b"]}, "AXBroken": {"error": -25212},
        "AXPosition": {"size": [1, 1]}, "AXParent": {"element": "app"}}},
     {"id": "noActions", "actions": {"error": -25205}, "settable": {"AXValue": -25204, "AXFocused": 0}},
     {"id": "gone", "dead": true, "role": "AXButton"},
     {"id": "fixedSel", "selectedTextRange": [0, 0], "selectionReadBack": [4, 1]},
     {"id": "noSel", "selectedTextRange": [0, 0], "selectionReadBack": "none"}]}]}}],
  "windows": [{"id": 7, "pid": 10, "onScreen": true, "bounds": {"x": 10, "y": 0, "w": 100, "h": 20}}]})";

// std::get throws when the variant holds another alternative, so each of these reads checks the
// kind of the value as well as its content.
TEST(SimAccessibility, ReadsEveryKindAndError) {
  TestDesktop d(kKinds);
  Element kids = d.element("kids");
  auto read = [&](const char* name) { return d.ax.copyAttributeValue(kids, name); };
  EXPECT_EQ(std::get<std::string>(read("AXString").value), "s");
  EXPECT_EQ(std::get<int64_t>(read("AXInt").value), 5);
  EXPECT_EQ(std::get<double>(read("AXReal").value), 2.5);
  EXPECT_EQ(std::get<bool>(read("AXBool").value), true);
  EXPECT_EQ(std::get<platform::Point>(read("AXPoint").value), (platform::Point{1, 2}));
  EXPECT_EQ(std::get<platform::Size>(read("AXSizeBox").value), (platform::Size{3, 4}));
  EXPECT_EQ(std::get<platform::TextRange>(read("AXRange").value), (platform::TextRange{5, 6}));
  EXPECT_EQ(std::get<Element>(read("AXOne").value), d.element("win"));
  auto many = std::get<std::vector<Element>>(read("AXMany").value);
  // An assertion that ends the test, because the next line indexes the second entry.
  ASSERT_EQ(many.size(), 2u);
  // "kids" lists itself here. The handle that comes out of the attribute must equal the one looked
  // up by id, so equality goes by the element named and not by the handle object.
  EXPECT_EQ(many[1], kids);
  EXPECT_EQ(std::get<std::vector<std::string>>(read("AXNames").value), (std::vector<std::string>{"a", "b"}));
  // The world gives this attribute the code -25212, and the read hands it back as its error. That
  // differs from AXMissing, which the element does not have at all.
  EXPECT_EQ(read("AXBroken").error, platform::kAXErrorNoValue);
  EXPECT_EQ(read("AXMissing").error, platform::kAXErrorAttributeUnsupported);
  // A wrong kind stays a wrong kind; an overridden parent wins over the derived one.
  EXPECT_TRUE(std::holds_alternative<platform::Size>(read("AXPosition").value));
  // Derived from nesting, the parent would be "win"; the explicit attribute gives "app".
  EXPECT_EQ(std::get<Element>(read("AXParent").value), d.element("app"));
  // "kids" declares no children, yet the read yields an empty list and not an unsupported
  // attribute.
  EXPECT_TRUE(std::get<std::vector<Element>>(read("AXChildren").value).empty());
}

TEST(SimAccessibility, ParentIsDerivedAndDeadElementsFailEverything) {
  TestDesktop d(kKinds);
  EXPECT_EQ(std::get<Element>(d.ax.copyAttributeValue(d.element("noActions"), "AXParent").value), d.element("win"));
  // "win" is listed under "windows" and not under "children", and its parent is still derived: the
  // application element that holds it.
  EXPECT_EQ(std::get<Element>(d.ax.copyAttributeValue(d.element("win"), "AXParent").value), d.element("app"));
  EXPECT_EQ(d.ax.copyAttributeValue(d.element("app"), "AXParent").error, platform::kAXErrorNoValue);
  EXPECT_EQ(d.ax.applicationElement(10), d.element("app"));

  // A dead element can still be looked up and its handle held; the failure comes from each call
  // made on it.
  Element gone = d.element("gone");
  EXPECT_EQ(d.ax.copyAttributeValue(gone, "AXRole").error, platform::kAXErrorInvalidUIElement);
  EXPECT_EQ(d.ax.copyActionNames(gone).error, platform::kAXErrorInvalidUIElement);
  EXPECT_EQ(d.ax.performAction(gone, "AXPress"), platform::kAXErrorInvalidUIElement);
  EXPECT_EQ(d.ax.isAttributeSettable(gone, "AXValue").error, platform::kAXErrorInvalidUIElement);
  EXPECT_EQ(d.ax.setAttributeValue(gone, "AXValue", std::string("x")), platform::kAXErrorInvalidUIElement);
  EXPECT_EQ(d.ax.elementPid(gone).error, platform::kAXErrorInvalidUIElement);
  EXPECT_EQ(d.ax.elementPid(d.element("win")).pid, 10);

  // A pid without an app record answers nothing; an untrusted process gets nothing at all.
  EXPECT_EQ(d.ax.copyAttributeValue(d.ax.applicationElement(99), "AXWindows").error, platform::kAXErrorCannotComplete);
  // The pid is the one thing such an element does answer, although its attribute reads fail.
  EXPECT_EQ(d.ax.elementPid(d.ax.applicationElement(99)).pid, 99);
  // Trust is withdrawn last, since every element call after this fails and would hide the results
  // checked above.
  d.run(R"({"op": "setWorld", "trusted": false})");
  EXPECT_FALSE(d.ax.isProcessTrusted());
  EXPECT_EQ(d.ax.copyAttributeValue(d.element("win"), "AXTitle").error, platform::kAXErrorAPIDisabled);
  // The point (20, 5) lies inside "win", which spans 10.5 to 110 across and -3.5 to 16.99 down, so
  // the error comes from the missing trust and not from a miss.
  EXPECT_EQ(d.ax.elementAtPosition(d.ax.systemWideElement(), 20, 5).error, platform::kAXErrorAPIDisabled);
}

TEST(SimAccessibility, ActionsSettableTestsAndResults) {
  TestDesktop d(kKinds);
  Element win = d.element("win");
  Element noActions = d.element("noActions");
  EXPECT_EQ(d.ax.copyActionNames(win).names, (std::vector<std::string>{"AXRaise", "AXPress"}));
  EXPECT_EQ(d.ax.copyActionNames(noActions).error, -25205);
  EXPECT_EQ(d.ax.performAction(win, "AXRaise"), 0);
  // AXPress is among the listed actions, but "actionResults" makes performing it fail with that
  // code. AXShowMenu below is not listed, so it fails as unsupported.
  EXPECT_EQ(d.ax.performAction(win, "AXPress"), -25204);
  EXPECT_EQ(d.ax.performAction(win, "AXShowMenu"), platform::kAXErrorActionUnsupported);

  EXPECT_TRUE(d.ax.isAttributeSettable(win, "AXValue").settable);
  EXPECT_FALSE(d.ax.isAttributeSettable(win, "AXTitle").settable);
  // In the map form a non-zero code makes the settable test itself fail, while 0, as for AXFocused
  // below, means settable.
  EXPECT_EQ(d.ax.isAttributeSettable(noActions, "AXValue").error, -25204);
  EXPECT_TRUE(d.ax.isAttributeSettable(noActions, "AXFocused").settable);

  EXPECT_EQ(d.ax.setAttributeValue(win, "AXTitle", std::string("No")), -25200);
  // A refused set must leave the old value in place.
  EXPECT_EQ(std::get<std::string>(d.ax.copyAttributeValue(win, "AXTitle").value), "Doc");
  // AXValue started as the integer 1; a set replaces the kind of the value along with its content.
  EXPECT_EQ(d.ax.setAttributeValue(win, "AXValue", std::string("typed")), 0);
  EXPECT_EQ(std::get<std::string>(d.ax.copyAttributeValue(win, "AXValue").value), "typed");
}

TEST(SimAccessibility, SetsFollowTheWorld) {
  TestDesktop d(kKinds);
  // Focus: the element becomes the app's focused element; the previous one loses it.
  EXPECT_EQ(d.ax.setAttributeValue(d.element("noActions"), "AXFocused", true), 0);
  EXPECT_EQ(std::get<Element>(d.ax.copyAttributeValue(d.element("app"), "AXFocusedUIElement").value), d.element("noActions"));
  EXPECT_EQ(d.ax.setAttributeValue(d.element("kids"), "AXFocused", true), 0);
  // Focus is exclusive within the app: focusing "kids" also turned this element's own flag to
  // false, so the flags and AXFocusedUIElement stay in step.
  EXPECT_EQ(std::get<bool>(d.ax.copyAttributeValue(d.element("noActions"), "AXFocused").value), false);

  // Selection read-back: exact, a fixed answer after any set, or unreadable.
  EXPECT_EQ(d.ax.setAttributeValue(d.element("win"), "AXSelectedTextRange", platform::TextRange{4, 2}), 0);
  EXPECT_EQ(std::get<platform::TextRange>(d.ax.copyAttributeValue(d.element("win"), "AXSelectedTextRange").value),
            (platform::TextRange{4, 2}));
  // Before any set the element reports its starting selection {0, 0}. Only after the set below
  // does "selectionReadBack" take over, giving {4, 1} whatever range was asked for.
  EXPECT_EQ(std::get<platform::TextRange>(d.ax.copyAttributeValue(d.element("fixedSel"), "AXSelectedTextRange").value),
            (platform::TextRange{0, 0}));
  EXPECT_EQ(d.ax.setAttributeValue(d.element("fixedSel"), "AXSelectedTextRange", platform::TextRange{1, 1}), 0);
  EXPECT_EQ(std::get<platform::TextRange>(d.ax.copyAttributeValue(d.element("fixedSel"), "AXSelectedTextRange").value),
            (platform::TextRange{4, 1}));
  // The set reports success although the selection cannot be read afterwards, so a result of 0
  // does not prove that a read-back will work.
  EXPECT_EQ(d.ax.setAttributeValue(d.element("noSel"), "AXSelectedTextRange", platform::TextRange{1, 1}), 0);
  EXPECT_EQ(d.ax.copyAttributeValue(d.element("noSel"), "AXSelectedTextRange").error, platform::kAXErrorNoValue);

  // Minimising through the element takes the window off screen.
  EXPECT_EQ(d.ax.setAttributeValue(d.element("win"), "AXMinimized", true), 0);
  json::value world = d.run(R"({"op": "dump"})").at("world");
  EXPECT_EQ(world.at("windows").at(0).at("onScreen"), false);
  EXPECT_EQ(d.ax.setAttributeValue(d.element("win"), "AXPosition", platform::Point{30, 40}), 0);
  // Only the origin moves. The size stays the record's 100 by 20 and does not become the element's
  // 99.5 by 20.49. The text comparison also fixes the order of the keys.
  EXPECT_EQ(json::serialize(d.run(R"({"op": "dump"})").at("world").at("windows").at(0).at("bounds")),
            R"({"x":30,"y":40,"w":100,"h":20})");
}

// The window list puts pid 2 before pid 1 while the app list has them the other way round, so the
// expected hits show which order counts. "group" has no frame of its own, and "minWin" and
// "hiddenWin" cover points where they must not be found.
constexpr const char* kHitTest = R"({
  "apps": [
    {"pid": 1, "ax": {"id": "back", "windows": [
      {"id": "backWin", "position": [0, 0], "size": [500, 500], "children": [
        {"id": "backButton", "position": [10, 10], "size": [50, 50]}]}]}},
    {"pid": 2, "ax": {"id": "front",
      "popups": [{"id": "menu", "role": "AXMenu", "position": [100, 100], "size": [100, 60], "children": [
        {"id": "item1", "role": "AXMenuItem", "position": [100, 100], "size": [100, 30]},
        {"id": "item2", "role": "AXMenuItem", "position": [100, 130], "size": [100, 30]}]}],
      "windows": [
        {"id": "frontWin", "position": [50, 50], "size": [300, 300], "children": [
          {"id": "group", "children": [
            {"id": "field", "position": [60, 60], "size": [200, 30], "children": [
              {"id": "deep", "position": [60, 60], "size": [10, 10]}]}]}]},
        {"id": "minWin", "minimized": true, "position": [400, 400], "size": [50, 50]}]}},
    {"pid": 3, "hidden": true, "ax": {"windows": [{"id": "hiddenWin", "position": [0, 0], "size": [1000, 1000]}]}}],
  "windows": [{"id": 20, "pid": 2}, {"id": 10, "pid": 1}, {"id": 30, "pid": 3}]})";

TEST(SimAccessibility, HitTestingFindsTheDeepestElementOfTheFrontmostOwner) {
  TestDesktop d(kHitTest);
  Element systemWide = d.ax.systemWideElement();
  // Turns a hit into the element's name and a failure into "error " plus its code, so both
  // outcomes compare as plain strings.
  auto at = [&](float x, float y) {
    auto hit = d.ax.elementAtPosition(systemWide, x, y);
    return hit.error == 0 ? d.nameOf(hit.element) : "error " + std::to_string(hit.error);
  };
  EXPECT_EQ(at(65, 65), "deep");           // through the frameless group, to the deepest
  EXPECT_EQ(at(150, 80), "field");         // 150 is outside "deep"
  EXPECT_EQ(at(150, 140), "item2");        // the pop-up menu is searched before the window
  EXPECT_EQ(at(300, 300), "frontWin");
  EXPECT_EQ(at(20, 20), "backButton");     // not covered by the front app
  EXPECT_EQ(at(420, 420), "backWin");      // the minimised window is skipped
  EXPECT_EQ(at(700, 700), "error -25212"); // the hidden app is skipped: nothing there
  // An application element limits the search to its app.
  EXPECT_EQ(d.nameOf(d.ax.elementAtPosition(d.element("back"), 20, 20).element), "backButton");
  // "frontWin" covers this point too, but the search stays within "back". "backButton" ends at 60,
  // so 65 falls through to its window.
  EXPECT_EQ(d.nameOf(d.ax.elementAtPosition(d.element("back"), 65, 65).element), "backWin");

  // The window server's order decides which owner is searched first.
  d.run(R"({"op": "closeWindow", "window": 20})");
  // With record 20 gone, pid 2 has no entry in the window list and pid 1 is searched first. The
  // elements under "front" survive, as no windowNumber ties them to that record, and they are
  // found again once window 21 opens.
  EXPECT_EQ(at(65, 65), "backWin");
  d.run(R"({"op": "openWindow", "pid": 2, "window": {"id": 21, "pid": 2}})");
  EXPECT_EQ(at(65, 65), "deep");
  // Hit-testing reads nothing the log would show.
  EXPECT_TRUE(d.desktop.logEntries(false).empty());
}

// 64 levels, each listing the next one twice: 2^64 paths through 65 elements. Hit-testing
// meets each element once, also after a change at run time leads the last level back to the
// first; a control command that would make an element contain itself is refused.
TEST(SimAccessibility, HitTestingVisitsEachElementOnce) {
  constexpr int kLevels = 64;
  std::string world = R"({"apps": [{"pid": 10, "ax": {"windows": [{"id": "win", "position": [0, 0],
                           "size": [100, 100], "children": [)";
  for (int i = 0; i < kLevels; ++i) {
    // The name of the following level, already in JSON quotes: for i = 0 it is "l1" with its
    // quotes, ready to be put in as a reference.
    const std::string next = "\"l" + std::to_string(i + 1) + "\"";
    world += (i ? ", " : "") + std::string("{\"id\": \"l") + std::to_string(i) +
             R"(", "position": [0, 0], "size": [100, 100])";
    // Each level refers to one that is defined later in the list, so the world has to accept
    // forward references. The last level gets no children, because there is no level 64 to name.
    if (i + 1 < kLevels) world += R"(, "children": [{"ref": )" + next + R"(}, {"ref": )" + next + "}]";
    world += "}";
  }
  world += "]}]}}]}";
  TestDesktop d(world);
  const std::string last = "l" + std::to_string(kLevels - 1);
  // All levels share one frame, so (50, 50) lies in each of them and the expected answer is the
  // end of the chain, "l63". A search that followed every path would not finish in practical time.
  EXPECT_EQ(d.nameOf(d.ax.elementAtPosition(d.ax.systemWideElement(), 50, 50).element), last);

  EXPECT_EQ(d.run(R"({"op": "setAttribute", "element": ")" + last +
                  R"(", "attribute": "AXChildren", "value": {"elements": ["l0", "l0"]}})")["ok"],
            true);
  // "l63" now leads back to "l0", which the search has already met, so no new child is left to
  // descend into and "l63" remains the deepest.
  EXPECT_EQ(d.nameOf(d.ax.elementAtPosition(d.ax.systemWideElement(), 50, 50).element), last);

  json::object refused =
      d.run(R"({"op": "openWindow", "pid": 10, "element": {"id": "loop", "children": [{"ref": "loop"}]}})");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "/element/children/0/ref: expected an element that does not contain itself "
                              "(\"loop\" would be its own descendant)");
  // The refused command must leave nothing behind, not even the element it began to describe.
  EXPECT_FALSE(d.element("loop"));
}

TEST(SimAccessibility, ObserversGetNotificationsOnTheMainLoopInOrder) {
  TestDesktop d(R"({"apps": [
      {"pid": 10, "ax": {"id": "app", "windows": [{"id": "w1", "windowNumber": 1}, {"id": "w2", "windowNumber": 2}]}},
      {"pid": 20, "observerError": -25204}],
    "windows": [{"id": 1, "pid": 10}, {"id": 2, "pid": 10}]})");
  EXPECT_EQ(d.ax.createObserver(20, [](const Element&, const std::string&) {}).error, -25204);

  std::vector<std::string> seen;
  auto result = d.ax.createObserver(10, [&](const Element& e, const std::string& n) { seen.push_back(n + "@" + d.nameOf(e)); });
  // Ends the test on failure, since the observer is dereferenced next.
  ASSERT_EQ(result.error, 0);
  auto& observer = *result.observer;
  EXPECT_EQ(observer.addNotification(d.element("app"), "AXWindowCreated"), 0);
  EXPECT_EQ(observer.addNotification(d.element("app"), "AXUIElementDestroyed"), 0);
  // The same notification on the same element is refused the second time. Registering it on both
  // an element and its application, as done below for AXUIElementDestroyed, is allowed.
  EXPECT_EQ(observer.addNotification(d.element("app"), "AXWindowCreated"), platform::kAXErrorNotificationAlreadyRegistered);
  EXPECT_EQ(observer.addNotification(d.element("w1"), "AXMoved"), 0);
  EXPECT_EQ(observer.addNotification(d.element("w1"), "AXUIElementDestroyed"), 0);
  EXPECT_EQ(observer.removeNotification(d.element("w2"), "AXMoved"), platform::kAXErrorNotificationNotRegistered);

  d.run(R"({"op": "moveWindow", "window": 1, "x": 5, "y": 5})");
  d.run(R"({"op": "moveWindow", "window": 2, "x": 5, "y": 5})");  // not registered on w2
  d.run(R"({"op": "openWindow", "pid": 10, "element": {"id": "w3"}})");
  d.run(R"({"op": "closeWindow", "window": 1})");  // registered twice: delivered once
  d.run(R"({"op": "notify", "element": "w2", "notification": "AXWindowCreated"})");
  EXPECT_TRUE(seen.empty());  // nothing runs off the main loop
  d.drain();
  // Delivery follows the order of the commands. "w3" did not exist when the observer registered
  // and is reported through the application element; the move of "w2" is absent because AXMoved
  // was registered on "w1" alone.
  EXPECT_EQ(seen, (std::vector<std::string>{"AXMoved@w1", "AXWindowCreated@w3", "AXUIElementDestroyed@w1",
                                            "AXWindowCreated@w2"}));

  // A destroyed observer hears nothing more, even of what was already posted.
  d.run(R"({"op": "notify", "element": "w2", "notification": "AXWindowCreated"})");
  // Destroyed while one callback is still queued: the drain that follows must drop it, so the
  // count stays at 4.
  result.observer.reset();
  d.drain();
  EXPECT_EQ(seen.size(), 4u);
}

TEST(SimAccessibility, ObserverCallbacksFromAnotherThreadRunOnTheLoop) {
  TestDesktop d(R"({"apps": [{"pid": 10, "ax": {"id": "app"}}]})");
  std::vector<std::string> seen;
  auto result = d.ax.createObserver(10, [&](const Element&, const std::string& n) { seen.push_back(n); });
  result.observer->addNotification(d.element("app"), "AXApplicationHidden");
  result.observer->addNotification(d.element("app"), "AXApplicationShown");
  std::thread control([&] {
    for (int i = 0; i < 50; ++i) {
      d.run(R"({"op": "hideApp", "pid": 10})");
      d.run(R"({"op": "showApp", "pid": 10})");
    }
  });
  // Joining before the drain means all 100 notifications are posted by then. The callbacks run
  // inside drain on this thread, so "seen" needs no lock.
  control.join();
  d.drain();
  ASSERT_EQ(seen.size(), 100u);
  // Each round posts hidden and then shown, so even positions are hidden and odd ones shown; any
  // reordering across the threads would break the alternation.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i % 2 ? "AXApplicationShown" : "AXApplicationHidden");
}

TEST(SimWorkspace, ListsRunningAppsAndPaths) {
  TestDesktop d(R"({"apps": [
      {"pid": 1, "bundleId": "a", "name": "A", "bundlePath": "/A.app", "executablePath": "/A.app/Contents/MacOS/A"},
      {"pid": 2, "regular": false, "terminated": true},
      {"pid": 3, "hidden": true}],
    "processes": [{"pid": 4, "executablePath": "/A.app/Contents/Helper"}], "frontmost": 2})");
  auto apps = d.workspace.runningApplications();
  // Pid 2 is terminated and left out, so the second entry is pid 3, which has no bundle
  // identifier.
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].bundleIdentifier, "a");
  EXPECT_EQ(apps[0].bundlePath, "/A.app");
  EXPECT_FALSE(apps[1].bundleIdentifier);
  EXPECT_FALSE(d.workspace.frontmostApplication());  // terminated
  // Pid 4 is a plain process and not an application, yet its executable path can still be asked
  // for below.
  EXPECT_FALSE(d.workspace.applicationWithPid(4));
  EXPECT_EQ(d.workspace.executablePath(1), "/A.app/Contents/MacOS/A");
  EXPECT_EQ(d.workspace.executablePath(4), "/A.app/Contents/Helper");
  // An app whose record gives no path yields an empty string.
  EXPECT_EQ(d.workspace.executablePath(3), "");
  EXPECT_TRUE(d.workspace.unhideApplication(3));
  EXPECT_FALSE(d.workspace.applicationWithPid(3)->hidden);
  // A terminated app cannot be unhidden; the call reports false.
  EXPECT_FALSE(d.workspace.unhideApplication(2));
}

}  // namespace
}  // namespace deskhand::sim
