/*
 * Exercises the window comparison against a fake window server. Each test fills the fake's list,
 * builds params from JSON text and checks whether the comparison accepts them; one test also reads
 * back the arguments the fake was queried with. Together they cover rounding, unusable expected
 * values, a failed query and live records with unreadable parts.
 */
#include "deskhand/guard/window_guard.h"

#include <gtest/gtest.h>

namespace deskhand {
namespace {

using platform::OtherKind;
using platform::Rect;
using platform::WindowField;
using platform::WindowRecord;

// A window server that holds a fixed list and counts queries.
class FixedWindowList : public platform::WindowList {
 public:
  // Left without a value this stands for a failed query, which differs from a query that finds an
  // empty list.
  std::optional<std::vector<WindowRecord>> list;
  uint32_t lastOptions = 0;
  uint32_t lastRelative = 0;

  std::optional<std::vector<WindowRecord>> copyWindowInfo(uint32_t options, uint32_t relative) override {
    // Only the arguments of the latest call are kept, and they do not filter the list: each query
    // gets the whole of it, so the code under test must pick the record itself.
    lastOptions = options;
    lastRelative = relative;
    return list;
  }
};

WindowRecord window(int64_t number, int64_t pid, Rect bounds) {
  WindowRecord r;
  r.number = WindowField{number};
  r.ownerPid = WindowField{pid};
  r.bounds = WindowField{bounds};
  return r;
}

// Splices the text in as the value of "expectedWindow", so a case can pass a string, an array or
// null as well as an object. Text that does not parse fails the test and is printed.
JsonObject params(const char* expectedWindow) {
  bool ok = false;
  JsonValue v = parseJsonLine(std::string(R"({"expectedWindow":)") + expectedWindow + "}", ok);
  EXPECT_TRUE(ok) << expectedWindow;
  return v.as_object();
}

TEST(WindowGuard, ComparesRoundedLiveFrameWithExactExpectedValues) {
  FixedWindowList server;
  // The live frame rounds to x 100 (from 100.4) and y 51 (from 50.5), so only those whole numbers
  // match.
  server.list = std::vector{window(42, 300, Rect{{100.4, 50.5}, {800, 600}})};
  // A windowId of 42.7 is truncated to 42 and matches, while a pid of 300.5 is compared as it is
  // and does not. 4294967338 is 2^32 + 42: wrapped to 32 bits it would become 42 and wrongly
  // match, so it must be refused as out of range.
  const std::pair<const char*, bool> cases[] = {
      {R"({"windowId":42,"pid":300,"x":100,"y":51,"w":800,"h":600})", true},
      {R"({"windowId":42.7,"pid":300,"x":100,"y":51,"w":800,"h":600})", true},
      {R"({"windowId":42,"pid":300,"x":100,"y":50,"w":800,"h":600})", false},
      {R"({"windowId":42,"pid":300,"x":100.4,"y":51,"w":800,"h":600})", false},
      {R"({"windowId":42,"pid":301,"x":100,"y":51,"w":800,"h":600})", false},
      {R"({"windowId":42,"pid":300.5,"x":100,"y":51,"w":800,"h":600})", false},
      {R"({"windowId":42,"x":100,"y":51,"w":800,"h":600})", false},
      {R"({"windowId":43,"pid":300,"x":100,"y":51,"w":800,"h":600})", false},
      {R"({"windowId":0,"pid":300,"x":100,"y":51,"w":800,"h":600})", false},
      {R"({"windowId":4294967338,"pid":300,"x":100,"y":51,"w":800,"h":600})", false},
      {R"({"windowId":-1e400,"pid":300,"x":100,"y":51,"w":800,"h":600})", false},
      {R"({"windowId":1e400,"pid":1e400,"x":100,"y":51,"w":800,"h":600})", false},
      {R"({"windowId":"42","pid":300,"x":100,"y":51,"w":800,"h":600})", false},
      {R"({})", false},
      // The guard is off when there is nothing to compare with.
      {R"("window 42")", true},
      {R"([42])", true},
      {R"(null)", true},
  };
  for (const auto& [expected, matches] : cases) {
    EXPECT_EQ(observedWindowMatches(server, params(expected)), matches) << expected;
  }
  // Here the key is missing altogether, which the helper above cannot express.
  EXPECT_TRUE(observedWindowMatches(server, JsonObject{}));
}

TEST(WindowGuard, AsksForTheOneWindowAndRoundsHalvesAwayFromZero) {
  FixedWindowList server;
  // Expected after rounding: -2.5 gives -3, 2.5 gives 3, 10.5 gives 11 and 0.49 gives 0. The
  // negative origin tells rounding away from zero apart from rounding up, which would give -2.
  server.list = std::vector{window(7, 9, Rect{{-2.5, 2.5}, {10.5, 0.49}})};
  EXPECT_TRUE(observedWindowMatches(server, params(R"({"windowId":7,"pid":9,"x":-3,"y":3,"w":11,"h":0})")));
  EXPECT_EQ(server.lastOptions, platform::kWindowListOptionIncludingWindow);
  EXPECT_EQ(server.lastRelative, 7u);
}

TEST(WindowGuard, UnreadableLiveStateIsStale) {
  const char* expected = R"({"windowId":5,"pid":1,"x":0,"y":0,"w":10,"h":10})";
  FixedWindowList server;
  EXPECT_FALSE(observedWindowMatches(server, params(expected)));  // the query fails

  WindowRecord noBounds = window(5, 1, Rect{{0, 0}, {10, 10}});
  noBounds.bounds = WindowField{OtherKind{}};
  WindowRecord noOwner = window(5, 1, Rect{{0, 0}, {10, 10}});
  noOwner.ownerPid.reset();
  WindowRecord ownerAsString = window(5, 1, Rect{{0, 0}, {10, 10}});
  ownerAsString.ownerPid = WindowField{std::string("1")};
  // Each record carries the right number and so is found; the mismatch comes from its one
  // unreadable part, not from a failed search.
  for (const WindowRecord& record : {noBounds, noOwner, ownerAsString}) {
    server.list = std::vector{record};
    EXPECT_FALSE(observedWindowMatches(server, params(expected)));
  }
  // A real number of the window is read as a window number too.
  WindowRecord realNumber = window(5, 1, Rect{{0, 0}, {10, 10}});
  realNumber.number = WindowField{5.0};
  server.list = std::vector{realNumber};
  EXPECT_TRUE(observedWindowMatches(server, params(expected)));
}

}  // namespace
}  // namespace deskhand
