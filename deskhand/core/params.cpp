#include "deskhand/core/params.h"

namespace deskhand {

double number(const JsonObject& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return 0;
  const JsonValue& v = it->value();
  switch (v.kind()) {
    case boost::json::kind::int64: return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_: return v.get_double();
    case boost::json::kind::bool_: return v.get_bool() ? 1 : 0;
    default: return 0;
  }
}

bool hasParam(const JsonObject& params, std::string_view key) { return params.find(key) != params.end(); }

std::optional<double> numberParam(const JsonObject& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (!it->value().is_number() && !it->value().is_bool()) return std::nullopt;
  return number(params, key);
}

std::optional<std::string> stringParam(const JsonObject& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

std::optional<bool> boolParam(const JsonObject& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  const JsonValue& v = it->value();
  if (v.is_bool()) return v.get_bool();
  if (v.is_number()) {
    double d = number(params, key);
    if (d == 1) return true;
    if (d == 0) return false;
  }
  return std::nullopt;
}

const JsonObject* objectParam(const JsonObject& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return nullptr;
  return it->value().if_object();
}

}  // namespace deskhand
