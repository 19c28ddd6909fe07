/*
 * Asks for the previous application to be put back in front and turns the outcome into a sentence.
 * A refusal because the user moved on counts as success, since the front is then where the user
 * wants it; any other refusal is a failure that still carries the structured result.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void restoreFront(const CallPtr& call) {
  const JsonObject& args = call->args();
  JsonObject params{{"pid", integer(args, "pid", 0)}};
  copyIf(args, params, "targetPid");
  call->method("restoreFront", std::move(params), [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject& r = outcome.result->as_object();
    // The full stop comes with the reason if there is one. Not restored with reason "user moved
    // on" gives "The front was not given back: user moved on."; restored without a reason keeps
    // the sentence as it is.
    std::string out = boolParam(r, "restored").value_or(false) ? "The front was given back." : "The front was not given back";
    if (r.contains("reason")) out += ": " + text(r, "reason") + ".";
    else if (!boolParam(r, "restored").value_or(false)) out += ".";
    // The person moving on is the one refusal that is right to leave alone.
    const bool restoredOrLeft = boolParam(r, "restored").value_or(false) || text(r, "reason") == "user moved on";
    // The decision rests on the exact reason text compared above, so a change of that wording
    // would turn this case into a failure.
    if (!restoredOrLeft) return call->fail(out, std::move(*outcome.result));
    call->succeed(out, std::move(*outcome.result));
  });
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {
  "pid": {"type": "integer", "minimum": 1, "description": "The application that was in front before (previousPid of bring_to_front)."},
  "targetPid": {"type": "integer", "minimum": 1, "description": "The application you brought to the front: if the user has since moved on to another app, the front is left alone."}
  }, "required": ["pid"], "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"restored": {"type": "boolean"}, "reason": {"type": "string"}},
      "required": ["restored"]})";

}  // namespace

// clang-format off
extern const Tool kRestoreFrontTool{
    "restore_front", "Give the front back",
    "Brings the previous application back to the front, unless the user has moved on since.",
    kInputSchema, kOutputSchema, false, false, false, restoreFront};
// clang-format on

}  // namespace deskhand::mcp
