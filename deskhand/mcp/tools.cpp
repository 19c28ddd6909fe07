/*
 * Holds the table of tools and answers lookups and the tools/list description from it. One macro
 * list yields both the declarations and the table, so a tool is added in one place and the order
 * stays the same. Schemas are kept as text with named limits, which parseSchema fills in before
 * parsing.
 */
#include "deskhand/mcp/tools.h"

#include <map>
#include <string>

#include <boost/json/parse.hpp>

#include "deskhand/accessibility/element_queries.h"
#include "deskhand/accessibility/tree_snapshot.h"
#include "deskhand/windows/window_capture.h"

namespace deskhand::mcp {

// The tools in the order tools/list gives them, one line each; each is defined in its own file
// (tool_<name>.cpp) as the Tool kNameTool.
#define DESKHAND_TOOLS(TOOL) \
  TOOL(kLaunchAppTool)       \
  TOOL(kListAppsTool)        \
  TOOL(kListWindowsTool)     \
  TOOL(kReadTreeTool)        \
  TOOL(kFindElementsTool)    \
  TOOL(kWaitForTool)         \
  TOOL(kScreenshotTool)      \
  TOOL(kClickTool)           \
  TOOL(kTypeTextTool)        \
  TOOL(kPressKeysTool)       \
  TOOL(kScrollTool)          \
  TOOL(kSetValueTool)        \
  TOOL(kSelectTextTool)      \
  TOOL(kBringToFrontTool)    \
  TOOL(kRestoreFrontTool)    \
  TOOL(kClipboardSaveTool)   \
  TOOL(kClipboardRestoreTool)\
  TOOL(kClipboardReadTool)   \
  TOOL(kClipboardWriteTool)  \
  TOOL(kWatchAppTool)        \
  TOOL(kWindowManageTool)    \
  TOOL(kDoStepsTool)

// The declarations must stand in this namespace and outside the unnamed one to refer to the
// objects the tool files define.
#define DESKHAND_DECLARE_TOOL(name) extern const Tool name;
DESKHAND_TOOLS(DESKHAND_DECLARE_TOOL)
#undef DESKHAND_DECLARE_TOOL

namespace {

#define DESKHAND_TOOL_ADDRESS(name) &name,
// Only addresses are stored, so the table does not depend on the order in which the files' objects
// are initialised.
const Tool* const kTools[] = {DESKHAND_TOOLS(DESKHAND_TOOL_ADDRESS)};
#undef DESKHAND_TOOL_ADDRESS

// The service's own limits, as the schemas name them: a tool never promises more than the
// method it calls takes.
const std::pair<std::string_view, std::string> kLimits[] = {
    {"$maxTreeElements", std::to_string(kMaxTreeElements)},
    {"$maxTreeDepth", std::to_string(kMaxTreeDepth)},
    {"$maxQueryResults", std::to_string(kMaxQueryResults)},
    {"$maxWaitSeconds", std::to_string(static_cast<int64_t>(kMaxWaitSeconds))},
    {"$maxCaptureWidth", std::to_string(kMaxCaptureWidth)},
};

// Each search resumes after the inserted value, so replaced text is not scanned again. Text that
// is still not JSON after filling makes parse throw.
JsonObject parseSchema(std::string_view text) {
  std::string filled(text);
  for (const auto& [name, value] : kLimits) {
    for (size_t at = filled.find(name); at != std::string::npos; at = filled.find(name, at + value.size())) {
      filled.replace(at, name.size(), value);
    }
  }
  return boost::json::parse(filled).as_object();
}

}  // namespace

std::span<const Tool* const> toolTable() { return kTools; }

// The match is exact and case-sensitive; an unknown name gives null, which the caller must test.
const Tool* findTool(std::string_view name) {
  for (const Tool* tool : kTools) {
    if (tool->name == name) return tool;
  }
  return nullptr;
}

// The first call parses the schemas of the whole table, and later calls share the map. The keys
// are views of the tools' names, which must outlive it. A tool that is not in the table makes at
// throw.
const JsonObject& toolInputSchema(const Tool& tool) {
  static const std::map<std::string_view, JsonObject> schemas = [] {
    std::map<std::string_view, JsonObject> parsed;
    for (const Tool* t : kTools) parsed.emplace(t->name, parseSchema(t->inputSchema));
    return parsed;
  }();
  return schemas.at(tool.name);
}

// For example, type_text acts on the desktop, while wait_for and watch_app are read-only and do
// not.
bool actsOnTheDesktop(const Tool& tool) {
  return !tool.readOnly && !tool.keepsPersonsCopy;
}

JsonArray toolDescriptions() {
  JsonArray tools;
  for (const Tool* tool : kTools) {
    tools.emplace_back(JsonObject{
        {"name", tool->name},
        {"title", tool->title},
        {"description", tool->description},
        {"inputSchema", toolInputSchema(*tool)},
        {"outputSchema", parseSchema(tool->outputSchema)},
        {"annotations", JsonObject{{"title", tool->title},
                                   {"readOnlyHint", tool->readOnly},
                                   {"destructiveHint", tool->destructive},
                                   {"idempotentHint", tool->idempotent},
                                   {"openWorldHint", false}}},
    });
  }
  return tools;
}

}  // namespace deskhand::mcp
