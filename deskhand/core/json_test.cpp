#include "deskhand/core/json.h"

#include <gtest/gtest.h>

namespace deskhand {
namespace {

TEST(Json, ParsesWithADepthLimit) {
  bool ok = false;
  parseJsonLine(std::string(999, '[') + std::string(999, ']'), ok);
  EXPECT_TRUE(ok);
  parseJsonLine(std::string(1001, '[') + std::string(1001, ']'), ok);
  EXPECT_FALSE(ok);
  parseJsonLine(std::string(100000, '['), ok);
  EXPECT_FALSE(ok);
}

// One parser kept across lines reads each exactly as a fresh parse does, whatever the line
// before it left behind (a failure half-way, a deep nesting, a line too large for its arena).
TEST(Json, LineParserReadsEachLineAsAFreshParseDoes) {
  std::string object = R"({"id":"a","version":1,"method":"ping","params":{"text":"\u00e9\n","n":[1,2.5,-3e2,true,null]}})";
  std::string large = R"({"id":"big","blob":")" + std::string(200 * 1024, 'x') + "\"}";
  std::string manyKeys = "{";
  for (int i = 0; i < 2000; ++i) manyKeys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"" + std::string(20, 'v') + "\"";
  manyKeys += "}";
  const std::string lines[] = {
      object,
      R"({"id":"x","version":1)",  // truncated
      object,
      std::string(999, '[') + std::string(999, ']'),
      std::string(1001, '[') + std::string(1001, ']'),
      "{\"id\":\"\xff\"}",  // invalid UTF-8
      "",
      large,
      R"({"a":1} {"b":2})",  // two values on one line
      manyKeys,
      object,
      "  12  ",
  };
  JsonLineParser parser;
  for (const std::string& line : lines) {
    bool freshOk = false;
    bool keptOk = false;
    const JsonValue fresh = parseJsonLine(line, freshOk);
    const JsonValue kept = parser.parse(line, keptOk);
    EXPECT_EQ(keptOk, freshOk) << line.substr(0, 80);
    EXPECT_EQ(kept, fresh) << line.substr(0, 80);
  }
}

// A copy into ordinary storage outlives the parser's next lines.
TEST(Json, LineParserValueCopiedOutSurvivesLaterLines) {
  JsonLineParser parser;
  bool ok = false;
  JsonValue copy(parser.parse(R"({"id":"first","params":{"name":"a name long enough to leave the short form"}})", ok),
                 boost::json::storage_ptr());
  ASSERT_TRUE(ok);
  for (int i = 0; i < 100; ++i) parser.parse(R"({"id":"other","params":{"name":"something else entirely, also long"}})", ok);
  EXPECT_EQ(copy.at("params").at("name"), "a name long enough to leave the short form");
  EXPECT_EQ(copy.at("id"), "first");
}

}  // namespace
}  // namespace deskhand
