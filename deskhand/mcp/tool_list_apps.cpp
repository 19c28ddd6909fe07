/*
 * Lists the running applications and marks the one in front. Two calls are chained: the list is
 * fetched first, and its callback asks for the frontmost application, so the answer is put
 * together only when both have succeeded. An error from either one ends the call.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void listApps(const CallPtr& call) {
  call->method("listRunningApps", {}, [call](CallOutcome apps) {
    if (!apps.ok()) return call->fail(apps.error);
    call->method("frontmostApp", {}, [call, apps](CallOutcome front) {
      if (!front.ok()) return call->fail(front.error);
      const int64_t frontPid = static_cast<int64_t>(number(front.result->as_object(), "pid"));
      std::string lines;
      for (const JsonValue& app : apps.result->as_array()) {
        const JsonObject& a = app.as_object();
        const int64_t pid = static_cast<int64_t>(number(a, "pid"));
        // With pid 412 in front, its row reads "pid 412", then the name, the id in brackets and
        // "frontmost"; other rows end after the bracket.
        lines += "pid " + std::to_string(pid) + "  " + text(a, "name") + "  (" + text(a, "id") + ")" +
            (pid == frontPid ? "  frontmost" : "") + "\n";
      }
      if (lines.empty()) lines = "No applications are running.\n";
      // The lines above read "id" from the captured list, so the rows are renamed afterwards and
      // on a copy.
      JsonValue rows = *apps.result;
      for (JsonValue& row : rows.as_array()) nameBundleId(row);
      call->succeed(lines, JsonObject{{"apps", std::move(rows)}, {"frontmost", *front.result}});
    });
  });
}

constexpr std::string_view kInputSchema = kNoArguments;

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {
      "apps": {"type": "array", "items": {"type": "object", "properties": {"pid": {"type": "integer"},
               "name": {"type": "string"}, "bundleId": {"type": "string"}}, "required": ["pid"]}},
      "frontmost": {"type": ["object", "null"]}}, "required": ["apps", "frontmost"]})";

}  // namespace

// clang-format off
extern const Tool kListAppsTool{
    "list_apps", "List applications",
    "The running applications with their pid, name and bundle id, and which one is in front.",
    kInputSchema, kOutputSchema, true, false, true, listApps};
// clang-format on

}  // namespace deskhand::mcp
