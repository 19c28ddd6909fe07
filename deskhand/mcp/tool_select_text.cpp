#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void selectText(const CallPtr& call) {
  if (needsApp(call)) return;
  const JsonObject& args = call->args();
  JsonObject params = appParams(args);
  for (std::string_view key : {"path", "text", "prefix", "suffix", "selectionType"}) copyIf(args, params, key);
  addGuard(args, params);
  elementMethod(call, "selectAXText", std::move(params));
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "path": {"type": "string", "minLength": 1, "description": "The text element's path."},
  "text": {"type": "string", "minLength": 1, "description": "The text to select (case-sensitive, must occur once)."},
  "prefix": {"type": "string", "description": "Text right before it, to pick one of several occurrences."},
  "suffix": {"type": "string", "description": "Text right after it."},
  "selectionType": {"type": "string", "enum": ["text", "cursor_before", "cursor_after"], "description": "Select the text (default) or put the insertion point before or after it."},
  )" DESKHAND_EXPECTED_WINDOW R"(}, "required": ["path", "text"], "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"status": {"type": "string"}}, "required": ["status"]})";

}  // namespace

// clang-format off
extern const Tool kSelectTextTool{
    "select_text", "Select text",
    "Selects a piece of text in a text element by naming it, or puts the insertion point before or after it.",
    kInputSchema, kOutputSchema, false, false, true, selectText};
// clang-format on

}  // namespace deskhand::mcp
