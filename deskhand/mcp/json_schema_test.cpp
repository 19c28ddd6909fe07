/*
 * Checks schemaViolation in two ways: a table of arguments against a handwritten schema, with the
 * exact sentence expected for each, and one example call per tool against that tool's real input
 * schema. Both tests loop over their cases and stream the arguments or the tool name, so a failure
 * shows which case broke.
 */
#include "deskhand/mcp/json_schema.h"

#include <gtest/gtest.h>

#include "deskhand/mcp/tools.h"

namespace deskhand::mcp {
namespace {

// The Boost parser throws on malformed text, so a typing slip in a case fails the test instead of
// producing some other value.
JsonValue parse(const char* text) { return boost::json::parse(text); }

TEST(JsonSchema, SaysWhatIsWrongAndWhere) {
  const JsonObject schema = parse(R"({"type": "object", "properties": {
      "name": {"type": "string", "minLength": 1, "maxLength": 3},
      "count": {"type": "integer", "minimum": 1, "maximum": 3},
      "ratio": {"type": "number"},
      "kind": {"type": "string", "enum": ["a", "b"]},
      "keys": {"type": "array", "minItems": 1, "items": {"type": "string"}},
      "box": {"type": "object", "properties": {"x": {"type": "integer"}}, "required": ["x"], "additionalProperties": false}
    }, "required": ["name"], "additionalProperties": false})").as_object();
  // A case holds at most one fault, because the check stops at the first. The later cases carry a
  // "name" even when they test another member, or the "required" rule would answer first.
  const struct {
    const char* value;
    const char* problem;  // empty: valid
  } cases[] = {
      {R"({"name": "ab"})", ""},
      {R"({"name": "été"})", ""},  // three characters, five bytes
      {R"({"name": "ab", "count": 2.0, "ratio": 0.5, "kind": "b", "keys": ["x"], "box": {"x": -1}})", ""},
      {R"([])", "the arguments must be an object, not an array"},
      {R"({})", "\"name\" is required"},
      {R"({"name": ""})", "\"name\" must not be empty"},
      {R"({"name": "abcd"})", "\"name\" must have at most 3 characters"},
      {R"({"name": 7})", "\"name\" must be a string, not an integer"},
      {R"({"name": "a", "count": 1.5})", "\"count\" must be an integer, not a number"},
      {R"({"name": "a", "count": 0})", "\"count\" must be at least 1"},
      {R"({"name": "a", "count": 4})", "\"count\" must be at most 3"},
      {R"({"name": "a", "ratio": "1"})", "\"ratio\" must be a number, not a string"},
      {R"({"name": "a", "kind": "c"})", "\"kind\" must be one of \"a\", \"b\""},
      {R"({"name": "a", "keys": []})", "\"keys\" must have at least 1 items"},
      {R"({"name": "a", "keys": ["x", 2]})", "\"keys[1]\" must be a string, not an integer"},
      {R"({"name": "a", "box": {}})", "\"box.x\" is required"},
      {R"({"name": "a", "box": {"x": 1, "y": 2}})", "unknown argument \"box.y\""},
      {R"({"name": "a", "extra": true})", "unknown argument \"extra\""},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> problem = schemaViolation(schema, parse(c.value));
    // value_or turns a passing nullopt into the empty string, so one comparison covers valid and
    // invalid cases.
    EXPECT_EQ(problem.value_or(""), c.problem) << c.value;
  }
}

TEST(JsonSchema, EveryToolSchemaParsesAndAcceptsAnExample) {
  const struct {
    const char* tool;
    const char* arguments;
  } examples[] = {
      {"list_apps", "{}"},
      {"list_windows", R"({"app": "Finder"})"},
      {"read_tree", R"({"pid": 101, "maxElements": 100, "window": {"title": "Documents"}})"},
      {"find_elements", R"({"app": "Finder", "role": "AXButton", "enabled": true})"},
      {"wait_for", R"({"app": "Finder", "until": "found", "query": {"title": "OK"}, "timeout": 2.5})"},
      {"screenshot", R"({"windowId": 201, "format": "png"})"},
      {"click", R"({"pid": 101, "x": 10.5, "y": 20, "expectedWindow": {"windowId": 1, "pid": 101, "x": 0, "y": 0, "w": 5, "h": 5}})"},
      {"type_text", R"({"pid": 101, "text": "hello"})"},
      {"press_keys", R"({"pid": 101, "keys": ["cmd+a"]})"},
      {"scroll", R"({"pid": 101, "x": 1, "y": 2, "dy": -3})"},
      {"set_value", R"({"app": "Finder", "path": "w0.1", "value": ""})"},
      {"select_text", R"({"app": "Finder", "path": "w0.1", "text": "a", "selectionType": "cursor_after"})"},
      {"bring_to_front", R"({"pid": 101, "raise": true})"},
      {"restore_front", R"({"pid": 101, "targetPid": 202})"},
      {"clipboard_save", "{}"},
      {"clipboard_restore", R"({"name": "mine"})"},
      {"watch_app", R"({"app": "Finder"})"},
      {"clipboard_read", "{}"},
      {"clipboard_write", R"({"text": "hello", "imageBase64": "iVBORw0KGgo="})"},
      {"launch_app", R"({"app": "org.gnome.Calculator", "timeout": 5})"},
      {"window_manage", R"({"windowId": 201, "action": "resize", "w": 640, "h": 480})"},
      {"do_steps", R"({"steps": [{"tool": "click", "arguments": {"pid": 101, "x": 1, "y": 2}}], "screenshot": false})"},
  };
  // Ties the examples to the tool table: a tool added there without an example here makes the
  // counts differ and stops the test.
  ASSERT_EQ(std::size(examples), toolTable().size());
  for (const auto& e : examples) {
    const Tool* tool = findTool(e.tool);
    // An assertion rather than an expectation, because the next line dereferences the tool.
    ASSERT_TRUE(tool) << e.tool;
    // Comparing with nullopt instead of testing for a value lets the failure output include the
    // sentence that names the offending argument.
    EXPECT_EQ(schemaViolation(toolInputSchema(*tool), parse(e.arguments)), std::nullopt) << e.tool;
  }
}

}  // namespace
}  // namespace deskhand::mcp
