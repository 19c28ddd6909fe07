#include "deskhand/accessibility/text_selection.h"

#include <gtest/gtest.h>

#include <chrono>

#include "deskhand/core/service_error.h"
#include "deskhand/core/timer_thread.h"
#include "deskhand/core/unicode_text.h"
#include "deskhand/testing/sim_fixture.h"

namespace deskhand {
namespace {

using testing::jsonObject;
using testing::SimFixture;

TEST(TextOccurrences, ScansWithoutRevisitingOccurrences) {
  struct Case {
    const char* value;
    const char* text;
    const char* prefix;
    const char* suffix;
    size_t count;
    int64_t first;
  };
  const Case cases[] = {
      {"pay the bill, then pay again", "pay", "", "", 2, 0},
      {"pay the bill, then pay again", "pay", "then ", "", 1, 19},
      {"pay the bill, then pay again", "pay", "", " again", 1, 19},
      {"pay the bill, then pay again", "pay", "", " the", 1, 0},
      {"aaa", "aa", "", "", 1, 0},
      {"aaaa", "aa", "", "", 2, 0},
      {"baaa", "aa", "a", "", 0, -1},
      {"xpay", "pay", "zx", "", 0, -1},    // the prefix runs past the start
      {"payx", "pay", "", "xy", 0, -1},    // the suffix runs past the end
      {"hello", "Hello", "", "", 0, -1},
      {"", "", "", "", 0, -1},
      {"abc", "", "", "", 0, -1},
      {"\U0001F4C8 pay", "pay", "", "", 1, 3},  // an emoji counts two units
      // Prefixes of the same length compare canonically (marks in another order); lengths count units.
      {"xa\u0323\u0301 au", "au", "a\u0301\u0323 ", "", 1, 5},
      {"caf\u00e9 au lait", "au", "cafe\u0301 ", "", 0, -1},
      {"cafe\u0301", "caf\u00e9", "", "", 0, -1},            // the text itself compares literally
  };
  for (const Case& c : cases) {
    TextOccurrences found =
        findQualifyingOccurrences(toUtf16(c.value), toUtf16(c.text), toUtf16(c.prefix), toUtf16(c.suffix));
    EXPECT_EQ(found.count, c.count) << c.value << " / " << c.text;
    if (c.count > 0) EXPECT_EQ(found.firstLocation, c.first) << c.value << " / " << c.text;
  }
}

const char* kWorld = R"({"apps": [{"pid": 400, "name": "Notes", "ax": {"windows": [{"id": "win", "role": "AXWindow",
  "children": [
    {"id": "body", "role": "AXTextArea", "value": "pay the bill, then pay again",
     "settable": ["AXSelectedTextRange", "AXFocused"]},
    {"id": "emoji", "role": "AXTextField", "value": "\ud83d\udcc8 pay", "settable": ["AXSelectedTextRange"]},
    {"id": "deaf", "role": "AXTextField", "value": "pay", "settable": ["AXSelectedTextRange"], "selectionReadBack": "none"},
    {"id": "words", "role": "AXTextField", "value": "pay", "settable": ["AXSelectedTextRange"],
     "selectionReadBack": [0, 7]},
    {"id": "label", "role": "AXStaticText", "value": "pay"},
    {"id": "testFails", "role": "AXTextField", "value": "pay", "settable": {"AXSelectedTextRange": -25204}},
    {"id": "refuses", "role": "AXTextField", "value": "pay", "settable": ["AXSelectedTextRange"],
     "setResults": {"AXSelectedTextRange": -25200}},
    {"id": "secret", "role": "AXSecureTextField", "value": "pay", "settable": ["AXSelectedTextRange"]},
    {"id": "code", "role": "AXTextField", "title": "Verification code", "value": "pay", "settable": ["AXSelectedTextRange"]}
  ]}]}}],
  "windows": [{"id": 12, "pid": 400, "layer": 0, "onScreen": true, "bounds": {"x": 0, "y": 0, "w": 10, "h": 10}}]})";

class TextSelection : public ::testing::Test {
 protected:
  SimFixture fixture{kWorld, /*keepLog=*/true};

  JsonObject select(const std::string& params) {
    const JsonObject object = jsonObject(params);
    return awaitAnswer(timers, [&](Reply reply) { selectNativeAXText(fixture.platform(), 400, object, reply); })
        .as_object();
  }
  TimerThread timers;  // the pauses of the read-back
  // The ranges set on the element, as the log shows them.
  std::vector<std::string> rangesSet() {
    std::vector<std::string> out;
    for (const auto& entry : fixture.logOf("set")) {
      if (entry.at("attribute") == "AXSelectedTextRange") out.push_back(boost::json::serialize(entry.at("value")));
    }
    return out;
  }
};

TEST_F(TextSelection, SelectsTheOneQualifyingOccurrence) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {R"({"path": "w0.0", "text": "pay"})", R"({"status":"ambiguous"})", nullptr},
      {R"({"path": "w0.0", "text": "pay", "prefix": "then "})", R"({"status":"ok"})", R"({"range":[19,3]})"},
      {R"({"path": "w0.0", "text": "pay", "prefix": "then ", "selectionType": "cursor_after"})", R"({"status":"ok"})",
       R"({"range":[22,0]})"},
      {R"({"path": "w0.0", "text": "pay", "prefix": "then ", "selectionType": "cursor_before"})", R"({"status":"ok"})",
       R"({"range":[19,0]})"},
      {R"({"path": "w0.0", "text": "pay", "prefix": "then ", "selectionType": "word"})", R"({"status":"ok"})",
       R"({"range":[19,3]})"},
      {R"({"path": "w0.0", "text": "bill", "prefix": 7})", R"({"status":"ok"})", R"({"range":[8,4]})"},
      {R"({"path": "w0.1", "text": "pay"})", R"({"status":"ok"})", R"({"range":[3,3]})"},
      {R"({"path": "w0.0", "text": ""})", R"({"status":"text-not-found"})", nullptr},
      {R"({"path": "w0.0"})", R"({"status":"text-not-found"})", nullptr},
      {R"({"path": "w0.0", "text": "Pay"})", R"({"status":"text-not-found"})", nullptr},
      {R"({"path": "w0.99", "text": "pay"})", R"({"status":"not-found"})", nullptr},
      {R"({"path": "w0.4", "text": "pay"})", R"({"status":"unsupported","posted":false})", nullptr},
      {R"({"path": "w0.5", "text": "pay"})", R"({"status":"unsupported","posted":false})", nullptr},
      {R"({"path": "w0.6", "text": "pay"})", R"({"status":"error","code":-25200})", R"({"range":[0,3]})"},
      {R"({"path": "w0.0", "text": "bill", "expectedWindow": {"windowId": 12, "pid": 400, "x": 1, "y": 0, "w": 10,
          "h": 10}})", R"({"status":"stale-window","posted":false,"windowChanged":true})", nullptr},
  };
  for (const auto& [params, expected, range] : cases) {
    EXPECT_EQ(select(params), jsonObject(expected)) << params;
    std::vector<std::string> expectedRanges;
    if (range) expectedRanges.push_back(range);
    EXPECT_EQ(rangesSet(), expectedRanges) << params;
  }
}

TEST_F(TextSelection, ReportsWhatTheTargetShowsAfterAboutAThirdOfASecond) {
  for (const auto& [path, expected] : {std::pair{"w0.2", R"({"status":"mismatch","location":-1,"length":-1})"},
                                       std::pair{"w0.3", R"({"status":"mismatch","location":0,"length":7})"}}) {
    const auto start = std::chrono::steady_clock::now();
    JsonObject result = select(std::string(R"({"text": "pay", "path": ")") + path + "\"}");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result, jsonObject(expected)) << path;
    EXPECT_GE(seconds, 0.29) << path;
    EXPECT_LT(seconds, 2.0) << path;
  }
}

TEST_F(TextSelection, NeverSearchesAProtectedValue) {
  fixture.desktop().logEntries(true);
  EXPECT_EQ(select(R"({"path": "w0.7", "text": "pay"})"), jsonObject(R"({"status":"text-not-found"})"));
  EXPECT_EQ(select(R"({"path": "w0.8", "text": "pay"})"), jsonObject(R"({"status":"text-not-found"})"));
  for (const auto& entry : fixture.logOf("read")) EXPECT_NE(entry.at("attribute"), "AXValue") << entry;
  EXPECT_TRUE(rangesSet().empty());
}

TEST_F(TextSelection, NeedsItsApplication) {
  try {
    const JsonObject params = jsonObject(R"({"app": "Elsewhere", "path": "w0.0", "text": "pay"})");
    awaitAnswer(timers, [&](Reply reply) { selectAXText(fixture.platform(), params, reply); });
    FAIL();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), 13);
    EXPECT_EQ(e.message(), "No matching running app");
  }
}

}  // namespace
}  // namespace deskhand
