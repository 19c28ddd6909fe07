// findElements and waitFor through the built program: queries against a world file, waits that
// the control socket ends by changing the world, other requests answered during a wait, and a
// wait cut short by the end of input.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// The starting state keeps the waits below pending: Send (w0.2) is disabled, the status (w0.3)
// reads "Draft" and the focus is on "to" (w0.0). The password (w0.1) has an ordinary text field
// role, and only its subrole marks it as secure.
const char* kWorld = R"({
  "apps": [
    {"pid": 300, "bundleId": "com.example.Mail", "name": "Mail", "ax": {"id": "mail", "focusedElement": "to",
     "windows": [
      {"id": "compose", "role": "AXWindow", "title": "New Message", "position": [100, 100], "size": [600, 400], "children": [
        {"id": "to", "role": "AXTextField", "title": "To", "value": "", "focused": true,
         "settable": ["AXValue", "AXFocused"]},
        {"id": "password", "role": "AXTextField", "subrole": "AXSecureTextField", "title": "Account password", "value": "s3cret-send"},
        {"id": "send", "role": "AXButton", "title": "Send", "actions": ["AXPress"], "attributes": {"AXEnabled": false}},
        {"id": "status", "role": "AXStaticText", "value": "Draft"}
      ]}]}}
  ],
  "windows": [{"id": 30, "pid": 300, "layer": 0, "onScreen": true, "title": "New Message",
               "bounds": {"x": 100, "y": 100, "w": 600, "h": 400}}]
})";

// Keeps the order of the answer, so comparing with a vector also checks the order in which
// elements are found.
std::vector<std::string> paths(const json::value& result) {
  std::vector<std::string> out;
  for (const auto& row : result.at("elements").as_array()) out.emplace_back(row.at("path").as_string());
  return out;
}

class ElementQueriesProtocol : public ::testing::Test {
 protected:
  ServiceProcess service{{.worldJson = kWorld, .log = true}};

  json::value result(const std::string& method, json::object params) {
    json::object response = service.call(method, std::move(params));
    EXPECT_EQ(response["ok"], true) << json::serialize(response);
    return response["result"];
  }
  // The counterpart of result(): the call must fail, and its error text is returned for
  // comparison. An answer without an error string makes as_string throw.
  std::string error(const std::string& method, json::object params) {
    json::object response = service.call(method, std::move(params));
    EXPECT_EQ(response["ok"], false) << json::serialize(response);
    return std::string(response["error"].as_string());
  }
  // Sends a request without waiting for its answer.
  void start(const std::string& id, const std::string& method, json::object params) {
    // The id is what responseFor later uses to pick out the answer, so requests open at the same
    // time need different ids.
    service.send(json::object{{"id", id}, {"version", 1}, {"method", method}, {"params", std::move(params)}});
  }
  json::object control(const char* command) { return service.control(json::parse(command).as_object()); }
};

TEST_F(ElementQueriesProtocol, FindsElementsWithTheirPathsAndNeverReadsAProtectedValue) {
  control(R"({"op": "log", "clear": true})");
  // The role matches without its AX prefix and in any case. The password field is found as well:
  // it may be listed, only its value must stay unread.
  EXPECT_EQ(paths(result("findElements", {{"app", "mail"}, {"role", "textfield"}})),
            (std::vector<std::string>{"w0.0", "w0.1"}));
  // The password's value "s3cret-send" also contains the text, so w0.1 in the result would show
  // that the value had been searched.
  EXPECT_EQ(paths(result("findElements", {{"pid", 300}, {"text", "SEND"}})), (std::vector<std::string>{"w0.2"}));
  // A query on a protected value gives an empty list and not an error.
  EXPECT_EQ(paths(result("findElements", {{"pid", 300}, {"value", "s3cret"}})), std::vector<std::string>{});
  // Send is the only button and starts disabled, so asking for an enabled one finds nothing.
  EXPECT_EQ(paths(result("findElements", {{"pid", 300}, {"role", "AXButton"}, {"enabled", true}})),
            std::vector<std::string>{});
  // The log was cleared at the start, so it covers all four queries above.
  const json::object log = control(R"({"op": "log"})");
  for (const auto& entry : log.at("entries").as_array()) {
    if (entry.at("kind") == "read" && entry.at("attribute") == "AXValue") {
      EXPECT_NE(entry.at("element"), "password");
    }
  }

  EXPECT_EQ(error("findElements", {{"app", "Nowhere"}, {"role", "AXButton"}}), "No matching running app");
  EXPECT_EQ(error("findElements", {{"pid", 300}, {"title", 3}}), "Invalid element query: \"title\" must be a string");
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message is left open.
  EXPECT_EQ(error("waitFor", {{"pid", 300}, {"until", "later"}}).rfind("Invalid wait condition: \"until\"", 0), 0u);
}

TEST_F(ElementQueriesProtocol, WaitsEndWhenTheWorldChangesWhileOtherRequestsAreAnswered) {
  // Four waits are now open at once, and none is met by the starting world. Each change further
  // down meets one of them, and the answers are collected by id.
  start("found", "waitFor",
        {{"pid", 300}, {"until", "found"}, {"query", {{"role", "AXButton"}, {"enabled", true}}}, {"timeout", 20}});
  start("window", "waitFor", {{"pid", 300}, {"until", "windowOpen"}, {"timeout", 20}});
  start("gone", "waitFor", {{"pid", 300}, {"until", "gone"}, {"query", {{"value", "draft"}}}, {"timeout", 20}});
  start("focus", "waitFor", {{"pid", 300}, {"until", "focusChanged"}, {"timeout", 20}});

  // Meanwhile the service answers other requests at once.
  const auto before = Clock::now();
  EXPECT_EQ(result("ping", {}).at("service"), "Deskhand");
  EXPECT_EQ(paths(result("findElements", {{"pid", 300}, {"title", "send"}})), (std::vector<std::string>{"w0.2"}));
  // Two seconds is far below the 20 second time-outs, so a request queued behind one of the waits
  // would fail here.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));

  // Enabling the button completes the query that asks for both the role and the enabled state.
  control(R"({"op": "setAttribute", "element": "send", "attribute": "AXEnabled", "value": true})");
  json::object found = *service.responseFor("found");
  EXPECT_EQ(found["result"].at("matched"), true) << json::serialize(found);
  EXPECT_EQ(paths(found["result"]), (std::vector<std::string>{"w0.2"}));

  // Once the status reads "Sent", no value matches "draft" any more and the "gone" wait is met.
  control(R"({"op": "setAttribute", "element": "status", "attribute": "AXValue", "value": "Sent"})");
  EXPECT_EQ(service.responseFor("gone")->at("result").at("matched"), true);

  // The operation carries two descriptions of the same window: the window list entry with id 31,
  // which the answer reports, and the accessibility element for the tree.
  control(R"({"op": "openWindow", "pid": 300,
    "window": {"id": 31, "pid": 300, "layer": 0, "onScreen": true, "title": "Sent", "bounds": {"x": 0, "y": 0, "w": 200, "h": 100}},
    "element": {"id": "sent", "role": "AXWindow", "title": "Sent", "position": [0, 0], "size": [200, 100]}})");
  json::object window = *service.responseFor("window");
  EXPECT_EQ(window["result"].at("window").at("id"), 31);
  EXPECT_EQ(window["result"].at("window").at("title"), "Sent");

  control(R"({"op": "setAttribute", "element": "mail", "attribute": "AXFocusedUIElement", "value": {"element": "send"}})");
  json::object focus = *service.responseFor("focus");
  // Send is still w0.2 although a second window has been opened, so the compose window has kept
  // its place as w0.
  EXPECT_EQ(focus["result"].at("focused").at("path"), "w0.2");
  EXPECT_GE(focus["result"].at("checks").as_int64(), 1);
}

TEST_F(ElementQueriesProtocol, AWaitTimesOutAndTheEndOfInputEndsOneAtOnce) {
  json::value timedOut =
      result("waitFor", {{"pid", 300}, {"until", "found"}, {"query", {{"title", "Never"}}}, {"timeout", 0.3}});
  EXPECT_EQ(timedOut.at("matched"), false);
  EXPECT_EQ(timedOut.at("timedOut"), true);
  // The time-out of 0.3 seconds is the lower bound of 300 ms; the upper bound leaves ample room
  // for a slow machine.
  EXPECT_GE(timedOut.at("elapsedMs").as_int64(), 300);
  EXPECT_LT(timedOut.at("elapsedMs").as_int64(), 5000);

  start("long", "waitFor", {{"pid", 300}, {"until", "windowClosed"}, {"timeout", 60}});
  EXPECT_EQ(result("ping", {}).at("protocolVersion"), 1);  // the wait has started
  const auto closing = Clock::now();
  EXPECT_EQ(service.closeAndWait(), 0);
  // The open wait asked for 60 seconds, so an exit within 5 means that the end of input cut it
  // short.
  EXPECT_LT(Clock::now() - closing, std::chrono::seconds(5));
  // The process has already exited, so its answer must have been written and a short limit is
  // enough.
  json::object answer = *service.responseFor("long", std::chrono::milliseconds(100));
  EXPECT_EQ(answer["result"].at("cancelled"), true);
  EXPECT_EQ(answer["result"].at("matched"), false);
}

// The end of input right behind a burst of long waits, some still on their way to a worker when
// it comes: every one is answered, cancelled, long before its own time-out, then the exit.
TEST_F(ElementQueriesProtocol, TheEndOfInputRightBehindABurstOfWaitsEndsEveryOne) {
  constexpr int kWaits = 400;
  std::string burst;
  for (int i = 0; i < kWaits; ++i) {
    // Each request is one line with its own id, w0 to w399, so that a lost answer can be named.
    burst += json::serialize(json::object{{"id", "w" + std::to_string(i)},
                                          {"version", 1},
                                          {"method", "waitFor"},
                                          {"params", {{"pid", 300}, {"until", "windowClosed"}, {"timeout", 60}}}}) +
             "\n";
  }
  service.writeRaw(burst);
  // Input is closed right after the write, without reading an answer first, so the requests and
  // the end of input arrive together.
  service.closeInput();
  const auto closing = Clock::now();
  int cancelled = 0;
  for (int i = 0; i < kWaits; ++i) {
    std::optional<json::object> answer = service.responseFor("w" + std::to_string(i), std::chrono::seconds(20));
    ASSERT_TRUE(answer) << "w" << i << " unanswered";
    // The && guards the lookup: "result" is examined only for a successful answer. Each cancelled
    // wait adds 1.
    cancelled += (*answer)["ok"] == true && (*answer)["result"].at("cancelled") == true;
  }
  EXPECT_EQ(cancelled, kWaits);
  // The 20 seconds cover all the answers together, although each responseFor call may by itself
  // wait that long.
  EXPECT_LT(Clock::now() - closing, std::chrono::seconds(20));
  EXPECT_EQ(service.closeAndWait(), 0);
}

}  // namespace
}  // namespace deskhand::testing
