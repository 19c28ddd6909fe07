#pragma once

// What the tools share: reading their arguments, saying results in words, the steps several
// tools take, and the pieces of their JSON Schemas. Each tool lives in a file of its own
// (tool_<name>.cpp) with its schemas beside it; tools.cpp lists them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "deskhand/core/json.h"
#include "deskhand/core/params.h"
#include "deskhand/mcp/key_codes.h"
#include "deskhand/mcp/tools.h"

namespace deskhand::mcp {

using CallPtr = std::shared_ptr<ToolCall>;

// ---- Arguments, and results in words ----

bool has(const JsonObject& args, std::string_view key);
std::string text(const JsonObject& args, std::string_view key, std::string fallback = "");
int64_t integer(const JsonObject& args, std::string_view key, int64_t fallback);
void copyIf(const JsonObject& from, JsonObject& to, std::string_view key);
// The application-identity keys of the service's methods.
JsonObject appParams(const JsonObject& args);
bool needsApp(const CallPtr& call);
// The pid of the application the arguments name ("pid", else "app" resolved by the service).
void withPid(const CallPtr& call, std::function<void(int64_t)> then);
// Appends a number as a person writes it: integers without a fraction.
void appendNumber(std::string& out, const JsonValue& value);
std::string formatNumber(const JsonValue& value);
// The string a member holds, or "" (no copy).
std::string_view member(const JsonObject& object, std::string_view key);
void appendFrame(std::string& out, const JsonObject& row);
std::string frameText(const JsonObject& row);
std::string quote(std::string_view s);
// The status of an accessibility action, value or selection, as a sentence.
std::string statusSentence(const JsonObject& result, const std::string& path);
bool isStale(const JsonObject& result);
// A status answer (of an action, a value, a selection) as the tool's result: "ok" succeeds
// with done; anything else is a tool error saying why and what to do next.
void finishStatus(const CallPtr& call, JsonValue result, const std::string& path, const std::string& done);
// A receipt that says the input went nowhere: the target process is gone.
bool targetGone(const JsonObject& receipt);
extern const char* const kTargetGone;
// An input receipt as a sentence.
std::string receiptSentence(const JsonObject& receipt);
// The params of a guarded input method: the expected window, when the caller passed it. A
// list_windows row may be passed back as it came: the members the guard compares are taken.
void addGuard(const JsonObject& args, JsonObject& params);
// A window as every tool names it: the window server's number is "windowId".
void nameWindowId(JsonValue& row);
// An application as every tool names it: its bundle id is "bundleId".
void nameBundleId(JsonValue& row);
// "1 element", "2 elements".
std::string counted(size_t n, const std::string& one, const std::string& many);
std::string treeHeader(const JsonObject& r, const char* one, const char* many);

// The window filter of the service's tree methods for a tool's "window" ({"windowId"} and/or
// {"title"}: a part of its title, case-insensitive): the application's window list names the
// window (a whole title first, else the front-most that contains it) and the service matches
// its frame. Fails the call, saying what there is, when no window fits.
void withWindowFilter(const CallPtr& call, const JsonObject& window, std::function<void(JsonObject filter)> then);

// What a person can see of a list of tree rows (in tree order): rows with a frame on screen
// (wider and taller than one point) and their ancestors, without containers that hold nothing
// (a menu, group, list... with no row below it, no label and no value); object-replacement
// characters (U+FFFC, where a toolkit embeds a child) are taken out of labels and values.
// Containers are left out only with dropEmptyContainers, and only above maxDepth (a row at
// the depth limit, or the last row of a list cut at its limit, may have rows that were not
// listed). Returns how many rows were left out.
size_t keepVisibleRows(JsonArray& rows, bool dropEmptyContainers, int64_t maxDepth = INT64_MAX, bool cut = false);
std::string mouseKind(const JsonObject& args);
void finishInput(const CallPtr& call, CallOutcome& outcome, const std::string& done);
// A click of the pointer at a screen point; why, when given, starts the answer's text.
void pointerClick(const CallPtr& call, int64_t pid, double x, double y, const std::string& why = "");
// The frame of the element at a path: asking for an action that no element has ("") changes
// nothing and answers with the element's box (or "not-found", or "stale-window").
void withElementCentre(const CallPtr& call, std::function<void(double, double)> then);
// The same element's box on screen ({"x", "y", "w", "h"}, wider and taller than nothing).
void withElementBox(const CallPtr& call, std::function<void(const JsonObject&)> then);
bool pointOrPath(const CallPtr& call);
// Posts strokes one after another; stops at the first refusal.
void postStrokes(const CallPtr& call, int64_t pid, std::shared_ptr<const std::vector<KeyStroke>> strokes, size_t next,
                 std::string done);
void elementMethod(const CallPtr& call, const std::string& method, JsonObject params);

// ---- Pieces of the schemas ----

#define DESKHAND_APP_PROPERTIES R"("app": {"type": "string", "minLength": 1, "description": "The application: its name, bundle id or bundle path (from list_apps)."}, "pid": {"type": "integer", "minimum": 1, "description": "The application's process id (from list_apps); wins over \"app\" when both are given."})"

#define DESKHAND_EXPECTED_WINDOW R"("expectedWindow": {"type": "object", "description": "The window as you last saw it: a list_windows row as it came, or at least its \"windowId\", \"pid\", \"x\", \"y\", \"w\", \"h\". When it has moved, resized or closed since, nothing is done and the answer says stale-window.", "properties": {"windowId": {"type": "integer", "minimum": 1}, "pid": {"type": "integer", "minimum": 1}, "x": {"type": "integer"}, "y": {"type": "integer"}, "w": {"type": "integer"}, "h": {"type": "integer"}}, "required": ["windowId", "pid", "x", "y", "w", "h"]})"

// A window as every tool names it: its number and/or a part of its title.
#define DESKHAND_WINDOW_PROPERTIES R"("properties": {"windowId": {"type": "integer", "minimum": 1, "description": "The window's number (list_windows)."}, "title": {"type": "string", "minLength": 1, "description": "A part of its title (case-insensitive)."}}, "additionalProperties": false)"
#define DESKHAND_WINDOW_FILTER R"("window": {"type": "object", "description": "Only this window of the application: \"windowId\" and/or a part of its \"title\" (the one whose whole title it is first, else the front-most).", )" DESKHAND_WINDOW_PROPERTIES R"(})"

#define DESKHAND_QUERY_PROPERTIES R"("role": {"type": "string", "minLength": 1, "description": "Accessibility role, e.g. \"AXButton\", \"AXTextField\" (the AX prefix is optional, case is ignored)."}, "subrole": {"type": "string", "minLength": 1, "description": "Accessibility subrole, e.g. \"AXCloseButton\"."}, "title": {"type": "string", "minLength": 1, "description": "The title contains this (case-insensitive)."}, "description": {"type": "string", "minLength": 1, "description": "The description contains this (case-insensitive)."}, "value": {"type": "string", "minLength": 1, "description": "The value contains this (case-insensitive). Protected fields never match."}, "text": {"type": "string", "minLength": 1, "description": "The title, description, help or value contains this (case-insensitive)."}, "enabled": {"type": "boolean"}, "focused": {"type": "boolean"}, "maxResults": {"type": "integer", "minimum": 1, "maximum": $maxQueryResults, "description": "At most this many matches (default 50)."}, "maxDepth": {"type": "integer", "minimum": 1, "maximum": $maxTreeDepth, "description": "How deep below each window to look (default 30)."}, )" DESKHAND_WINDOW_FILTER

constexpr std::string_view kNoArguments = R"({"type": "object", "properties": {}, "additionalProperties": false})";

constexpr std::string_view kAppOnly = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES
                                      R"(}, "additionalProperties": false})";

constexpr std::string_view kClipboardSchema = R"({"type": "object", "properties": {
  "name": {"type": "string", "minLength": 1, "maxLength": 200, "description": "Where the clipboard is kept (default \"deskhand.mcp.saved\")."}
  }, "additionalProperties": false})";

constexpr const char* kDefaultPasteboard = "deskhand.mcp.saved";

#define DESKHAND_RECEIPT_PROPERTIES                                                                              \
  R"("frontmostUnchanged": {"type": "boolean"}, "cursorUnchanged": {"type": "boolean"},)"                        \
  R"( "targetAlive": {"type": "boolean"}, "windowAddressed": {"type": "boolean"})"

#define DESKHAND_TREE_PROPERTIES                                                                                 \
  R"("name": {"type": "string"}, "pid": {"type": "integer"}, "trusted": {"type": "boolean"},)"                   \
  R"( "scopeMatched": {"type": "boolean"},)"                                                                      \
  R"( "elements": {"type": "array", "items": {"type": "object", "properties": {"path": {"type": "string"},)"      \
  R"( "role": {"type": "string"}}, "required": ["path", "role"]}})"

#define DESKHAND_WINDOW_ROW                                                                                      \
  R"({"type": "object", "properties": {"windowId": {"type": "integer"}, "pid": {"type": "integer"},)"            \
  R"( "title": {"type": "string"}, "x": {"type": "number"}, "y": {"type": "number"}, "w": {"type": "number"},)"  \
  R"( "h": {"type": "number"}, "layer": {"type": "number"}, "onScreen": {"type": "boolean"}}, "required": ["windowId"]})"

}  // namespace deskhand::mcp
