/*
 * Reads an application's accessibility tree and answers with one line per element plus the
 * structured rows. readTree fills in the limits and resolves an optional window filter;
 * readTreeWith makes the call, drops rows a person cannot see unless "all" is set, and notes when
 * the row limit was reached.
 */
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void readTreeWith(const CallPtr& call, JsonObject params);

void readTree(const CallPtr& call) {
  if (needsApp(call)) return;
  const JsonObject& args = call->args();
  JsonObject params = appParams(args);
  // Both limits are written even when the caller gave none, because readTreeWith reads them back
  // from params and needs them there as integers.
  params["maxElements"] = integer(args, "maxElements", 300);
  params["maxDepth"] = integer(args, "maxDepth", 15);
  if (has(args, "window")) {
    return withWindowFilter(call, args.at("window").as_object(), [call, params](JsonObject filter) mutable {
      // params has held no "window" until now; the resolved filter is the only form that is sent.
      params["window"] = std::move(filter);
      readTreeWith(call, std::move(params));
    });
  }
  readTreeWith(call, std::move(params));
}

void readTreeWith(const CallPtr& call, JsonObject params) {
  // The limits are taken out before params is moved into the call, as the callback still needs
  // them.
  const int64_t limit = params["maxElements"].as_int64();
  const int64_t depth = params["maxDepth"].as_int64();
  call->method("axTree", std::move(params), [call, limit, depth](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    JsonObject& r = outcome.result->as_object();
    JsonArray& rows = r.at("elements").as_array();
    // Measured before rows are hidden, since hiding shrinks the array: with a limit of 300, 300
    // rows received and 40 hidden, 260 remain, yet the reading did stop at the limit. A tree of
    // exactly 300 elements counts as cut too.
    const bool cut = static_cast<int64_t>(rows.size()) >= limit;
    // Removes rows in place, so the structured answer lacks them as well as the text.
    const size_t hidden = boolParam(call->args(), "all").value_or(false) ? 0 : keepVisibleRows(rows, true, depth, cut);
    std::string out = treeHeader(r, "element", "elements");
    if (hidden > 0) out += "(" + counted(hidden, "element", "elements") + " a person cannot see left out; \"all\": true lists them)\n";
    for (const JsonValue& row : r.at("elements").as_array()) (out += treeRowLine(row.as_object())) += '\n';
    if (cut) {
      out += "(stopped at maxElements; raise it, narrow with \"window\", or use find_elements)\n";
    }
    call->succeed(out, std::move(*outcome.result));
  });
}

// The defaults 300 and 15 in these descriptions repeat the ones set in readTree; change them
// together.
constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "maxElements": {"type": "integer", "minimum": 1, "maximum": $maxTreeElements, "description": "At most this many rows (default 300)."},
  "maxDepth": {"type": "integer", "minimum": 1, "maximum": $maxTreeDepth, "description": "Levels below each window, menu or pop-up (default 15)."},
  "all": {"type": "boolean", "description": "List every element, also those a person cannot see (no frame on screen, empty containers); default false."},
  )" DESKHAND_WINDOW_FILTER R"(}, "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {)" DESKHAND_TREE_PROPERTIES R"(}, "required": ["pid", "elements"]})";

}  // namespace

// clang-format off
extern const Tool kReadTreeTool{
    "read_tree", "Read an application's UI",
    "The accessibility tree of an application, one line per element: path, role, label, value, frame "
     "(x,y wxh) and actions. Open menus come first, then windows. Paths (\"w0.3.1\") name elements for "
     "click, set_value, select_text and scroll. Values of password-like fields read [protected].",
    kInputSchema, kOutputSchema, true, false, true, readTree};
// clang-format on

}  // namespace deskhand::mcp
