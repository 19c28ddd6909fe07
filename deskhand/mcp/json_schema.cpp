/*
 * Walks a JSON value alongside a schema and returns the first mismatch as an English sentence, or
 * nullopt when there is none. schemaViolation starts check with an empty path; check tests the
 * type first, then the enum, then the limits for the value's own kind, and calls itself for array
 * items and object members. One path string serves the whole recursion: a level appends its step
 * and cuts it off again when the nested check passes, so a message can name the exact place.
 */
#include "deskhand/mcp/json_schema.h"

#include <cmath>

namespace deskhand::mcp {

namespace {

// A double without a fraction is worded as an integer because hasType accepts it as one: 2.0 gives
// "an integer", 1.5 gives "a number".
std::string kindOf(const JsonValue& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "an integer";
    case boost::json::kind::double_: return std::trunc(value.get_double()) == value.get_double() ? "an integer"
                                                                                                   : "a number";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
  }
  return "a value";
}

bool hasType(const JsonValue& value, std::string_view type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_bool();
  if (type == "null") return value.is_null();
  if (type == "number") return value.is_number();
  if (type == "integer") {
    if (value.is_int64() || value.is_uint64()) return true;
    // A whole number written as 2.0 parses to a double and still counts as an integer. The finite
    // test is needed because trunc of infinity equals infinity.
    return value.is_double() && std::isfinite(value.get_double()) && std::trunc(value.get_double()) == value.get_double();
  }
  // An unlisted type name matches nothing, so a misspelt type in a schema refuses each value it is
  // applied to.
  return false;
}

std::string article(std::string_view type) {
  if (type == "integer" || type == "array" || type == "object") return "an " + std::string(type);
  if (type == "null") return "null";
  return "a " + std::string(type);
}

std::string where(const std::string& path) { return path.empty() ? "the arguments" : "\"" + path + "\""; }

size_t scalarCount(std::string_view text) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so a character counts once,
  // by its first byte: "été" has five bytes and counts as 3.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// On a problem, path is left as it stood at that place; only success restores it, so a caller must
// stop at the first sentence returned.
std::optional<std::string> check(const JsonObject& schema, const JsonValue& value, std::string& path) {
  if (auto type = schema.find("type"); type != schema.end()) {
    if (type->value().is_string()) {
      std::string_view name = type->value().get_string();
      if (!hasType(value, name)) return where(path) + " must be " + article(name) + ", not " + kindOf(value);
    } else if (type->value().is_array()) {
      // One matching name is enough. The names are gathered for the message: ["string", "null"]
      // against 7 gives "must be a string or null, not an integer".
      bool any = false;
      std::string names;
      for (const JsonValue& t : type->value().get_array()) {
        if (!t.is_string()) continue;
        any = any || hasType(value, t.get_string());
        names += (names.empty() ? "" : " or ") + article(t.get_string());
      }
      if (!any) return where(path) + " must be " + names + ", not " + kindOf(value);
    }
  }

  if (auto allowed = schema.find("enum"); allowed != schema.end() && allowed->value().is_array()) {
    bool found = false;
    std::string names;
    for (const JsonValue& option : allowed->value().get_array()) {
      // JSON values are compared, not their text, so the string "1" does not match the number 1.
      // serialize keeps the quotes, which shows that difference in the message.
      found = found || option == value;
      names += (names.empty() ? "" : ", ") + serialize(option);
    }
    if (!found) return where(path) + " must be one of " + names;
  }

  if (value.is_number()) {
    // Value and limit are both compared as doubles, so 2 and 2.0 behave alike. The limits are
    // inclusive: with minimum 1 and maximum 3, both 1 and 3 pass, while 0 and 4 do not.
    const double v = value.to_number<double>();
    if (auto min = schema.find("minimum"); min != schema.end() && min->value().is_number() &&
                                           v < min->value().to_number<double>()) {
      return where(path) + " must be at least " + serialize(min->value());
    }
    if (auto max = schema.find("maximum"); max != schema.end() && max->value().is_number() &&
                                           v > max->value().to_number<double>()) {
      return where(path) + " must be at most " + serialize(max->value());
    }
  }

  if (value.is_string()) {
    const size_t length = scalarCount(value.get_string());
    if (auto min = schema.find("minLength"); min != schema.end() && min->value().is_number() &&
                                             static_cast<double>(length) < min->value().to_number<double>()) {
      return min->value().to_number<double>() == 1 ? where(path) + " must not be empty"
                                                   : where(path) + " must have at least " + serialize(min->value()) +
              " characters";
    }
    if (auto max = schema.find("maxLength"); max != schema.end() && max->value().is_number() &&
                                             static_cast<double>(length) > max->value().to_number<double>()) {
      return where(path) + " must have at most " + serialize(max->value()) + " characters";
    }
  }

  if (value.is_array()) {
    const JsonArray& items = value.get_array();
    if (auto min = schema.find("minItems"); min != schema.end() && min->value().is_number() &&
                                            static_cast<double>(items.size()) < min->value().to_number<double>()) {
      return where(path) + " must have at least " + serialize(min->value()) + " items";
    }
    if (auto max = schema.find("maxItems"); max != schema.end() && max->value().is_number() &&
                                            static_cast<double>(items.size()) > max->value().to_number<double>()) {
      return where(path) + " must have at most " + serialize(max->value()) + " items";
    }
    if (auto itemSchema = schema.find("items"); itemSchema != schema.end() && itemSchema->value().is_object()) {
      // The length before the step lets resize drop the index again. For {"keys": ["x", 2]} the
      // path goes from "keys[0]" back to "keys" and then to "keys[1]", where the failure is
      // reported.
      const size_t length = path.size();
      for (size_t i = 0; i < items.size(); ++i) {
        path += "[" + std::to_string(i) + "]";
        if (auto problem = check(itemSchema->value().get_object(), items[i], path)) return problem;
        path.resize(length);
      }
    }
  }

  if (value.is_object()) {
    const JsonObject& object = value.get_object();
    const JsonObject* properties = nullptr;
    if (auto p = schema.find("properties"); p != schema.end() && p->value().is_object()) {
      properties = &p->value().get_object();
    }
    // Runs before the members are looked at, so a missing member is reported ahead of an unknown
    // or malformed one. The full name is built apart from path, which stays unchanged.
    if (auto required = schema.find("required"); required != schema.end() && required->value().is_array()) {
      for (const JsonValue& key : required->value().get_array()) {
        if (key.is_string() && !object.contains(key.get_string())) {
          std::string name(key.get_string());
          return "\"" + (path.empty() ? name : path + "." + name) + "\" is required";
        }
      }
    }
    auto additional = schema.find("additionalProperties");
    // Only a literal false closes the object. An absent keyword or a schema object in its place
    // leaves it open.
    const bool closed = additional != schema.end() && additional->value().is_bool() && !additional->value().get_bool();
    const size_t length = path.size();
    for (const auto& member : object) {
      const JsonValue* memberSchema = properties ? properties->if_contains(member.key()) : nullptr;
      // An open object accepts a member that has no usable schema without looking at it. In a
      // closed object the loop goes on, since the unknown-argument message needs the member's
      // path.
      if (!closed && (!memberSchema || !memberSchema->is_object())) continue;
      // The dot goes in only after an earlier step: a top-level member reads "name", a nested one
      // "box.y".
      if (!path.empty()) path += '.';
      path += member.key();
      if (!memberSchema) return "unknown argument \"" + path + "\"";
      if (memberSchema->is_object()) {
        if (auto problem = check(memberSchema->get_object(), member.value(), path)) return problem;
      }
      path.resize(length);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> schemaViolation(const JsonObject& schema, const JsonValue& value) {
  std::string path;
  return check(schema, value, path);
}

}  // namespace deskhand::mcp
