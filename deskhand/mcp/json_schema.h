#pragma once

// The part of JSON Schema that the tools' input schemas use, checked against arguments, so
// that the schema a client sees and the checks the server makes are one text.
//
// Supported: "type" (one name or a list), "properties", "required", "additionalProperties":
// false, "enum", "minimum", "maximum", "minLength", "maxLength" (in Unicode scalar values),
// "items", "minItems", "maxItems". Other keywords ("description", "default", "title") are
// documentation.

#include <optional>
#include <string>

#include "deskhand/core/json.h"

namespace deskhand::mcp {

// nullopt when value satisfies schema; otherwise one sentence saying what is wrong and where
// ("\"expectedWindow.pid\" must be an integer, not a string").
std::optional<std::string> schemaViolation(const JsonObject& schema, const JsonValue& value);

}  // namespace deskhand::mcp
