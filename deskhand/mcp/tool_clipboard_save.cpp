/*
 * Asks pasteboardSnapshot to keep the clipboard under a name and reports how many items were
 * saved.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void clipboardSave(const CallPtr& call) {
  const std::string name = text(call->args(), "name", kDefaultPasteboard);
  // name is captured so that the answer can quote it, which shows the caller the default name when
  // none was given. An answer without "items" makes at() throw, which ToolCall::method() turns
  // into a failure.
  call->method("pasteboardSnapshot", JsonObject{{"name", name}}, [call, name](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    call->succeed("Saved " + formatNumber(outcome.result->at("items")) + " clipboard items as " + quote(name) +
                      "; clipboard_restore puts them back.",
                  *outcome.result);
  });
}

constexpr std::string_view kInputSchema = kClipboardSchema;

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"items": {"type": "integer"}}, "required": ["items"]})";

}  // namespace

// clang-format off
extern const Tool kClipboardSaveTool{
    "clipboard_save", "Save the clipboard",
    "Keeps a copy of everything on the clipboard (every type) under a name, before you use the clipboard.",
    kInputSchema, kOutputSchema, false, false, true, clipboardSave, kKeepsPersonsCopy};
// clang-format on

}  // namespace deskhand::mcp
