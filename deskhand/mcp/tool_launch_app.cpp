/*
 * Starts an installed application and reports the window it came up with. The launch call answers
 * once, and its callback sorts the outcome: call error, cancelled wait, no window in time, or a
 * window to describe. The middle two are failures although the application is already running, so
 * their text names it and its pid.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void launchApp(const CallPtr& call) {
  const JsonObject& args = call->args();
  JsonObject params{{"app", text(args, "app")}};
  copyIf(args, params, "timeout");
  call->method("launchApplication", std::move(params), [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    JsonObject& r = outcome.result->as_object();
    const std::string who = text(r, "name") + " (pid " + formatNumber(r.at("pid")) + ")";
    // Tested before the window, so a cancelled wait is not reported as a time-out. r goes along
    // with the failure, which lets the caller still read the pid of what was started.
    if (boolParam(r, "cancelled").value_or(false)) return call->fail("Started " + who + "; stopped waiting for its window (cancelled).", r);
    // "window" must be present but may be null, and null is the time-out case. Past this check it
    // can be read as an object.
    if (!r.at("window").is_object()) {
      return call->fail("Started " + who + ", but no window of it appeared within the time-out. It may still be starting: "
                        "wait_for windowOpen with its pid, or list_windows.",
                        r);
    }
    // Has to run before the text is built, because that reads the row's "windowId".
    nameWindowId(r["window"]);
    const JsonObject& window = r.at("window").as_object();
    std::string out = (boolParam(r, "alreadyOpen").value_or(false) ? "Started " + who + "; no new window appeared, its open one is "
                                                                    : "Started " + who + "; its window is ") +
        "windowId " + formatNumber(window.at("windowId")) + " " + quote(text(window, "title")) + " at " + frameText(window);
    // The window can belong to another process than the one started. If pid 500 was launched and
    // the window's pid is 320, the answer ends with "shown by the copy that was running (pid
    // 320)".
    if (number(window, "pid") != number(r, "pid")) out += ", shown by the copy that was running (pid " + formatNumber(window.at("pid")) + ")";
    // window refers into r, so r is handed over only after the whole text exists.
    call->succeed(out + ".", std::move(r));
  });
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {
  "app": {"type": "string", "minLength": 1, "maxLength": 500, "description": "The installed application: its identifier (a desktop entry id such as \"org.gnome.Calculator\") or its name (\"Calculator\")."},
  "timeout": {"type": "number", "minimum": 0, "maximum": 60, "description": "Seconds to wait for its window (default 10)."}
  }, "required": ["app"], "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {
  "pid": {"type": "integer"}, "id": {"type": "string"}, "name": {"type": "string"},
  "window": {"type": ["object", "null"], "properties": {"windowId": {"type": "integer"}, "pid": {"type": "integer"},
    "title": {"type": "string"}, "x": {"type": "number"}, "y": {"type": "number"}, "w": {"type": "number"}, "h": {"type": "number"}}},
  "alreadyOpen": {"type": "boolean"}, "timedOut": {"type": "boolean"}, "cancelled": {"type": "boolean"},
  "elapsedMs": {"type": "number"}}, "required": ["pid", "window"]})";

}  // namespace

// clang-format off
extern const Tool kLaunchAppTool{
    "launch_app", "Launch an application",
    "Starts an installed application and answers when its window is on screen, with the window's row (windowId, "
    "title, frame).",
    kInputSchema, kOutputSchema, false, false, false, launchApp};
// clang-format on

}  // namespace deskhand::mcp
