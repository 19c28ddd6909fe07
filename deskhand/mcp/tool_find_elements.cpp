/*
 * Searches one application's UI for elements matching a query and answers with a tree line per hit
 * plus the structured rows. findElements gathers the parameters and, if a window was given, has
 * withWindowFilter turn it into a filter first. Both routes end in findWith, which makes the
 * asynchronous call and builds the text from its result.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

constexpr std::string_view kQueryKeys[] = {"role",  "subrole", "title",   "description", "value",
                                           "text",  "enabled", "focused", "window",      "maxResults", "maxDepth"};

void findWith(const CallPtr& call, JsonObject params);

void findElements(const CallPtr& call) {
  if (needsApp(call)) return;
  JsonObject params = appParams(call->args());
  // A given "window" is copied here as the caller wrote it; the branch below replaces it with the
  // resolved filter before the search starts.
  for (std::string_view key : kQueryKeys) copyIf(call->args(), params, key);
  if (has(call->args(), "window")) {
    // The lambda is mutable because it moves its own copy of params onward. Returning here keeps
    // the unfiltered findWith below from running as well.
    return withWindowFilter(call, call->args().at("window").as_object(), [call, params](JsonObject filter) mutable {
      params["window"] = std::move(filter);
      findWith(call, std::move(params));
    });
  }
  findWith(call, std::move(params));
}

void findWith(const CallPtr& call, JsonObject params) {
  call->method("findElements", std::move(params), [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    JsonObject& r = outcome.result->as_object();
    // Rows are dropped from the result itself, so the header, the lines and the structured answer
    // all describe the same reduced list. With "all": true nothing is dropped and the note about
    // hidden matches disappears.
    const size_t hidden = boolParam(call->args(), "all").value_or(false) ? 0 : keepVisibleRows(r.at("elements").as_array(), false);
    std::string out = treeHeader(r, "matching element", "matching elements");
    if (hidden > 0) out += "(" + counted(hidden, "match", "matches") + " a person cannot see left out; \"all\": true lists them)\n";
    for (const JsonValue& row : r.at("elements").as_array()) (out += treeRowLine(row.as_object())) += '\n';
    if (boolParam(r, "truncated").value_or(false)) out += "(the search stopped early; there may be more)\n";
    // r points into outcome.result, so moving the result has to stay the last step.
    call->succeed(out, std::move(*outcome.result));
  });
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES
                                         R"(, )" DESKHAND_QUERY_PROPERTIES R"(,
  "all": {"type": "boolean", "description": "Also matches a person cannot see (no frame on screen, empty containers); default false."}}, "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {)" DESKHAND_TREE_PROPERTIES R"(,
      "visited": {"type": "integer"}, "truncated": {"type": "boolean"}}, "required": ["pid", "elements"]})";

}  // namespace

// clang-format off
extern const Tool kFindElementsTool{
    "find_elements", "Find elements",
    "The elements of an application's UI that match a query (role, subrole, title / description / value / text "
     "contains, enabled, focused, inside a window), as tree lines with their paths.",
    kInputSchema, kOutputSchema, true, false, true, findElements};
// clang-format on

}  // namespace deskhand::mcp
