/*
 * Compares the JSON writer's output with exact expected text for numbers, strings and a small
 * nested value, and reads reals back through strtod to check that nothing was lost. The last test
 * calls isPlainJsonText directly, moving one unsuitable byte through each position of a 200-byte
 * text. The tests share no state.
 */
#include "deskhand/base/json_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include <boost/json.hpp>

namespace deskhand {
namespace {

TEST(Json, WritesNumbersPeopleCanRead) {
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold, so a detour through double would
  // change its last digit. 18446744073709551615 is 2^64 - 1 and fits only the unsigned kind.
  const std::pair<boost::json::value, std::string> cases[] = {
      {100.5, "100.5"},
      {100.0, "100.0"},
      {-0.25, "-0.25"},
      {0.1, "0.1"},
      {1234567.125, "1234567.125"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {int64_t{42}, "42"},
      {int64_t{-9007199254740993}, "-9007199254740993"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(toJson(value), text);
}

TEST(Json, RoundTripsRealsExactly) {
  for (double d : {0.1, 1.0 / 3, 2.5e-6, 123456789.987654321, 6.02e23, -1e-300}) {
    EXPECT_EQ(std::strtod(toJson(d).c_str(), nullptr), d) << toJson(d);
  }
}

TEST(Json, EscapesStringsAndRepairsInvalidUtf8) {
  // Each byte that starts no well-formed sequence becomes its own U+FFFD (ef bf bd): the cut e5 af
  // gives two, the surrogate ed a0 80 three. The explicit length 5 keeps the text after the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"quote\" back\\ nl\n tab\t", R"("quote\" back\\ nl\n tab\t")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"caf\xc3\xa9 \xe5\xaf\x86\xe7\xa0\x81 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe5\xaf\x86\xe7\xa0\x81 \xf0\x9f\x98\x80\""},
      {"bad \xff end", "\"bad \xef\xbf\xbd end\""},
      {"cut \xe5\xaf", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong \xc0\xaf", "\"overlong \xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& [raw, text] : cases) EXPECT_EQ(toJson(boost::json::value(raw)), text);
}

TEST(Json, WritesCompactObjectsAndArrays) {
  boost::json::value v = boost::json::object{{"a", boost::json::array{1, 2.5, "x", nullptr, true}}, {"b", boost::json::object{}}};
  EXPECT_EQ(toJson(v), R"({"a":[1,2.5,"x",null,true],"b":{}})");
}

// A character that needs escaping (or is not ASCII) is found wherever it falls: in a vector
// block, in the tail, at either end.
TEST(JsonWriter, PlainTextCheckFindsEveryCharacterThatNeedsEscaping) {
  std::string plain;
  for (int c = 0x20; c < 0x7f; ++c) {
    if (c != '"' && c != '\\') plain.push_back(static_cast<char>(c));
  }
  while (plain.size() < 200) plain += plain;
  // The loop above collects 93 characters; doubling gives 186, then 372, cut here to 200.
  plain.resize(200);
  EXPECT_TRUE(isPlainJsonText(plain));
  EXPECT_TRUE(isPlainJsonText(""));
  for (unsigned char bad : {0x00, 0x0a, 0x1f, 0x22, 0x5c, 0x7f, 0x80, 0xc3, 0xff}) {
    for (size_t at = 0; at < plain.size(); ++at) {
      std::string text = plain;
      text[at] = static_cast<char>(bad);
      ASSERT_FALSE(isPlainJsonText(text)) << "byte " << int{bad} << " at " << at;
      // At the last position substr(200) is the empty view, which counts as plain.
      ASSERT_TRUE(isPlainJsonText(std::string_view(text).substr(at + 1))) << at;
    }
  }
}

}  // namespace
}  // namespace deskhand
