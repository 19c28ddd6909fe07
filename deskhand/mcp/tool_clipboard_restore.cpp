/*
 * Sends the name of a saved clipboard to pasteboardRestore and reports how many items came back.
 * Without a name it uses kDefaultPasteboard, as clipboard_save does, so a save and a restore
 * without arguments belong together.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void clipboardRestore(const CallPtr& call) {
  const std::string name = text(call->args(), "name", kDefaultPasteboard);
  call->method("pasteboardRestore", JsonObject{{"name", name}}, [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    // "items" is a count here, not the list that pasteboardRead returns.
    call->succeed("Restored " + formatNumber(outcome.result->at("items")) + " clipboard items.", *outcome.result);
  });
}

constexpr std::string_view kInputSchema = kClipboardSchema;

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"items": {"type": "integer"}}, "required": ["items"]})";

}  // namespace

// clang-format off
extern const Tool kClipboardRestoreTool{
    "clipboard_restore", "Restore the clipboard",
    "Puts a saved clipboard back (and lets the saved copy go).",
    kInputSchema, kOutputSchema, false, true, false, clipboardRestore, kKeepsPersonsCopy};
// clang-format on

}  // namespace deskhand::mcp
