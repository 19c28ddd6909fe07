#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void capture(const CallPtr& call, int64_t windowId) {
  const JsonObject& args = call->args();
  const bool png = text(args, "format", "jpeg") == "png";
  JsonObject params{{"windowId", windowId}, {"maxWidth", integer(args, "maxWidth", 1280)}, {"guiCapture", png}};
  call->method("captureWindow", std::move(params), [call, windowId](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    JsonObject& r = outcome.result->as_object();
    const std::string mediaType = text(r, "mediaType");
    JsonObject structured{{"windowId", windowId}, {"width", r["width"]}, {"height", r["height"]}, {"mediaType", mediaType}};
    std::string caption = "Window " + std::to_string(windowId) + ": " + formatNumber(r["width"]) + "x" +
        formatNumber(r["height"]) + " " + mediaType;
    JsonObject image;  // member by member: the image data is moved, not copied
    image.emplace("type", "image");
    image.emplace("data", std::move(r["dataBase64"]));
    image.emplace("mimeType", mediaType);
    JsonArray content;
    content.emplace_back(std::move(image));
    content.emplace_back(JsonObject{{"type", "text"}, {"text", std::move(caption)}});
    JsonObject result;
    result.emplace("content", std::move(content));
    result.emplace("structuredContent", std::move(structured));
    call->finish(std::move(result));
  });
}

void screenshot(const CallPtr& call) {
  const JsonObject& args = call->args();
  if (has(args, "windowId")) return capture(call, integer(args, "windowId", 0));
  if (!has(args, "app") && !has(args, "pid")) {
    return call->fail("Say which window: give \"windowId\" (from list_windows), or \"app\" or \"pid\" for its main window.");
  }
  call->method("windowServerWindows", appParams(args), [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject* chosen = nullptr;
    for (const JsonValue& w : outcome.result->at("windows").as_array()) {
      const JsonObject& window = w.as_object();
      const bool main = boolParam(window, "onScreen").value_or(false) && number(window, "layer") == 0;
      if (main) {
        chosen = &window;
        break;
      }
    }
    if (!chosen) return call->fail("The application has no window on screen; list_windows shows what it has.");
    capture(call, static_cast<int64_t>(number(*chosen, "id")));
  });
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {
  "windowId": {"type": "integer", "minimum": 1, "description": "The window's number from list_windows."},
  )" DESKHAND_APP_PROPERTIES R"(,
  "format": {"type": "string", "enum": ["jpeg", "png"], "description": "jpeg (default): scaled to maxWidth; png: lossless at the screen's own pixel density."},
  "maxWidth": {"type": "integer", "minimum": 1, "maximum": 4096, "description": "Largest width in pixels for jpeg (default 1280)."}
  }, "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"windowId": {"type": "integer"}, "width": {"type": "integer"},
      "height": {"type": "integer"}, "mediaType": {"type": "string"}}, "required": ["windowId", "width", "height", "mediaType"]})";

}  // namespace

// clang-format off
extern const Tool kScreenshotTool{
    "screenshot", "Screenshot a window",
    "A picture of one window, even when covered: by \"windowId\" (list_windows), or the main window of \"app\" / "
     "\"pid\".",
    kInputSchema, kOutputSchema, true, false, true, screenshot};
// clang-format on

}  // namespace deskhand::mcp
