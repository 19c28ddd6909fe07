#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "deskhand/base/json_writer.h"

namespace deskhand {

using JsonObject = boost::json::object;
using JsonValue = boost::json::value;
using JsonArray = boost::json::array;

// Nesting far above any real request and far below what a recursive reader survives.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Parses one request line. Returns null on any syntax error (including invalid UTF-8 and
// nesting deeper than kMaxJsonDepth).
JsonValue parseJsonLine(std::string_view text, bool& ok);

}  // namespace deskhand
