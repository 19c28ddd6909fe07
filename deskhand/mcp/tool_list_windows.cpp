/*
 * Lists windows, either of one application or of the whole desktop, as text lines and as
 * structured rows. The two cases use different methods whose results differ in shape, and
 * listWindows brings both to one object with a "windows" array. windowLine formats the rows as
 * they arrived; the id is renamed only after that.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

// Expects a row that still has its "id", so it must be called before nameWindowId has touched the
// row. An empty owner leaves out the brackets instead of printing "()".
std::string windowLine(const JsonObject& w) {
  std::string line = "window " + formatNumber(w.at("id")) + "  pid " + formatNumber(w.at("pid")) + "  " +
      quote(text(w, "title"));
  if (!text(w, "owner").empty()) line += " (" + text(w, "owner") + ")";
  line += "  at " + frameText(w) + "  layer " + formatNumber(w.at("layer")) +
      (boolParam(w, "onScreen").value_or(false) ? "  on screen" : "  off screen");
  return line;
}

void listWindows(const CallPtr& call) {
  const bool oneApp = has(call->args(), "app") || has(call->args(), "pid");
  const std::string method = oneApp ? "windowServerWindows" : "windowCatalog";
  call->method(method, appParams(call->args()), [call, oneApp](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    // For one application the result is an object holding "windows"; for the whole catalog it is
    // the bare array.
    const JsonArray& windows = oneApp ? outcome.result->at("windows").as_array() : outcome.result->as_array();
    std::string lines;
    for (const JsonValue& w : windows) lines += windowLine(w.as_object()) + "\n";
    if (lines.empty()) lines = "No windows.\n";
    // The bare array gets wrapped here, so the loop below and the output schema can rely on
    // "windows" in both cases. This is a copy, which leaves the rows behind the text unchanged.
    JsonValue structured = oneApp ? *outcome.result : JsonValue(JsonObject{{"windows", *outcome.result}});
    for (JsonValue& row : structured.as_object()["windows"].as_array()) nameWindowId(row);
    call->succeed(lines, std::move(structured));
  });
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES
                                                R"(}, "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"windows": {"type": "array", "items": )" DESKHAND_WINDOW_ROW
                     R"(}}, "required": ["windows"]})";

}  // namespace

// clang-format off
extern const Tool kListWindowsTool{
    "list_windows", "List windows",
    "Windows as the window server sees them: number (windowId), owner pid, title, frame, layer, on screen. With "
     "\"app\" or \"pid\": that application's windows (helper processes included); without: every window. Pass a "
     "row back as \"expectedWindow\" ({\"windowId\": id, \"pid\", \"x\", \"y\", \"w\", \"h\"}) to act only if the "
     "window is still where you saw it.",
    kInputSchema, kOutputSchema, true, false, true, listWindows};
// clang-format on

}  // namespace deskhand::mcp
