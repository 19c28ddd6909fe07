#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void typeText(const CallPtr& call) {
  const std::string typed = text(call->args(), "text");
  Typing typing = strokesForText(typed);
  if (!typing.untypable.empty()) {
    return call->fail("These characters have no key on the US keyboard layout: " + quote(typing.untypable) +
                      ". Set the whole value with set_value instead.");
  }
  auto strokes = std::make_shared<const std::vector<KeyStroke>>(std::move(typing.strokes));
  std::string done = "Typed " + counted(strokes->size(), "key", "keys") + ".";
  withPid(call, [call, strokes, done](int64_t pid) { postStrokes(call, pid, strokes, 0, done); });
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "text": {"type": "string", "minLength": 1, "maxLength": 2000, "description": "What to type: characters of the US keyboard layout; line feeds press Return."},
  )" DESKHAND_EXPECTED_WINDOW R"(}, "required": ["text"], "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"keys": {"type": "integer"}, "lastReceipt": {"type": "object"}},
      "required": ["keys"]})";

}  // namespace

// clang-format off
extern const Tool kTypeTextTool{
    "type_text", "Type text",
    "Types text as key presses into the application (\"app\" or \"pid\"; into its focused element). For characters outside the "
     "US layout, use set_value.",
    kInputSchema, kOutputSchema, false, false, false, typeText};
// clang-format on

}  // namespace deskhand::mcp
