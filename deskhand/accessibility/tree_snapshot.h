#pragma once

// "axTree": a bounded, flattened snapshot of one application's menus, pop-up menus and
// windows, one row per element with a path that names it by position.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "deskhand/core/json.h"
#include "deskhand/platform/accessibility.h"
#include "deskhand/platform/window_list.h"
#include "deskhand/platform/platform.h"
#include "deskhand/platform/workspace.h"

namespace deskhand {

inline constexpr int64_t kMaxTreeElements = 2000;
inline constexpr int64_t kMaxTreeDepth = 30;

// A window of the process shown on a layer above normal windows (menus, pop-overs).
struct PopupWindow {
  uint32_t id = 0;
  platform::Rect frame;
};

// Appends a child's index to an element path.
void appendPathIndex(std::string& path, size_t index);

// The row of one element: its path, role, subrole, label, value (never requested when the
// field is protected), frame and actions.
JsonObject axTreeRow(platform::Accessibility& ax, const platform::Element& element, const std::string& path,
                     const boost::json::storage_ptr& storage = {});

// Appends the row of element and, depth-first, those of its descendants down to maxDepth,
// until rows holds maxElements rows; leftOut is set when an element had no room. path is the
// element's path; it is extended for the children and restored before returning.
void appendAXTree(platform::Accessibility& ax, const platform::Element& element, int64_t depth, std::string& path,
                  int64_t maxDepth, size_t maxElements, JsonArray& rows, bool& leftOut);

// The on-screen windows of pid above layer 0 that are larger than 1 x 1, front to back.
std::vector<PopupWindow> popupProbeWindows(platform::WindowList& windowList, int32_t pid);

// The menu element of pid shown inside frame, found by hit-testing five points of it.
std::optional<platform::Element> probeMenuRoot(platform::Accessibility& ax, int32_t pid, const platform::Rect& frame);

// The ceilings of "maxElements" and "maxDepth". The method always uses these defaults;
// benchmarks lift them to walk larger trees.
struct TreeLimits {
  int64_t maxElements = kMaxTreeElements;
  int64_t maxDepth = kMaxTreeDepth;
};

// What walks the roots of a snapshot: visit gets each root with its path (the visitor may
// extend path but restores it); full says that the walk may stop.
class TreeRootVisitor {
 public:
  virtual void visit(const platform::Element& root, std::string& path) = 0;
  virtual bool full() = 0;
  // The window roots about to be visited (a hint: a visitor may announce its reads).
  virtual void windowsAhead(std::span<const platform::Element> roots) { (void)roots; }

 protected:
  ~TreeRootVisitor() = default;
};

// Visits the roots of an application's snapshot in emission order: open menus that are
// children of the application, menus in pop-up windows, then the windows the "window" filter
// of params selects. Returns scopeMatched: no filter, or a filter that matched one window.
// Reads go through ax (the caller's watch on platform.accessibility). Throws the "application
// not responding" error when the application does not answer the read of its windows.
bool forEachTreeRoot(platform::Platform& platform, platform::Accessibility& ax, const platform::RunningApplication& app,
                     const JsonObject& params, TreeRootVisitor& visitor);

// The snapshot of one application: {"id", "name", "pid", "trusted", "scopeMatched",
// "elements", "truncated"} plus "truncatedReason" ("maxElements", "notResponding",
// "applicationGone") when truncated. Throws the "application not responding" error when the
// application did not answer the read of its windows.
JsonObject nativeAXTree(platform::Platform& platform, const platform::RunningApplication& app,
                        const JsonObject& params, const TreeLimits& limits = {});

// Method "axTree".
JsonValue axTree(platform::Platform& platform, const JsonObject& params);

}  // namespace deskhand
