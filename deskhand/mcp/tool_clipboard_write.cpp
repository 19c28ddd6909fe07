/*
 * Passes the caller's text, PNG data or both to pasteboardWrite and says in the answer what the
 * clipboard now holds. The wording is worked out from the types the service reports.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

// Puts text and/or a PNG image on the clipboard; the service reads it back before answering.
void clipboardWrite(const CallPtr& call) {
  const JsonObject& args = call->args();
  JsonObject params;
  copyIf(args, params, "text");
  if (has(args, "imageBase64")) params["pngBase64"] = args.at("imageBase64");
  // The schema requires neither property, so a call with no arguments gets this far; it fails
  // before a request is sent and the clipboard stays as it was.
  if (params.empty()) return call->fail("Give \"text\", \"imageBase64\" (a PNG image) or both.");
  // Noted now because params is moved into the request.
  const bool text = params.contains("text");
  call->method("pasteboardWrite", std::move(params), [call, text](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    // Text accounts for one reported type, and any beyond it counts as the image: text alone gives
    // 1 > 1, false; both give 2 > 1, true; an image alone gives 1 > 0, true.
    const bool image = outcome.result->at("types").as_array().size() > (text ? 1u : 0u);
    std::string what = text && image ? "the text and the image" : text ? "the text" : "the image";
    call->succeed("The clipboard now holds " + what + " (read back). Paste it with press_keys \"primary+v\".",
                  *outcome.result);
  });
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {
  "text": {"type": "string", "maxLength": 16777216, "description": "Text to put on the clipboard."},
  "imageBase64": {"type": "string", "minLength": 1, "description": "A PNG image, in base64, to put on the clipboard."}
  }, "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"items": {"type": "integer"},
  "types": {"type": "array", "items": {"type": "string"}}}, "required": ["items", "types"]})";

}  // namespace

// clang-format off
extern const Tool kClipboardWriteTool{
    "clipboard_write", "Write the clipboard",
    "Replaces what the clipboard holds with text and/or a PNG image, then reads it back. Pasting is faster than "
    "typing long text; save the person's clipboard first (clipboard_save) and put it back after.",
    kInputSchema, kOutputSchema, false, true, true, clipboardWrite};
// clang-format on

}  // namespace deskhand::mcp
