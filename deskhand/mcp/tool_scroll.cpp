/*
 * Scrolls by lines at a screen point or over the middle of an element. scroll checks the arguments
 * and works out the pid and the point; for a path that takes two lookups, one inside the other,
 * since scrollAt needs both results. scrollAt then posts the event and leaves the answer to
 * finishInput.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void scrollAt(const CallPtr& call, int64_t pid, double x, double y) {
  const JsonObject& args = call->args();
  JsonObject params{{"pid", pid}, {"x", x}, {"y", y}, {"dx", integer(args, "dx", 0)}, {"dy", integer(args, "dy", 0)}};
  copyIf(args, params, "windowId");
  addGuard(args, params);
  // Written before the call because x and y are not captured by the callback; finishInput receives
  // the finished sentence.
  std::string done = "Scrolled at " + formatNumber(JsonValue(x)) + "," + formatNumber(JsonValue(y)) + ".";
  call->method("postScroll", std::move(params), [call, done](CallOutcome outcome) { finishInput(call, outcome, done); });
}

void scroll(const CallPtr& call) {
  // A missing amount counts as 0, so dy -3 alone is enough, while leaving out both is refused
  // before any lookup.
  if (integer(call->args(), "dx", 0) == 0 && integer(call->args(), "dy", 0) == 0) {
    return call->fail("Give \"dy\" (lines up, or down when negative) and/or \"dx\" (lines); a scroll of 0 lines does "
                      "nothing.");
  }
  if (!pointOrPath(call)) return;
  const JsonObject& args = call->args();
  // A point goes with the pid exactly as given, without resolving an application name. A path
  // takes the route below, where withPid supplies the pid.
  if (!has(args, "path")) return scrollAt(call, integer(args, "pid", 0), number(args, "x"), number(args, "y"));
  withPid(call, [call](int64_t pid) {
    withElementCentre(call, [call, pid](double x, double y) { scrollAt(call, pid, x, y); });
  });
}

// The schema marks nothing as required. That a point or a path is given, and that the scroll is
// not zero, is checked in scroll.
constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "path": {"type": "string", "minLength": 1, "description": "Scroll over the middle of this element."},
  "x": {"type": "number", "description": "Screen point to scroll at (with \"y\" and \"pid\"), instead of a path."},
  "y": {"type": "number"},
  "dy": {"type": "integer", "minimum": -1000, "maximum": 1000, "description": "Lines to scroll vertically."},
  "dx": {"type": "integer", "minimum": -1000, "maximum": 1000, "description": "Lines to scroll horizontally."},
  "windowId": {"type": "integer", "minimum": 1},
  )" DESKHAND_EXPECTED_WINDOW R"(}, "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {)" DESKHAND_RECEIPT_PROPERTIES R"(}})";

}  // namespace

// clang-format off
extern const Tool kScrollTool{
    "scroll", "Scroll",
    "Scrolls by lines over an element (\"path\") or at a screen point (\"x\", \"y\", \"pid\"); dy > 0 scrolls up.",
    kInputSchema, kOutputSchema, false, false, false, scroll};
// clang-format on

}  // namespace deskhand::mcp
