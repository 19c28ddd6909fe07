#pragma once

// Reading one world-file JSON value as what the format expects there (an object with only its
// members, a string, a pid, an error...), throwing WorldParseError with its pointer otherwise.
// Internal to the world-file parser.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>

#include "deskhand/platform/sim/world.h"
#include "deskhand/platform/sim/world_parser.h"

namespace deskhand::sim {

namespace json = boost::json;

[[noreturn]] void fail(const std::string& pointer, std::string expected);

const json::object& asObject(const json::value& v, const std::string& p, const char* what = "an object");

const json::array& asArray(const json::value& v, const std::string& p, const char* what = "an array");

void onlyMembers(const json::object& o, const std::string& p, std::initializer_list<std::string_view> allowed,
                 const char* what);

std::string asString(const json::value& v, const std::string& p);

bool asBool(const json::value& v, const std::string& p);

double asNumber(const json::value& v, const std::string& p);

int64_t asInteger(const json::value& v, const std::string& p, int64_t lo, int64_t hi, const char* what);

int32_t asPid(const json::value& v, const std::string& p);

int32_t asErrorCode(const json::value& v, const std::string& p);

// The code a failing call reports: never 0 (success).
int32_t asFailureCode(const json::value& v, const std::string& p);

uint32_t asUInt32(const json::value& v, const std::string& p);

std::pair<double, double> asNumberPair(const json::value& v, const std::string& p, const char* what);

TextRange asRange(const json::value& v, const std::string& p);

SimError asError(const json::value& v, const std::string& p);

}  // namespace deskhand::sim
