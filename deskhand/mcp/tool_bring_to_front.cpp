/*
 * Asks the service to put an application in front and words the outcome for the caller.
 * bringToFront resolves the arguments to a pid through withPid, then bringPidToFront sends the
 * request and builds its text from the fields of the result. When the service gives a result,
 * success and failure answers alike carry it as structured content.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void bringPidToFront(const CallPtr& call, int64_t pid) {
  const JsonObject& args = call->args();
  // The input schema starts windowId at 1, so 0 stands for no window named.
  JsonObject params{{"pid", pid}, {"windowId", integer(args, "windowId", 0)},
                    {"raise", boolParam(args, "raise").value_or(false)}};
  call->method("bringToFront", std::move(params), [call, pid](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject& r = outcome.result->as_object();
    std::string out = boolParam(r, "front").value_or(false) ? "The application is in front."
                                                            : "The application did not come to the front.";
    if (boolParam(r, "wasFront").value_or(false)) out += " It already was.";
    const int64_t previous = static_cast<int64_t>(number(r, "previousPid"));
    // Example: bringing pid 50 forward over pid 40 suggests restore_front {"pid": 40, "targetPid":
    // 50}. A previous pid of 0 or less adds no such sentence.
    if (previous > 0) {
      out += " Before, " + text(r, "previousName") + " (pid " + std::to_string(previous) +
          ") was in front: give it back with restore_front {\"pid\": " + std::to_string(previous) +
          ", \"targetPid\": " + std::to_string(pid) + "}.";
    }
    // An ok outcome means that the method ran, not that the switch happened, so front is tested
    // again here to make the answer an error.
    if (!boolParam(r, "front").value_or(false)) {
      out += " The window manager did not switch; act on the application in the background (click, set_value) or "
             "retry.";
      return call->fail(out, std::move(*outcome.result));
    }
    // r refers into outcome.result, so the result is moved out after the last read through r.
    call->succeed(out, std::move(*outcome.result));
  });
}

void bringToFront(const CallPtr& call) {
  withPid(call, [call](int64_t pid) { bringPidToFront(call, pid); });
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "windowId": {"type": "integer", "minimum": 1, "description": "The window to bring along (from list_windows)."},
  "raise": {"type": "boolean", "description": "Also raise that window above the app's others."}
  }, "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"front": {"type": "boolean"}, "wasFront": {"type": "boolean"},
      "previousPid": {"type": "integer"}, "previousName": {"type": "string"}}, "required": ["front"]})";

}  // namespace

// clang-format off
extern const Tool kBringToFrontTool{
    "bring_to_front", "Bring to front",
    "Makes an application the frontmost one. The answer names the application that was in front: give the front "
     "back to it with restore_front when done.",
    kInputSchema, kOutputSchema, false, false, false, bringToFront};
// clang-format on

}  // namespace deskhand::mcp
