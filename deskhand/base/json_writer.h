#pragma once

// The one compact JSON writer: request answers, event lines, benchmarks and the simulated
// desktop's files all go through it.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace deskhand {

// Strings that are long and need no escaping, left out of the text instead of copied into it:
// each entry is the offset in the text where the string's characters belong (between its
// quotes) and the string itself, which must outlive the text's use.
struct JsonInPlaceStrings {
  size_t minSize = 64 * 1024;
  std::vector<std::pair<size_t, std::string_view>> at;
};

// Appends the compact JSON text of a value: integers as integers, reals in their shortest
// round-trip form (with a fraction, and without an exponent at ordinary magnitudes), strings
// escaped with any invalid UTF-8 repaired to U+FFFD. A non-finite real is written as null.
// With inPlace, strings of at least inPlace->minSize bytes that need no escaping are recorded
// there instead of being appended.
void appendJson(std::string& out, const boost::json::value& value, JsonInPlaceStrings* inPlace = nullptr);
// The same for an object, without first copying it into a value.
void appendJson(std::string& out, const boost::json::object& object, JsonInPlaceStrings* inPlace = nullptr);
std::string toJson(const boost::json::value& value);

// Appends a JSON string literal (quotes included).
void appendJsonString(std::string& out, std::string_view text);

// Whether every byte of s is printable ASCII other than '"' and '\\' (the text of a JSON
// string literal then equals s).
bool isPlainJsonText(std::string_view s);

}  // namespace deskhand
