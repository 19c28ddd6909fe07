#include "deskhand/mcp/tools.h"

#include <map>
#include <string>

#include <boost/json/parse.hpp>

#include "deskhand/accessibility/element_queries.h"
#include "deskhand/accessibility/tree_snapshot.h"

namespace deskhand::mcp {

// One line per tool; each is defined in its own file (tool_<name>.cpp).
extern const Tool kListAppsTool, kListWindowsTool, kReadTreeTool, kFindElementsTool, kWaitForTool, kScreenshotTool,
    kClickTool, kTypeTextTool, kPressKeysTool, kScrollTool, kSetValueTool, kSelectTextTool, kBringToFrontTool,
    kRestoreFrontTool, kClipboardSaveTool, kClipboardRestoreTool, kClipboardReadTool, kClipboardWriteTool,
    kWatchAppTool, kDoStepsTool, kLaunchAppTool, kWindowManageTool;

namespace {

const Tool* const kTools[] = {
    &kLaunchAppTool,    &kListAppsTool,     &kListWindowsTool,    &kReadTreeTool,     &kFindElementsTool,   &kWaitForTool,
    &kScreenshotTool,   &kClickTool,          &kTypeTextTool,     &kPressKeysTool,      &kScrollTool,
    &kSetValueTool,     &kSelectTextTool,     &kBringToFrontTool, &kRestoreFrontTool,   &kClipboardSaveTool,
    &kClipboardRestoreTool, &kClipboardReadTool, &kClipboardWriteTool, &kWatchAppTool, &kWindowManageTool, &kDoStepsTool,
};

// The service's own limits, as the schemas name them: a tool never promises more than the
// method it calls takes.
const std::pair<std::string_view, std::string> kLimits[] = {
    {"$maxTreeElements", std::to_string(kMaxTreeElements)},
    {"$maxTreeDepth", std::to_string(kMaxTreeDepth)},
    {"$maxQueryResults", std::to_string(kMaxQueryResults)},
    {"$maxWaitSeconds", std::to_string(static_cast<int64_t>(kMaxWaitSeconds))},
};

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

const Tool* findTool(std::string_view name) {
  for (const Tool* tool : kTools) {
    if (tool->name == name) return tool;
  }
  return nullptr;
}

const JsonObject& toolInputSchema(const Tool& tool) {
  static const std::map<std::string_view, JsonObject> schemas = [] {
    std::map<std::string_view, JsonObject> parsed;
    for (const Tool* t : kTools) parsed.emplace(t->name, parseSchema(t->inputSchema));
    return parsed;
  }();
  return schemas.at(tool.name);
}

bool actsOnTheDesktop(const Tool& tool) {
  return !tool.readOnly && tool.name != "clipboard_save" && tool.name != "clipboard_restore";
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
