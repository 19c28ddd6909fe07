#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace deskhand {

using JsonObject = boost::json::object;
using JsonValue = boost::json::value;
using JsonArray = boost::json::array;

// Nesting far above any real request and far below what a recursive reader survives.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Parses one request line. Returns null on any syntax error (including invalid UTF-8 and
// nesting deeper than kMaxJsonDepth).
JsonValue parseJsonLine(std::string_view text, bool& ok);

// Appends the compact JSON text of a value: integers as integers, reals in their shortest
// round-trip form (with a fraction, and without an exponent at ordinary magnitudes), strings
// escaped with any invalid UTF-8 repaired to U+FFFD. A non-finite real is written as null.
void appendJson(std::string& out, const JsonValue& value);
std::string toJson(const JsonValue& value);

// Appends a JSON string literal (quotes included).
void appendJsonString(std::string& out, std::string_view text);

}  // namespace deskhand
