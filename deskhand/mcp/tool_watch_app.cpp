/*
 * Asks the service to watch one application, then tells the call's owner which pid is watched and
 * answers the client with where the events will arrive.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void watchApp(const CallPtr& call) {
  if (needsApp(call)) return;
  call->method("watchApp", appParams(call->args()), [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject& r = outcome.result->as_object();
    const int64_t pid = static_cast<int64_t>(number(r, "pid"));
    // The method can succeed and still report that nothing is watched. That, or a missing flag,
    // becomes a tool error that carries the service's answer along.
    if (!boolParam(r, "watching").value_or(false)) {
      return call->fail("The application cannot be watched (error " + formatNumber(r.at("code")) +
                            "); its windows can still be read with list_windows.",
                        *outcome.result);
    }
    // Comes only after the service has confirmed, so a refused watch announces nothing. It has no
    // effect when the call was made without a Watching callback.
    call->watching(pid);
    call->succeed("Watching pid " + std::to_string(pid) +
                      ": its window events arrive as log messages (logger \"windows\") and as updates of the resource "
                      "deskhand://apps/" + std::to_string(pid) + "/windows.",
                  *outcome.result);
  });
}

constexpr std::string_view kInputSchema = kAppOnly;

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"pid": {"type": "integer"}, "watching": {"type": "boolean"}},
      "required": ["pid", "watching"]})";

}  // namespace

// clang-format off
extern const Tool kWatchAppTool{
    "watch_app", "Watch an application",
    "From now on, every change to the application's windows (opened, moved, resized, retitled, minimised, closed, "
     "focus) is sent as a log message and as an update of the resource deskhand://apps/PID/windows.",
    kInputSchema, kOutputSchema, true, false, true, watchApp};
// clang-format on

}  // namespace deskhand::mcp
