/*
 * Checks that the coordinates fit the action, passes the request to the service's manageWindow
 * method and words the answer from the window state that comes back. The schema cannot tie
 * coordinates to an action, so windowManage does that before anything is sent. A stale answer
 * becomes a tool error.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void windowManage(const CallPtr& call) {
  const JsonObject& args = call->args();
  const std::string action = text(args, "action");
  const bool move = action == "move", resize = action == "resize";
  // Once any of the three is present, all must be: "move" with only "x" is refused, and so is
  // "resize" with a "y", while "close" with neither passes.
  if ((move || has(args, "x") || has(args, "y")) && !(move && has(args, "x") && has(args, "y"))) {
    return call->fail("\"x\" and \"y\" go together, with action \"move\" (the new top left corner, screen points).");
  }
  if ((resize || has(args, "w") || has(args, "h")) && !(resize && has(args, "w") && has(args, "h"))) {
    return call->fail("\"w\" and \"h\" go together, with action \"resize\" (the new size, points).");
  }
  // at throws when the key is missing, so this relies on the schema requiring "windowId".
  JsonObject params{{"windowId", args.at("windowId")}, {"action", action}};
  for (std::string_view key : {"x", "y", "w", "h"}) copyIf(args, params, key);
  addGuard(args, params);
  // action is captured by copy because the completion may run after windowManage has returned.
  call->method("manageWindow", std::move(params), [call, action](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    JsonObject& r = outcome.result->as_object();
    // The method itself succeeded here, so this needs its own test. The answer goes along as
    // structured content for the agent to read.
    if (isStale(r)) return call->fail(statusSentence(r, ""), r);
    std::string out = "Window " + formatNumber(r.at("windowId"));
    // An object is the window as it stands after the action; otherwise the text says it is closed.
    // nameWindowId works on the window inside r, so its changes also reach the structured result.
    if (r.at("window").is_object()) {
      nameWindowId(r["window"]);
      const JsonObject& window = r.at("window").as_object();
      // A minimised window is reported without a frame; the other actions give the frame read
      // back, not the one asked for.
      out += action == "minimize" ? " is minimised" : " is now at " + frameText(window);
      out += " (read back from the window list).";
    } else {
      out += " is closed.";
    }
    call->succeed(out, std::move(r));
  });
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {
  "windowId": {"type": "integer", "minimum": 1, "description": "The window's number from list_windows."},
  "action": {"type": "string", "enum": ["move", "resize", "minimize", "maximize", "restore", "close"]},
  "x": {"type": "number", "description": "For move: the new left edge (screen points)."},
  "y": {"type": "number", "description": "For move: the new top edge (screen points)."},
  "w": {"type": "number", "minimum": 1, "description": "For resize: the new width (points)."},
  "h": {"type": "number", "minimum": 1, "description": "For resize: the new height (points)."},
  )" DESKHAND_EXPECTED_WINDOW R"(}, "required": ["windowId", "action"], "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {
  "windowId": {"type": "integer"}, "action": {"type": "string"},
  "window": {"type": ["object", "null"], "properties": {"windowId": {"type": "integer"}, "pid": {"type": "number"},
    "title": {"type": "string"}, "x": {"type": "number"}, "y": {"type": "number"}, "w": {"type": "number"},
    "h": {"type": "number"}, "onScreen": {"type": "boolean"}}},
  "status": {"type": "string"}}})";

}  // namespace

// clang-format off
extern const Tool kWindowManageTool{
    "window_manage", "Move, size, minimise, maximise, restore or close a window",
    "Asks the window manager to move, resize, minimise, maximise, restore or close a window, and answers once the "
    "window list shows it done (a window whose application asks before closing stays open: the answer says so).",
    kInputSchema, kOutputSchema, false, true, false, windowManage};
// clang-format on

}  // namespace deskhand::mcp
