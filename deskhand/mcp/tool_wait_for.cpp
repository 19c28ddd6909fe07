#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void waitFor(const CallPtr& call) {
  if (needsApp(call)) return;
  const std::string until = text(call->args(), "until");
  const bool elementCondition = until == "found" || until == "gone";
  const bool windowCondition = until == "windowOpen" || until == "windowClosed";
  if (has(call->args(), "query") && !elementCondition) {
    return call->fail("\"query\" belongs to found and gone; " + quote(until) +
                      (windowCondition ? " takes \"window\" ({\"title\"} and/or {\"windowId\"})." : " takes neither."));
  }
  if (has(call->args(), "window") && !windowCondition) {
    return call->fail("\"window\" belongs to windowOpen and windowClosed; " + quote(until) +
                      (elementCondition ? " takes \"query\" (as find_elements)." : " takes neither."));
  }
  JsonObject params = appParams(call->args());
  for (std::string_view key : {"until", "query", "window", "timeout"}) copyIf(call->args(), params, key);
  call->method("waitFor", std::move(params), [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject& r = outcome.result->as_object();
    const std::string elapsed = formatNumber(r.at("elapsedMs")) + " ms";
    std::string out;
    if (boolParam(r, "matched").value_or(false)) {
      out = "Condition " + quote(text(r, "until")) + " met after " + elapsed + ".\n";
      if (auto* elements = r.if_contains("elements")) {
        for (const JsonValue& row : elements->as_array()) (out += treeRowLine(row.as_object())) += '\n';
      }
      if (JsonValue* window = outcome.result->as_object().if_contains("window"); window && window->is_object()) {
        nameWindowId(*window);
        out += "window " + formatNumber(window->at("windowId"));
        if (window->as_object().contains("title")) {
          out += "  " + quote(text(window->as_object(), "title")) + "  at " + frameText(window->as_object());
        }
        out += "\n";
      }
      if (auto* focused = r.if_contains("focused")) {
        out += focused->is_object() ? "focus: " + treeRowLine(focused->as_object()) + "\n" : "focus: none\n";
      }
    } else if (boolParam(r, "cancelled").value_or(false)) {
      out = "Cancelled after " + elapsed + ".\n";
    } else {
      out = "Timed out after " + elapsed + " (" + formatNumber(r.at("checks")) + " checks); the condition " +
          quote(text(r, "until")) + " did not hold.\n";
    }
    call->succeed(out, std::move(*outcome.result));
  });
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "until": {"type": "string", "enum": ["found", "gone", "windowOpen", "windowClosed", "focusChanged"],
            "description": "found / gone: an element matching \"query\" is there / is no longer there. windowOpen / windowClosed: a window matching \"window\" is on screen / is not (without \"window\": a new window appears / one of the present windows goes away). focusChanged: the focused element changes."},
  "query": {"type": "object", "description": "For found and gone: what the element is, as in find_elements.",
            "properties": {)" DESKHAND_QUERY_PROPERTIES R"(}, "additionalProperties": false},
  "window": {"type": "object", "description": "For windowOpen and windowClosed: the window's title contains \"title\" (case-insensitive) and/or its number is \"windowId\".",
             "properties": {"title": {"type": "string"}, "windowId": {"type": "integer", "minimum": 1}}, "additionalProperties": false},
  "timeout": {"type": "number", "minimum": 0, "maximum": $maxWaitSeconds, "description": "Seconds to wait at most (default 5)."}
  }, "required": ["until"], "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {
      "until": {"type": "string"}, "pid": {"type": "integer"}, "matched": {"type": "boolean"},
      "timedOut": {"type": "boolean"}, "cancelled": {"type": "boolean"}, "elapsedMs": {"type": "number"},
      "checks": {"type": "integer"}, "elements": {"type": "array"}, "window": {"type": ["object", "null"]},
      "focused": {"type": ["object", "null"]}}, "required": ["until", "matched"]})";

}  // namespace

// clang-format off
extern const Tool kWaitForTool{
    "wait_for", "Wait for a condition",
    "Waits until an element matching a query appears or goes away, a window opens or closes, or the focus moves, "
     "at most \"timeout\" seconds (default 5, at most 60). Answers with what matched and how long it took. "
     "Cancelling the request ends the wait.",
    kInputSchema, kOutputSchema, true, false, true, waitFor};
// clang-format on

}  // namespace deskhand::mcp
