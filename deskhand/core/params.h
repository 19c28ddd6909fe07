#pragma once

// The only way methods read their params.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "deskhand/core/json.h"

namespace deskhand {

// A JSON number as a real; true/false as 1/0; anything else, or a missing key, as 0.
double number(const JsonObject& params, std::string_view key);

// Whether the key is present, whatever it holds.
bool hasParam(const JsonObject& params, std::string_view key);

// The number a key holds (true/false as 1/0); nullopt when it is missing or holds anything
// else.
std::optional<double> numberParam(const JsonObject& params, std::string_view key);

// The string a key holds; nullopt when it is missing or not a string. No trimming.
std::optional<std::string> stringParam(const JsonObject& params, std::string_view key);

// true/false, or a number equal to 1 or 0; nullopt for anything else.
std::optional<bool> boolParam(const JsonObject& params, std::string_view key);

// The object a key holds, or nullptr.
const JsonObject* objectParam(const JsonObject& params, std::string_view key);

// A real truncated toward zero into an integer type; nullopt when it is not finite or the
// truncated value lies outside the type (never a plain out-of-range cast).
template <class Int>
std::optional<Int> truncatedInteger(double value) {
  static_assert(std::is_integral_v<Int>);
  if (!std::isfinite(value)) return std::nullopt;
  double t = std::trunc(value);
  // The bounds as reals: the minimum is exact (a power of two or 0); the maximum + 1 is a
  // power of two and exact, so compare against it exclusively.
  constexpr double lowest = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double beyond = static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;
  if (t < lowest || t >= beyond) return std::nullopt;
  return static_cast<Int>(t);
}

// The integer reader: `number`, then truncation toward zero into Int. A missing key reads as
// 0; nullopt for a value that does not fit (not finite, out of range).
template <class Int>
std::optional<Int> integerParam(const JsonObject& params, std::string_view key) {
  return truncatedInteger<Int>(number(params, key));
}

}  // namespace deskhand
