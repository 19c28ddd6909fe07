/*
 * Clicks either through an element's accessibility action or with pointer events at a screen
 * point. A call without a path goes straight to pointerClick. With a path, a plain left click or
 * an explicit action goes to performAXAction, and an element without a press action is then
 * clicked in the middle of its frame. Other buttons and click counts look up the pid and the
 * element's centre first, then use the pointer.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void click(const CallPtr& call) {
  if (!pointOrPath(call)) return;
  const JsonObject& args = call->args();
  if (!has(args, "path")) {
    return pointerClick(call, integer(args, "pid", 0), number(args, "x"), number(args, "y"));
  }
  const std::string path = text(args, "path");
  // Absent arguments count as left and 1, so {"path": "w0.3.1"} is a plain click. With clickCount
  // 2 the pointer is used, unless an action is named, which wins over button and count.
  const bool plainClick = text(args, "button", "left") == "left" && integer(args, "clickCount", 1) == 1;
  if (plainClick || has(args, "action")) {
    // A left click on an element is its press action, which needs no pointer and no focus.
    JsonObject params = appParams(args);
    params["path"] = path;
    params["action"] = text(args, "action", "AXPress");
    addGuard(args, params);
    call->method("performAXAction", std::move(params), [call, path](CallOutcome outcome) {
      if (!outcome.ok()) return call->fail(outcome.error);
      JsonObject& r = outcome.result->as_object();
      // The pointer steps in for the default AXPress alone. If the caller named an action such as
      // AXShowMenu, a left click could do something else, so the unsupported status is reported
      // instead.
      const bool pressable = text(r, "status") != "unsupported" || has(call->args(), "action");
      if (pressable) {
        // Written before the result is moved out, since r refers into it.
        r["clickedBy"] = "action";
        return finishStatus(call, std::move(*outcome.result), path,
                            "Performed " + text(call->args(), "action", "AXPress") + " on " + path + ".");
      }
      // No press action: the answer carries the element's frame; click its middle instead.
      const JsonObject* box = objectParam(r, "box");
      // Without a frame of positive width and height there is no middle to aim at.
      if (!box || number(*box, "w") <= 0 || number(*box, "h") <= 0) {
        return call->fail("The element at " + quote(path) +
                              " has no press action and no frame on screen; it cannot be clicked. Pick another "
                              "element (find_elements).",
                          std::move(*outcome.result));
      }
      // The middle is copied into plain numbers because box points into outcome, which may be gone
      // when the pid arrives. Example: a box at x 100, y 40 with w 80, h 20 gives the point 140,
      // 50.
      const double x = number(*box, "x") + number(*box, "w") / 2;
      const double y = number(*box, "y") + number(*box, "h") / 2;
      withPid(call, [call, x, y, path](int64_t pid) {
        pointerClick(call, pid, x, y, "The element at " + quote(path) + " has no press action: clicked its middle. ");
      });
    });
    return;
  }
  // The press action cannot express a right, middle or multiple click, so these need a real point
  // on screen even though the caller gave a path.
  withPid(call, [call](int64_t pid) {
    withElementCentre(call, [call, pid](double x, double y) { pointerClick(call, pid, x, y); });
  });
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "path": {"type": "string", "minLength": 1, "description": "The element's path from read_tree or find_elements (e.g. \"w0.3.1\")."},
  "x": {"type": "number", "description": "Screen point to click (with \"y\" and \"pid\"), instead of a path."},
  "y": {"type": "number"},
  "button": {"type": "string", "enum": ["left", "right", "middle"], "description": "Default left."},
  "clickCount": {"type": "integer", "minimum": 1, "maximum": 3, "description": "2 for a double click (default 1)."},
  "action": {"type": "string", "minLength": 1, "description": "With a path: the accessibility action to perform instead of AXPress (e.g. \"AXShowMenu\", \"AXIncrement\")."},
  "windowId": {"type": "integer", "minimum": 1, "description": "Address the events to this window of the app, even when it is covered."},
  )" DESKHAND_EXPECTED_WINDOW R"(}, "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"status": {"type": "string"},
  "clickedBy": {"type": "string", "enum": ["action", "pointer"]}, )" DESKHAND_RECEIPT_PROPERTIES R"(}})";

}  // namespace

// clang-format off
extern const Tool kClickTool{
    "click", "Click",
    "Clicks an element by \"path\" (a plain left click performs its press action, no pointer needed; an element "
     "without one is clicked in its middle) or a screen point \"x\", \"y\" in application \"pid\". Events go to "
     "the application even in the background. \"clickedBy\" says which was done.",
    kInputSchema, kOutputSchema, false, false, false, click};
// clang-format on

}  // namespace deskhand::mcp
