/*
 * Runs element searches and wait conditions against a simulated desktop written as JSON, and
 * checks the paths, rows and errors that come back. A path gives an element's place by zero-based
 * index: w0.3 is the fourth child of the first window, a0.0 the first child of the application's
 * open menu. A wait takes three steps in a fixed order: read the parameters, begin the wait while
 * the old state still holds, then check once the desktop has changed. The last test goes through
 * timers and asynchronous replies instead, and counts how often the application is read.
 */
#include "deskhand/accessibility/element_queries.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>

#include "deskhand/accessibility/element_paths.h"
#include "deskhand/base/mutex.h"
#include "deskhand/core/reply.h"
#include "deskhand/core/service_error.h"
#include "deskhand/core/timer_thread.h"
#include "deskhand/testing/sim_fixture.h"
#include "deskhand/accessibility/accessibility_errors.h"

namespace deskhand {
namespace {

using testing::jsonObject;
using testing::SimFixture;

const ErrorCode& kInvalid = kInvalidElementQuery;
const ErrorCode& kInvalidWait = kInvalidWaitCondition;

// A form with a protected field, a disabled button, non-ASCII titles, a second window and an
// open menu, and a deep value beyond what a tree row shows.
const char* kWorld = R"({"apps": [{"pid": 300, "bundleId": "com.example.Form", "name": "Form", "ax": {
  "id": "app", "focusedElement": "name",
  "children": [
    {"id": "menu", "role": "AXMenu", "position": [10, 10], "size": [100, 60], "children": [
      {"role": "AXMenuItem", "title": "Save", "position": [10, 14], "size": [100, 20]}]}
  ],
  "windows": [
    {"id": "main", "role": "AXWindow", "title": "Été Form", "windowNumber": 31, "position": [100, 100], "size": [600, 400], "children": [
      {"id": "name", "role": "AXTextField", "title": "Name", "value": "Zoë Smith", "focused": true},
      {"id": "secret", "role": "AXTextField", "subrole": "AXSecureTextField", "title": "PIN", "value": "hunter2 Smith"},
      {"id": "otp", "role": "AXTextField", "title": "One-time code", "value": "Smith 4242"},
      {"id": "save", "role": "AXButton", "title": "Save", "attributes": {"AXEnabled": false}},
      {"id": "cancel", "role": "AXButton", "title": "Cancel", "help": "Throw the changes away"},
      {"id": "notes", "role": "AXTextArea", "description": "Notes", "value": ")"
                      "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                      "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx needle"
                      R"("},
      {"role": "AXGroup", "children": [{"role": "AXGroup", "children": [
        {"id": "deep", "role": "AXButton", "subrole": "AXToggle", "title": "Deep"}]}]}
    ]},
    {"id": "side", "role": "AXWindow", "title": "Palette", "windowNumber": 32, "position": [800, 100], "size": [200, 300], "children": [
      {"role": "AXButton", "title": "Save all"}]}
  ]}}],
  "windows": [
    {"id": 31, "pid": 300, "layer": 0, "onScreen": true, "title": "Été Form", "bounds": {"x": 100, "y": 100, "w": 600, "h": 400}},
    {"id": 32, "pid": 300, "layer": 0, "onScreen": true, "title": "Palette", "bounds": {"x": 800, "y": 100, "w": 200, "h": 300}}
  ]})";

// Keeps the order of the result, so comparing with an expected list checks the order of the walk
// as well as which elements matched.
std::vector<std::string> pathsOf(const JsonObject& result) {
  std::vector<std::string> paths;
  for (const auto& row : result.at("elements").as_array()) paths.emplace_back(row.at("path").as_string());
  return paths;
}

// GoogleTest builds a new fixture object for each test, so every test starts from an unchanged
// kWorld, whatever commands another test ran on its desktop.
class ElementQueries : public ::testing::Test {
 protected:
  // The read log must be on here, because two tests count or inspect single attribute reads
  // through logOf("read").
  SimFixture fixture{kWorld, /*keepLog=*/true};
  // The lookup result is dereferenced without a check, so kWorld must go on listing an application
  // with pid 300.
  platform::RunningApplication app() { return *fixture.platform().workspace.applicationWithPid(300); }
  JsonObject find(const std::string& params) {
    return nativeFindElements(fixture.platform(), app(), jsonObject(params), kInvalid);
  }
};

TEST_F(ElementQueries, MatchesByEveryCriterion) {
  const struct {
    const char* query;
    std::vector<std::string> paths;
  } cases[] = {
      {R"({"role": "AXButton"})", {"w0.3", "w0.4", "w0.6.0.0", "w1.0"}},
      {R"({"role": "button"})", {"w0.3", "w0.4", "w0.6.0.0", "w1.0"}},  // the "AX" prefix is optional
      {R"({"role": "axbutton", "title": "SAVE"})", {"w0.3", "w1.0"}},
      {R"({"subrole": "toggle"})", {"w0.6.0.0"}},
      {R"({"title": "été"})", {"w0"}},                                // case folded beyond ASCII
      {R"({"title": "save"})", {"a0.0", "w0.3", "w1.0"}},            // menus come first, as in a tree
      {R"({"value": "zoë"})", {"w0.0"}},
      {R"({"value": "needle"})", {"w0.5"}},                          // beyond the 120 characters a row shows
      {R"({"value": "smith"})", {"w0.0"}},                           // protected values never match
      {R"({"text": "throw the"})", {"w0.4"}},                        // help text counts as text
      {R"({"text": "hunter2"})", {}},
      {R"({"enabled": false})", {"w0.3"}},
      {R"({"focused": true})", {"w0.0"}},
      {R"({"role": "AXButton", "window": {"title": "palette"}})", {"w1.0"}},
      {R"({"role": "AXButton", "window": {"x": 100, "y": 100, "w": 600, "h": 400}})", {"w0.3", "w0.4", "w0.6.0.0"}},
      {R"({"role": "AXButton", "maxDepth": 1})", {"w0.3", "w0.4", "w1.0"}},
  };
  for (const auto& c : cases) {
    // The query is printed on failure, since all cases share this one line.
    EXPECT_EQ(pathsOf(find(c.query)), c.paths) << c.query;
  }
}

TEST_F(ElementQueries, RowsAreTreeRowsAndProtectedValuesAreNeverRequested) {
  fixture.logOf("read");
  // Three text fields match by role. The two protected ones are still listed, so redaction hides a
  // value but not the element that holds it.
  JsonObject result = find(R"({"role": "AXTextField"})");
  EXPECT_EQ(pathsOf(result), (std::vector<std::string>{"w0.0", "w0.1", "w0.2"}));
  const auto& rows = result.at("elements").as_array();
  EXPECT_EQ(rows[1].at("value"), "[protected]");
  EXPECT_EQ(rows[1].at("valueRedacted"), true);
  EXPECT_EQ(rows[2].at("value"), "[protected]");  // "One-time code" is a protected label
  EXPECT_EQ(rows[0].at("value"), "Zoë Smith");
  // Pins the number of fields in an ordinary row. A field added to rows or removed from them has
  // to be matched here.
  EXPECT_EQ(rows[0].as_object().size(), 11u);
  EXPECT_EQ(result.at("scopeMatched"), true);
  EXPECT_EQ(result.at("truncated"), false);

  // These queries look for text that the protected fields really contain: "smith" is in both and
  // "4242" is in the one-time code. Matching on values is therefore the case where a read would be
  // tempting, and the log shows whether AXValue was requested for either field.
  find(R"({"value": "smith"})");
  find(R"({"text": "4242"})");
  for (const auto& entry : fixture.logOf("read")) {
    if (entry.at("attribute") == "AXValue") {
      EXPECT_NE(entry.at("element"), "secret");
      EXPECT_NE(entry.at("element"), "otp");
    }
  }
}

TEST_F(ElementQueries, StopsAtMaxResults) {
  JsonObject result = find(R"({"role": "AXButton", "maxResults": 2})");
  EXPECT_EQ(pathsOf(result), (std::vector<std::string>{"w0.3", "w0.4"}));
  EXPECT_EQ(result.at("truncated"), true);
}

TEST_F(ElementQueries, BadQueriesSayWhatIsWrong) {
  // A window only narrows the search and does not count as a criterion, so a query with nothing
  // but a window fails in the same way as an empty one.
  const struct {
    const char* query;
    const char* message;
  } cases[] = {
      {R"({})", "Invalid element query: give at least one of"},
      {R"({"window": {"title": "Palette"}})", "Invalid element query: give at least one of"},
      {R"({"role": 5})", "Invalid element query: \"role\" must be a string"},
      {R"({"enabled": "yes"})", "Invalid element query: \"enabled\" must be true or false"},
      {R"({"title": "x", "maxResults": "3"})", "Invalid element query: \"maxResults\" must be a number"},
      {R"({"title": "x", "window": "Palette"})", "Invalid element query: \"window\" must be an object"},
  };
  for (const auto& c : cases) {
    try {
      find(c.query);
      // Reached only when the query was accepted. Without this line a case that throws nothing
      // would pass unnoticed.
      ADD_FAILURE() << c.query;
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), kInvalid.code);
      // rfind with position 0 can match only at the start, so the expected text is a prefix and
      // the rest of the message is free to change.
      EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message();
    }
  }
}

TEST_F(ElementQueries, PathOfAnElementLeadsBackToIt) {
  platform::Platform& platform = fixture.platform();
  // Goes both ways, from path to element and back to the same path, for windows, the menu and
  // elements nested below each of them.
  for (const char* path : {"w0", "w0.6.0.0", "w1.0", "a0", "a0.0"}) {
    std::optional<platform::Element> element = axElement(platform, 300, path);
    ASSERT_TRUE(element) << path;
    EXPECT_EQ(elementPathOf(platform.accessibility, 300, *element), std::optional<std::string>(path));
  }
  // The application element is the root that paths start from, so it has no path of its own and
  // the answer is nullopt.
  EXPECT_EQ(elementPathOf(platform.accessibility, 300, platform.accessibility.applicationElement(300)), std::nullopt);
}

TEST_F(ElementQueries, WaitConditionsFollowTheWorld) {
  platform::Platform& platform = fixture.platform();
  // Parses and begins in one go, so each condition made through this helper has its starting state
  // recorded before the test changes anything. "windowOpen" without a window depends on that:
  // windows 31 and 32 are already open and must not count as new.
  auto condition = [&](const std::string& params) {
    WaitCondition c = waitConditionFrom(jsonObject(params), kInvalidWait);
    beginWait(platform, app(), c);
    return c;
  };
  WaitCondition found = condition(R"({"until": "found", "query": {"title": "Export"}})");
  WaitCondition gone = condition(R"({"until": "gone", "query": {"title": "Cancel"}})");
  WaitCondition opened = condition(R"({"until": "windowOpen"})");
  WaitCondition openedByTitle = condition(R"({"until": "windowOpen", "window": {"title": "export"}})");
  WaitCondition closed = condition(R"({"until": "windowClosed", "window": {"windowId": 32}})");
  WaitCondition focus = condition(R"({"until": "focusChanged"})");
  // None of the conditions may hold yet. This shows that the later matches come from the commands
  // below and not from the state kWorld starts with.
  for (const WaitCondition* c : {&found, &gone, &opened, &openedByTitle, &closed, &focus}) {
    EXPECT_FALSE(checkWaitCondition(platform, app(), *c)) << c->untilName;
  }

  // One change for each kind of wait. Opening window 33 serves "found" and both "windowOpen"
  // waits, and closing 32 serves "windowClosed". Renaming Cancel to Close makes the query for
  // "Cancel" come up empty although the button is still there, and the focus moves from the name
  // field to the deep button.
  fixture.desktop().runCommand(jsonObject(R"({"op": "openWindow", "pid": 300,
    "window": {"id": 33, "pid": 300, "layer": 0, "onScreen": true, "title": "Export", "bounds": {"x": 0, "y": 0, "w": 300, "h": 200}},
    "element": {"id": "export", "role": "AXWindow", "title": "Export", "position": [0, 0], "size": [300, 200]}})"));
  fixture.desktop().runCommand(jsonObject(R"({"op": "closeWindow", "window": 32})"));
  fixture.desktop().runCommand(jsonObject(R"({"op": "setAttribute", "element": "cancel", "attribute": "AXTitle", "value": "Close"})"));
  fixture.desktop().runCommand(
      jsonObject(R"({"op": "setAttribute", "element": "app", "attribute": "AXFocusedUIElement", "value": {"element": "deep"}})"));

  auto details = checkWaitCondition(platform, app(), found);
  ASSERT_TRUE(details);
  EXPECT_EQ(pathsOf(*details), (std::vector<std::string>{"w1"}));  // the new window sits after the first
  EXPECT_TRUE(checkWaitCondition(platform, app(), gone));
  auto window = checkWaitCondition(platform, app(), opened);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->at("window").at("id"), 33);
  EXPECT_EQ(window->at("window").at("title"), "Export");
  EXPECT_TRUE(checkWaitCondition(platform, app(), openedByTitle));
  // The details still name window 32 after it has closed, so a caller learns which window went
  // away.
  auto gone32 = checkWaitCondition(platform, app(), closed);
  ASSERT_TRUE(gone32);
  EXPECT_EQ(gone32->at("window").at("id"), 32);
  auto focused = checkWaitCondition(platform, app(), focus);
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->at("focused").at("path"), "w0.6.0.0");
  EXPECT_EQ(focused->at("focused").at("label"), "Deep");
}

TEST_F(ElementQueries, SaysWhyTheWalkStopped) {
  // The reason is present only when the walk was cut short. A complete search has no such key at
  // all, so callers must test for it before reading it.
  EXPECT_FALSE(find(R"({"role": "AXButton"})").contains("truncatedReason"));
  EXPECT_EQ(find(R"({"role": "AXButton", "maxResults": 2})").at("truncatedReason"), "maxResults");
}

// A look that the application did not answer is neither a match nor a miss.
TEST_F(ElementQueries, AnUnansweredLookIsNoAnswer) {
  platform::Platform& platform = fixture.platform();
  auto condition = [&](const std::string& params) {
    WaitCondition c = waitConditionFrom(jsonObject(params), kInvalidWait);
    beginWait(platform, app(), c);
    return c;
  };
  // All three waits begin while the application still answers, so the errors further down come
  // from the checks and not from the start of the wait.
  WaitCondition gone = condition(R"({"until": "gone", "query": {"title": "Deep"}})");
  WaitCondition found = condition(R"({"until": "found", "query": {"title": "Deep"}})");
  WaitCondition foundRead = condition(R"({"until": "found", "query": {"title": "Save all"}})");
  // Takes the look as a function so that the exception is raised inside the try block. A look that
  // returns normally counts as a failure, whatever it returned.
  auto expectNotResponding = [&](const std::function<void()>& look, const char* what) {
    try {
      look();
      ADD_FAILURE() << what;
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), 47) << what;
      EXPECT_EQ(e.message(), "Application not responding: Form (pid 300)") << what;
    }
  };
  // It stops answering in the middle of the walk: the deep button is not read.
  fixture.desktop().runCommand(jsonObject(
      R"({"op": "setAttribute", "element": "main", "attribute": "AXChildren", "value": {"error": -25204}})"));
  // Only the children of the first window fail to read. The walk goes on to the second window and
  // returns w1.0, marked as truncated, instead of throwing away what it has.
  JsonObject cut = find(R"({"role": "AXButton"})");
  EXPECT_EQ(pathsOf(cut), (std::vector<std::string>{"w1.0"}));
  EXPECT_EQ(cut.at("truncated"), true);
  EXPECT_EQ(cut.at("truncatedReason"), "notResponding");
  // The same partial walk settles neither wait. The Deep button was not seen, but it may sit in
  // the part that did not answer, so reporting "gone" would be a guess, and so would "not found
  // yet". A match that was seen, as in foundRead, is enough by itself.
  expectNotResponding([&] { checkWaitCondition(platform, app(), gone); }, "gone, cut short");
  expectNotResponding([&] { checkWaitCondition(platform, app(), found); }, "found, cut short");
  // What was read before it stopped answering is there.
  EXPECT_TRUE(checkWaitCondition(platform, app(), foundRead));
  // Nothing can be read at all.
  fixture.desktop().runCommand(jsonObject(
      R"({"op": "setAttribute", "element": "app", "attribute": "AXWindows", "value": {"error": -25204}})"));
  // With the window list unreadable the search throws, where the partial walk above still returned
  // rows. The wait for "Save all", which matched a moment ago, now throws too, so an earlier match
  // is not remembered.
  expectNotResponding([&] { find(R"({"role": "AXButton"})"); }, "findElements");
  expectNotResponding([&] { checkWaitCondition(platform, app(), gone); }, "gone");
  expectNotResponding([&] { checkWaitCondition(platform, app(), foundRead); }, "found");
  fixture.desktop().runCommand(jsonObject(
      R"({"op": "setAttribute", "element": "app", "attribute": "AXFocusedUIElement", "value": {"error": -25204}})"));
  // The failure comes while the wait is being set up: without a readable focus there is no
  // starting point to compare later ones with.
  expectNotResponding([&] { condition(R"({"until": "focusChanged"})"); }, "focusChanged");
}

TEST_F(ElementQueries, WaitConditionsReadTheirParams) {
  // Timeouts are given in seconds and kept in milliseconds. A missing one becomes 5000 ms, 600 is
  // cut to the limit of 60000 ms, and 0.25 becomes 250 ms, so fractions are kept.
  WaitCondition plain = waitConditionFrom(jsonObject(R"({"until": "found", "query": {"role": "AXButton"}})"), kInvalidWait);
  EXPECT_EQ(plain.timeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(waitConditionFrom(jsonObject(R"({"until": "focusChanged", "timeout": 600})"), kInvalidWait).timeout,
            std::chrono::milliseconds(60000));
  EXPECT_EQ(waitConditionFrom(jsonObject(R"({"until": "focusChanged", "timeout": 0.25})"), kInvalidWait).timeout,
            std::chrono::milliseconds(250));

  // "Found" is refused because the values of "until" are case-sensitive, unlike the titles and
  // roles in queries.
  const struct {
    const char* params;
    const char* message;
  } cases[] = {
      {R"({})", "Invalid wait condition: \"until\" must be one of"},
      {R"({"until": "Found"})", "Invalid wait condition: \"until\" must be one of"},
      {R"({"until": "found"})", "Invalid wait condition: \"found\" needs a \"query\" object"},
      {R"({"until": "gone", "query": {}})", "Invalid element query: give at least one of"},
      {R"({"until": "windowOpen", "window": "Export"})", "Invalid wait condition: \"window\" must be an object"},
      {R"({"until": "windowOpen", "window": {"windowId": -3}})", "Invalid wait condition: \"window.windowId\""},
      {R"({"until": "focusChanged", "timeout": "5"})", "Invalid wait condition: \"timeout\" must be a number"},
  };
  for (const auto& c : cases) {
    try {
      waitConditionFrom(jsonObject(c.params), kInvalidWait);
      ADD_FAILURE() << c.params;
    } catch (const ServiceError& e) {
      // A bad query inside a wait is reported as a query error, with that code and wording, even
      // though kInvalidWait was passed in. The expected code is therefore picked by how the
      // message starts.
      const bool queryProblem = e.message().rfind("Invalid element query", 0) == 0;
      EXPECT_EQ(e.code(), (queryProblem ? kInvalid : kInvalidWait).code);
      EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message();
    }
  }
}

}  // namespace
}  // namespace deskhand

namespace deskhand {
namespace {

// Many waits on one application share its looks: each look walks the tree once for all of
// them, so the reads grow with the looks, not with the waits.
TEST_F(ElementQueries, WaitsOnOneApplicationShareEachLook) {
  // Sixty waits spread evenly over three kinds, so twenty of each. The Export and Cancel waits
  // cannot be met because the desktop does not change, and those forty run to their timeout. The
  // "save all" waits match at once.
  constexpr size_t kWaits = 60;
  const char* const kParams[] = {
      R"({"pid": 300, "until": "found", "query": {"title": "Export"}, "timeout": 0.6})",
      R"({"pid": 300, "until": "gone", "query": {"title": "Cancel"}, "timeout": 0.6})",
      R"({"pid": 300, "until": "found", "query": {"role": "button", "title": "save all"}, "timeout": 0.6})",
  };
  TimerThread timers;  // the deadlines and the looks
  auto waits = std::make_shared<WaitLooks>(fixture.platform());
  fixture.logOf("read");  // from here on
  Mutex mutex;
  std::condition_variable answered;
  std::vector<RequestOutcome> outcomes(kWaits);
  size_t count = 0;
  for (size_t i = 0; i < kWaits; ++i) {
    // The index is captured by value, since each callback must write to its own slot after the
    // loop has moved on. Everything else is shared by reference and guarded by the mutex, because
    // replies can arrive on another thread.
    Reply reply(
        [&, i](RequestOutcome outcome) {
          MutexLock lock(mutex);
          outcomes[i] = std::move(outcome);
          ++count;
          answered.notify_all();
        },
        std::make_shared<CancelSignal>(), timers);
    waits->start(jsonObject(kParams[i % 3]), reply);
  }
  {
    MutexLock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waking up is not proof that all replies are in, so the count is tested again each time. The
    // deadline is computed once, which limits the whole wait to 20 seconds however many replies
    // trickle in.
    while (count < kWaits && lock.waitUntil(answered, deadline)) {
    }
    // Stops the test here if a reply is missing, before the loop below reads an outcome that was
    // not filled in.
    ASSERT_EQ(count, kWaits);
  }
  int64_t checks = 0;
  for (size_t i = 0; i < kWaits; ++i) {
    ASSERT_TRUE(outcomes[i].result) << outcomes[i].error;
    const JsonObject& result = outcomes[i].result->as_object();
    checks += result.at("checks").as_int64();
    if (i % 3 == 2) {
      EXPECT_EQ(result.at("matched"), true);
      EXPECT_EQ(pathsOf(result), (std::vector<std::string>{"w1.0"}));
    } else {
      // Running out of time is a normal result with "timedOut" set, not an error, so the result is
      // present for these waits too.
      EXPECT_EQ(result.at("timedOut"), true) << boost::json::serialize(result);
    }
  }
  const uint64_t looks = waits->looksMade();
  EXPECT_GE(looks, 1u);
  EXPECT_LE(looks, 10u);  // 0.6 s of looks, 100 ms apart at least
  // The reported checks add up to at least one for each wait on average, although far fewer looks
  // were made.
  EXPECT_GE(checks, static_cast<int64_t>(kWaits));
  // The application's windows are read once a look, not once a wait and look.
  size_t windowReads = 0;
  for (const auto& entry : fixture.logOf("read")) {
    if (entry.at("element") == "app" && entry.at("attribute") == "AXWindows") ++windowReads;
  }
  // The bound grows with looks alone. With 7 looks at most 14 window reads are allowed, while
  // forty open waits reading for themselves would need about 280.
  EXPECT_LE(windowReads, 2 * looks) << "looks: " << looks << ", checks: " << checks;
}

}  // namespace
}  // namespace deskhand
