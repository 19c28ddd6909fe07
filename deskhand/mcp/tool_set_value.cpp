#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void setValue(const CallPtr& call) {
  if (needsApp(call)) return;
  const JsonObject& args = call->args();
  JsonObject params = appParams(args);
  params["path"] = text(args, "path");
  params["value"] = text(args, "value");
  addGuard(args, params);
  elementMethod(call, "setAXValue", std::move(params));
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "path": {"type": "string", "minLength": 1, "description": "The element's path from read_tree or find_elements."},
  "value": {"type": "string", "description": "The new value (replaces the whole value)."},
  )" DESKHAND_EXPECTED_WINDOW R"(}, "required": ["path", "value"], "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"status": {"type": "string"}}, "required": ["status"]})";

}  // namespace

// clang-format off
extern const Tool kSetValueTool{
    "set_value", "Set a value",
    "Replaces the value of an editable element (text field, checkbox, slider) named by path.",
    kInputSchema, kOutputSchema, false, false, true, setValue};
// clang-format on

}  // namespace deskhand::mcp
