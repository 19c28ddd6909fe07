// Reading world-file JSON values: JSON pointers, parse errors, and one value as what the format expects.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "deskhand/base/base64.h"
#include "deskhand/platform/sim/sim_desktop.h"
#include "deskhand/platform/sim/world_parser.h"
#include "deskhand/platform/sim/world_values.h"

namespace deskhand::sim {

namespace json = boost::json;

std::string WorldParseError::text() const {
  if (pointer.empty()) return expected;
  return pointer + ": " + expected;
}

// "~" starts an escape in a JSON pointer, so it has to be escaped itself. Going through the key
// once keeps the "~" of a fresh escape from being escaped again: "a/b" below /pasteboards gives
// /pasteboards/a~1b.
std::string pointerTo(const std::string& base, std::string_view key) {
  std::string out = base + "/";
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Digits never need escaping, so the index is appended as it is.
std::string pointerTo(const std::string& base, size_t index) {
  return base + "/" + std::to_string(index);
}

// Never returns, so the readers below can test for the bad case and then use the value without an
// else branch.
[[noreturn]] void fail(const std::string& pointer, std::string expected) {
  throw WorldParseError{pointer, std::move(expected)};
}

// Returns a reference into v, which must outlive its use. The text in what completes "expected
// ...".
const json::object& asObject(const json::value& v, const std::string& p, const char* what) {
  if (!v.is_object()) fail(p, std::string("expected ") + what);
  return v.get_object();
}

const json::array& asArray(const json::value& v, const std::string& p, const char* what) {
  if (!v.is_array()) fail(p, std::string("expected ") + what);
  return v.get_array();
}

// Turns a misspelled name into an error instead of silently leaving a default in place. Only
// unknown names are caught; whether a required member is there is for the caller to test.
void onlyMembers(const json::object& o, const std::string& p, std::initializer_list<std::string_view> allowed,
                 const char* what) {
  for (const auto& member : o) {
    bool known = false;
    for (std::string_view name : allowed) known = known || member.key() == name;
    if (!known) fail(pointerTo(p, member.key()), std::string("unknown member of ") + what);
  }
}

std::string asString(const json::value& v, const std::string& p) {
  if (!v.is_string()) fail(p, "expected a string");
  return std::string(v.get_string());
}

bool asBool(const json::value& v, const std::string& p) {
  if (!v.is_bool()) fail(p, "expected true or false");
  return v.get_bool();
}

// An empty result means v is not a number; infinities and NaN are refused with the same message.
double asNumber(const json::value& v, const std::string& p) {
  auto d = jsonNumber(v);
  if (!d || !std::isfinite(*d)) fail(p, "expected a number");
  return *d;
}

// Both bounds are included. The range is tested in 64 bits before the callers narrow the result,
// so their casts cannot change it: 2147483648 is refused as a pid and does not wrap to a negative
// one.
int64_t asInteger(const json::value& v, const std::string& p, int64_t lo, int64_t hi, const char* what) {
  auto i = jsonInteger(v);
  if (!i || *i < lo || *i > hi) fail(p, std::string("expected ") + what);
  return *i;
}

int32_t asPid(const json::value& v, const std::string& p) {
  return static_cast<int32_t>(asInteger(v, p, 1, INT32_MAX, "a process id (an integer from 1 to 2147483647)"));
}

int32_t asErrorCode(const json::value& v, const std::string& p) {
  return static_cast<int32_t>(asInteger(v, p, INT32_MIN, INT32_MAX, "an error code (a 32-bit integer)"));
}

// The code a failing call reports: never 0 (success).
int32_t asFailureCode(const json::value& v, const std::string& p) {
  int32_t code = asErrorCode(v, p);
  if (code == 0) fail(p, "expected a non-zero error code");
  return code;
}

uint32_t asUInt32(const json::value& v, const std::string& p) {
  return static_cast<uint32_t>(asInteger(v, p, 0, UINT32_MAX, "an integer from 0 to 4294967295"));
}

// A wrong shape is reported at the list itself, a wrong entry at its index: [1, "2"] fails at /1.
std::pair<double, double> asNumberPair(const json::value& v, const std::string& p, const char* what) {
  if (!v.is_array() || v.get_array().size() != 2) fail(p, std::string("expected ") + what);
  const auto& a = v.get_array();
  return {asNumber(a[0], pointerTo(p, 0)), asNumber(a[1], pointerTo(p, 1))};
}

// Negative numbers pass, as the bounds span all of int64_t; a fraction such as 1.5 is refused at
// its index.
TextRange asRange(const json::value& v, const std::string& p) {
  if (!v.is_array() || v.get_array().size() != 2) fail(p, "expected [location, length]");
  const auto& a = v.get_array();
  return TextRange{asInteger(a[0], pointerTo(p, 0), INT64_MIN, INT64_MAX, "an integer"),
                   asInteger(a[1], pointerTo(p, 1), INT64_MIN, INT64_MAX, "an integer")};
}

SimError asError(const json::value& v, const std::string& p) {
  const auto& o = asObject(v, p, "an error {\"domain\", \"code\", \"message\"}");
  onlyMembers(o, p, {"domain", "code", "message"}, "an error");
  SimError error;
  // Checks presence before any value is read, so the at() calls below cannot throw. With several
  // members missing, the first in this order is reported.
  for (const char* required : {"domain", "code", "message"}) {
    if (!o.contains(required)) fail(pointerTo(p, required), "expected a member of the error");
  }
  error.domain = asString(o.at("domain"), pointerTo(p, "domain"));
  error.code = asInteger(o.at("code"), pointerTo(p, "code"), INT64_MIN, INT64_MAX, "an integer");
  error.message = asString(o.at("message"), pointerTo(p, "message"));
  return error;
}

}  // namespace deskhand::sim
