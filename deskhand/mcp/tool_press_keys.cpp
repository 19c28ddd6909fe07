/*
 * Presses a list of key combinations in an application, all checked before the first is sent.
 * pressKeys parses every entry, refuses the list if one is unknown or is the stop switch's chord,
 * and only then looks up the pid and hands the strokes to postStrokes. A refused list therefore
 * presses nothing.
 */
#include "deskhand/mcp/stop_switch.h"
#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

void pressKeys(const CallPtr& call) {
  std::vector<KeyStroke> strokes;
  std::string unknown;
  for (const JsonValue& key : call->args().at("keys").as_array()) {
    std::string_view combination = key.as_string();
    // The desktop's own shortcut modifier is passed in, so that "primary" can mean Ctrl on one
    // desktop and Command on another.
    if (auto stroke = parseKeyCombination(combination, call->words().primaryModifier)) {
      strokes.push_back(*stroke);
    } else {
      // Unknown names are collected rather than failing on the first, so the caller can correct
      // them all at once: of three keys with the first and last unknown, the message names both,
      // separated by a comma.
      unknown += (unknown.empty() ? "" : ", ") + quote(combination);
    }
  }
  if (!unknown.empty()) {
    return call->fail("Unknown keys: " + unknown +
                      ". Use names like \"Return\", \"Tab\", \"Escape\", \"Delete\", \"Up\", \"F5\", \"space\", \"a\", "
                      "\"7\", with modifiers \"primary\" (the desktop's shortcut key: " +
                      std::string(call->words().primaryModifier == kCommandFlag ? "Command" : "Ctrl") +
                      " here), \"shift\", \"ctrl\", \"alt\", \"cmd\" joined by \"+\" (\"primary+shift+z\").");
  }
  // Without a stop switch there is nothing to guard and the check is skipped. It compares parsed
  // strokes, not the caller's spelling, and one match anywhere refuses the whole list.
  if (const StopSwitch* stop = call->stopSwitch()) {
    for (const KeyStroke& stroke : strokes) {
      if (stop->isChord(stroke)) {
        return call->fail(quote(stop->chordName()) +
                          " is the person's stop switch: only the person at the desktop presses it. Nothing was pressed.");
      }
    }
  }
  // The callbacks can outlive this function, so they share ownership of one unchanging list.
  // strokes is moved from here; the count in the next line has to come from list.
  auto list = std::make_shared<const std::vector<KeyStroke>>(std::move(strokes));
  std::string done = "Pressed " + counted(list->size(), "key combination", "key combinations") + ".";
  withPid(call, [call, list, done](int64_t pid) { postStrokes(call, pid, list, 0, done); });
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "keys": {"type": "array", "minItems": 1, "maxItems": 100, "items": {"type": "string", "minLength": 1},
           "description": "Key combinations pressed one after another, e.g. [\"primary+a\", \"Delete\"], [\"shift+Tab\"], [\"Return\"]. \"primary\" is the desktop's shortcut modifier: Ctrl on Linux, Command on macOS (\"cmd\" is the Super/Windows key on Linux)."},
  )" DESKHAND_EXPECTED_WINDOW R"(}, "required": ["keys"], "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"keys": {"type": "integer"}, "lastReceipt": {"type": "object"}},
      "required": ["keys"]})";

}  // namespace

// clang-format off
extern const Tool kPressKeysTool{
    "press_keys", "Press keys",
    "Presses key combinations one after another in the application (\"app\" or \"pid\"), e.g. [\"primary+s\"] (save: "
     "Ctrl+S on Linux, Command+S on macOS) or [\"Down\", \"Return\"].",
    kInputSchema, kOutputSchema, false, false, false, pressKeys};
// clang-format on

}  // namespace deskhand::mcp
