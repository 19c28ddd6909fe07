/*
 * Holds a JSON Schema for the structured result of each listed tool and hands it out by tool name.
 * The schemas are written as JSON text in a constant table, with shapes used by several tools or
 * kept apart for legibility spliced in by macros through literal concatenation. The first lookup
 * parses the whole table into a map, and later lookups read that map. The compiler sees the
 * schemas as plain strings, so a slip in the JSON shows up when the first lookup runs, not at
 * build time.
 */
#include "deskhand/mcp/output_schemas.h"

#include <map>

#include <boost/json/parse.hpp>

namespace deskhand::mcp {

namespace {

// What each tool puts in structuredContent when it succeeds: the members an agent relies on.
// Answers may carry more members than listed; a failure (isError) carries the service's answer
// as it came.
#define DESKHAND_RECEIPT_PROPERTIES                                                                              \
  R"("frontmostUnchanged": {"type": "boolean"}, "cursorUnchanged": {"type": "boolean"},)"                        \
  R"( "targetAlive": {"type": "boolean"}, "windowAddressed": {"type": "boolean"})"

// A run of members without enclosing braces or a trailing comma, to be placed inside a
// "properties" object. The user closes that object: read_tree does so at once, while find_elements
// first adds a comma and its own two members. An element must have a path and a role; which of the
// outer members are required is left to each tool's schema.
#define DESKHAND_TREE_PROPERTIES                                                                                 \
  R"("name": {"type": "string"}, "pid": {"type": "integer"}, "trusted": {"type": "boolean"},)"                   \
  R"( "scopeMatched": {"type": "boolean"},)"                                                                      \
  R"( "elements": {"type": "array", "items": {"type": "object", "properties": {"path": {"type": "string"},)"      \
  R"( "role": {"type": "string"}}, "required": ["path", "role"]}})"

// Unlike the property lists above, a complete schema with its own braces, so it can stand directly
// as the value of "items". Only windowId is required; a row without a title or a position still
// conforms.
#define DESKHAND_WINDOW_ROW                                                                                      \
  R"({"type": "object", "properties": {"windowId": {"type": "integer"}, "pid": {"type": "integer"},)"            \
  R"( "title": {"type": "string"}, "x": {"type": "number"}, "y": {"type": "number"}, "w": {"type": "number"},)"  \
  R"( "h": {"type": "number"}, "layer": {"type": "number"}, "onScreen": {"type": "boolean"}}, "required": ["windowId"]})"

// Pairs of tool name and schema text. "required" lists just what a successful answer must hold:
// wait_for needs until and matched, as its other members need not be present, and click requires
// nothing. Required does not mean non-null: list_apps must carry frontmost, but its value may be
// null. Keep names unique, because a second entry with the same name would be ignored when the map
// is filled.
constexpr std::pair<std::string_view, std::string_view> kOutputSchemas[] = {
    {"list_apps", R"({"type": "object", "properties": {
      "apps": {"type": "array", "items": {"type": "object", "properties": {"pid": {"type": "integer"},
               "name": {"type": "string"}, "bundleId": {"type": "string"}}, "required": ["pid"]}},
      "frontmost": {"type": ["object", "null"]}}, "required": ["apps", "frontmost"]})"},
    {"list_windows", R"({"type": "object", "properties": {"windows": {"type": "array", "items": )" DESKHAND_WINDOW_ROW
                     R"(}}, "required": ["windows"]})"},
    {"read_tree", R"({"type": "object", "properties": {)" DESKHAND_TREE_PROPERTIES R"(}, "required": ["pid", "elements"]})"},
    {"find_elements", R"({"type": "object", "properties": {)" DESKHAND_TREE_PROPERTIES R"(,
      "visited": {"type": "integer"}, "truncated": {"type": "boolean"}}, "required": ["pid", "elements"]})"},
    {"wait_for", R"({"type": "object", "properties": {
      "until": {"type": "string"}, "pid": {"type": "integer"}, "matched": {"type": "boolean"},
      "timedOut": {"type": "boolean"}, "cancelled": {"type": "boolean"}, "elapsedMs": {"type": "number"},
      "checks": {"type": "integer"}, "elements": {"type": "array"}, "window": {"type": ["object", "null"]},
      "focused": {"type": ["object", "null"]}}, "required": ["until", "matched"]})"},
    {"screenshot", R"({"type": "object", "properties": {"windowId": {"type": "integer"}, "width": {"type": "integer"},
      "height": {"type": "integer"}, "mediaType": {"type": "string"}}, "required": ["windowId", "width", "height", "mediaType"]})"},
    {"click", R"({"type": "object", "properties": {"status": {"type": "string"}, )" DESKHAND_RECEIPT_PROPERTIES R"(}})"},
    {"type_text", R"({"type": "object", "properties": {"keys": {"type": "integer"}, "lastReceipt": {"type": "object"}},
      "required": ["keys"]})"},
    {"press_keys", R"({"type": "object", "properties": {"keys": {"type": "integer"}, "lastReceipt": {"type": "object"}},
      "required": ["keys"]})"},
    {"scroll", R"({"type": "object", "properties": {)" DESKHAND_RECEIPT_PROPERTIES R"(}})"},
    {"set_value", R"({"type": "object", "properties": {"status": {"type": "string"}}, "required": ["status"]})"},
    {"select_text", R"({"type": "object", "properties": {"status": {"type": "string"}}, "required": ["status"]})"},
    {"bring_to_front", R"({"type": "object", "properties": {"front": {"type": "boolean"}, "wasFront": {"type": "boolean"},
      "previousPid": {"type": "integer"}, "previousName": {"type": "string"}}, "required": ["front"]})"},
    {"restore_front", R"({"type": "object", "properties": {"restored": {"type": "boolean"}, "reason": {"type": "string"}},
      "required": ["restored"]})"},
    {"clipboard_save", R"({"type": "object", "properties": {"items": {"type": "integer"}}, "required": ["items"]})"},
    {"clipboard_restore", R"({"type": "object", "properties": {"items": {"type": "integer"}}, "required": ["items"]})"},
    {"watch_app", R"({"type": "object", "properties": {"pid": {"type": "integer"}, "watching": {"type": "boolean"}},
      "required": ["pid", "watching"]})"},
};

}  // namespace

// Gives null for a name that is not in the table, so callers must check. The match is exact:
// "click" finds its schema, "Click" does not. The pointer refers into a static map that is not
// changed after it is built, so it stays valid until the program exits, and the caller must not
// delete it.
const JsonObject* toolOutputSchema(std::string_view tool) {
  // Built once, on the first call; the language makes other threads wait until it is ready. If a
  // text fails to parse or is not an object, the exception leaves this function and the next call
  // tries again. The string_view keys can't dangle, as they point at string literals.
  static const std::map<std::string_view, JsonObject> parsed = [] {
    std::map<std::string_view, JsonObject> schemas;
    for (const auto& [name, text] : kOutputSchemas) schemas.emplace(name, boost::json::parse(text).as_object());
    return schemas;
  }();
  auto it = parsed.find(tool);
  return it == parsed.end() ? nullptr : &it->second;
}

}  // namespace deskhand::mcp
