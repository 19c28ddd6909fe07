/*
 * Reads the clipboard through pasteboardRead and answers in two forms at once. One pass over the
 * items collects image blocks for the content and a row per item for the structured result; the
 * caption is chosen after that pass and put ahead of the images. The answer goes to finish()
 * directly because succeed() can carry a single text block and no image.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

// The first item's text as the answer's text, its image as an image block; the structured
// result lists every item's types.
void clipboardRead(const CallPtr& call) {
  call->method("pasteboardRead", JsonObject{}, [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    JsonArray& items = outcome.result->at("items").as_array();
    JsonArray content;
    JsonArray listed;
    std::string said;
    for (JsonValue& value : items) {
      JsonObject& item = value.as_object();
      JsonObject row{{"types", item["types"]}};
      if (const JsonValue* text = item.if_contains("text")) {
        row["text"] = *text;
        // The first text that is not empty becomes the answer's text; later ones appear in their
        // rows.
        if (said.empty()) said = std::string(text->as_string());
      }
      if (JsonValue* png = item.if_contains("pngBase64")) {
        // The row just notes that there is an image. The base64 data is moved into the image
        // block, so it is sent once.
        row["hasImage"] = true;
        JsonObject image;
        image.emplace("type", "image");
        image.emplace("data", std::move(*png));
        image.emplace("mimeType", "image/png");
        content.emplace_back(std::move(image));
      }
      listed.emplace_back(std::move(row));
    }
    std::string caption;
    // content holds nothing but images at this point, so content.empty() means that no item had
    // one. Two items with a picture and no text give "The clipboard holds 2 items without text;
    // the image follows."
    if (listed.empty()) {
      caption = "The clipboard is empty.";
    } else if (!said.empty()) {
      caption = said;
    } else {
      caption = "The clipboard holds " + counted(listed.size(), "item", "items") + " without text" +
          (content.empty() ? " or image (see the types)." : "; the image follows.");
    }
    content.emplace(content.begin(), JsonObject{{"type", "text"}, {"text", std::move(caption)}});
    JsonObject result;
    result.emplace("content", std::move(content));
    result.emplace("structuredContent", JsonObject{{"items", std::move(listed)}});
    call->finish(std::move(result));
  });
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {}, "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"items": {"type": "array", "items": {
  "type": "object", "properties": {"types": {"type": "array", "items": {"type": "string"}}, "text": {"type": "string"},
  "hasImage": {"type": "boolean"}}, "required": ["types"]}}}, "required": ["items"]})";

}  // namespace

// clang-format off
extern const Tool kClipboardReadTool{
    "clipboard_read", "Read the clipboard",
    "What the clipboard holds now: its text as the answer, an image as a PNG picture, and every item's types. Use it "
    "to check that a copy arrived.",
    kInputSchema, kOutputSchema, true, false, true, clipboardRead};
// clang-format on

}  // namespace deskhand::mcp
