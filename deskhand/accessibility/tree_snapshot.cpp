#include "deskhand/accessibility/tree_snapshot.h"

#include <charconv>
#include <cmath>

#include "deskhand/accessibility/app_response.h"
#include "deskhand/accessibility/ax_attributes.h"
#include "deskhand/accessibility/redaction.h"
#include "deskhand/core/params.h"
#include "deskhand/core/unicode_text.h"
#include "deskhand/platform/ax_names.h"
#include "deskhand/targeting/app_resolution.h"
#include "deskhand/accessibility/accessibility_errors.h"

namespace deskhand {

using platform::Element;
using platform::Rect;

void appendPathIndex(std::string& path, size_t index) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, index);
  path.append(buffer, end);
}

namespace {

constexpr double kFrameTolerance = 2;
constexpr int kMenuProbeAncestors = 8;  // the hit element and up to 7 ancestors

// What a row reads of every element, announced to the platform ahead of the reads (with the
// action names); the children list only for elements whose children are listed too. The value
// is among them although a protected element's value is never read: the platform fetches ahead
// only values that no reader withholds.
constexpr std::string_view kRowAttributes[] = {ax::kPosition, ax::kSize,    ax::kTitle, ax::kDescription, ax::kHelp,
                                               ax::kRole,     ax::kSubrole, ax::kValue, ax::kChildren};

void prefetchRows(platform::Accessibility& ax, std::span<const Element> elements, int64_t depth, int64_t maxDepth,
                  size_t remainingRows) {
  const std::span<const std::string_view> attributes(kRowAttributes, depth < maxDepth ? 9 : 8);
  const size_t rows = std::min(elements.size(), remainingRows);
  ax.prefetchAttributes(elements.first(rows), attributes, true,
                        platform::PrefetchReach{std::max<int64_t>(0, maxDepth - depth), remainingRows - rows});
}

// A count param: truncated toward zero, then clamped to 1 ... limit.
int64_t clampedCount(double value, int64_t limit) {
  if (std::isnan(value)) return 1;
  const double t = std::trunc(value);
  if (t < 1) return 1;
  if (t > static_cast<double>(limit)) return limit;
  return static_cast<int64_t>(t);
}

// Rectangles with a positive area that overlap (touching edges do not count).
bool rectsIntersect(const Rect& a, const Rect& b) {
  auto normalized = [](const Rect& r) {
    Rect n = r;
    if (n.size.width < 0) n.origin.x += n.size.width, n.size.width = -n.size.width;
    if (n.size.height < 0) n.origin.y += n.size.height, n.size.height = -n.size.height;
    return n;
  };
  const Rect p = normalized(a);
  const Rect q = normalized(b);
  if (p.size.width <= 0 || p.size.height <= 0 || q.size.width <= 0 || q.size.height <= 0) return false;
  return p.origin.x < q.origin.x + q.size.width && q.origin.x < p.origin.x + p.size.width &&
      p.origin.y < q.origin.y + q.size.height && q.origin.y < p.origin.y + p.size.height;
}

bool framesClose(const Rect& a, const Rect& b) {
  return std::fabs(a.origin.x - b.origin.x) <= kFrameTolerance && std::fabs(a.origin.y - b.origin.y) <= kFrameTolerance &&
      std::fabs(a.size.width - b.size.width) <= kFrameTolerance &&
      std::fabs(a.size.height - b.size.height) <= kFrameTolerance;
}

// The "window" param: a frame when all four numbers are given, else a title.
struct WindowFilter {
  std::optional<Rect> frame;
  std::string lowerTitle;
};

std::optional<WindowFilter> windowFilter(const JsonObject& params) {
  const JsonObject* window = objectParam(params, "window");
  if (!window) return std::nullopt;
  auto member = [&](std::string_view key) -> std::optional<double> {
    auto it = window->find(key);
    if (it == window->end() || !it->value().is_number()) return std::nullopt;
    return number(*window, key);
  };
  WindowFilter filter;
  auto x = member("x"), y = member("y"), w = member("w"), h = member("h");
  if (x && y && w && h) {
    filter.frame = Rect{{*x, *y}, {*w, *h}};
  } else {
    filter.lowerTitle = unicodeLowercase(stringParam(*window, "title").value_or(""));
  }
  return filter;
}

Rect elementFrame(platform::Accessibility& ax, const Element& element) {
  Rect frame;
  if (auto position = axPoint(ax, element, ax::kPosition)) frame.origin = *position;
  if (auto size = axSize(ax, element, ax::kSize)) frame.size = *size;
  return frame;
}

bool windowMatches(platform::Accessibility& ax, const Element& window, const WindowFilter& filter) {
  if (filter.frame) return framesClose(elementFrame(ax, window), *filter.frame);
  if (filter.lowerTitle.empty()) return false;
  return canonicallyEqual(unicodeLowercase(axString(ax, window, ax::kTitle)), filter.lowerTitle);
}

}  // namespace

JsonObject axTreeRow(platform::Accessibility& ax, const Element& element, const std::string& path,
                     const boost::json::storage_ptr& storage) {
  const std::optional<platform::Point> position = axPoint(ax, element, ax::kPosition);
  const std::optional<platform::Size> size = axSize(ax, element, ax::kSize);
  std::string title = axString(ax, element, ax::kTitle);
  std::string description = axString(ax, element, ax::kDescription);
  std::string help = axString(ax, element, ax::kHelp);
  std::string role = axString(ax, element, ax::kRole);
  std::string subrole = axString(ax, element, ax::kSubrole);
  std::string& label = !title.empty() ? title : !description.empty() ? description : help;

  const bool isProtected = isSensitiveAXField(role, subrole, label);
  // The value of a protected element is never requested from the target.
  std::string value = observedAXValue(isProtected, [&] { return axScalar(ax, element, ax::kValue); });
  std::vector<std::string> actions = axActions(ax, element);

  JsonArray actionList(storage);
  actionList.reserve(actions.size());
  for (std::string& action : actions) actionList.emplace_back(boost::json::string(action, storage));

  JsonObject row(storage);
  row.reserve(11);
  row.emplace("path", boost::json::string(path, storage));
  row.emplace("role", boost::json::string(role, storage));
  row.emplace("subrole", boost::json::string(subrole, storage));
  row.emplace("label", boost::json::string(label, storage));
  row.emplace("valueRedacted", isProtected);
  row.emplace("value", boost::json::string(value, storage));
  row.emplace("x", position ? roundedCoordinate(position->x) : 0);
  row.emplace("y", position ? roundedCoordinate(position->y) : 0);
  row.emplace("w", size ? roundedCoordinate(size->width) : 0);
  row.emplace("h", size ? roundedCoordinate(size->height) : 0);
  row.emplace("actions", std::move(actionList));
  return row;
}

void appendAXTree(platform::Accessibility& ax, const Element& element, int64_t depth, std::string& path,
                  int64_t maxDepth, size_t maxElements, JsonArray& rows, bool& leftOut) {
  if (rows.size() >= maxElements) {
    leftOut = true;
    return;
  }

  rows.emplace_back(axTreeRow(ax, element, path, rows.storage()));

  if (depth >= maxDepth) return;
  const std::vector<Element> children = axElements(ax, element, ax::kChildren);
  prefetchRows(ax, children, depth + 1, maxDepth, maxElements - rows.size());
  const size_t pathLength = path.size();
  for (size_t i = 0; i < children.size(); ++i) {
    if (rows.size() >= maxElements) {
      leftOut = true;
      break;
    }
    path += '.';
    appendPathIndex(path, i);
    appendAXTree(ax, children[i], depth + 1, path, maxDepth, maxElements, rows, leftOut);
    path.resize(pathLength);
  }
}

std::vector<PopupWindow> popupProbeWindows(platform::WindowList& windowList, int32_t pid) {
  std::vector<PopupWindow> popups;
  auto list = windowList.copyWindowInfo(platform::kWindowListOptionOnScreenOnly |
                                            platform::kWindowListExcludeDesktopElements,
                                        0);
  if (!list) return popups;
  for (const platform::WindowRecord& record : *list) {
    auto owner = platform::windowFieldNumber(record.ownerPid);
    if (!owner || *owner != pid) continue;
    auto layer = platform::windowFieldNumber(record.layer);
    if (!layer || !(*layer > 0)) continue;
    auto number = platform::windowFieldNumber(record.number);
    if (!number) continue;
    auto id = truncatedInteger<uint32_t>(*number);
    if (!id) continue;
    auto frame = platform::windowFieldRect(record.bounds);
    if (!frame || !(frame->size.width > 1) || !(frame->size.height > 1)) continue;
    popups.push_back(PopupWindow{*id, *frame});
  }
  return popups;
}

std::optional<Element> probeMenuRoot(platform::Accessibility& ax, int32_t pid, const Rect& frame) {
  const Element systemWide = ax.systemWideElement();
  const double x = frame.origin.x, y = frame.origin.y, w = frame.size.width, h = frame.size.height;
  const platform::Point probes[] = {
      {x + w * 0.5, y + h * 0.5},   // centre
      {x + w * 0.5, y + h * 0.25},  // upper middle
      {x + w * 0.5, y + h * 0.75},  // lower middle
      {x + w * 0.25, y + h * 0.5},  // left middle
      {x + w * 0.75, y + h * 0.5},  // right middle
  };
  for (const platform::Point& probe : probes) {
    platform::HitTestResult hit =
        ax.elementAtPosition(systemWide, static_cast<float>(probe.x), static_cast<float>(probe.y));
    if (hit.error != platform::kAXErrorSuccess || !hit.element) continue;
    platform::PidResult owner = ax.elementPid(hit.element);
    if (owner.error != platform::kAXErrorSuccess || owner.pid != pid) continue;
    Element current = hit.element;
    for (int examined = 0; examined < kMenuProbeAncestors; ++examined) {
      if (axString(ax, current, ax::kRole) == ax::kMenuRole) return current;
      platform::AttributeResult parent = ax.copyAttributeValue(current, ax::kParent);
      if (parent.error != platform::kAXErrorSuccess) break;
      auto* next = std::get_if<Element>(&parent.value);
      if (!next || !*next) break;
      current = std::move(*next);
    }
  }
  return std::nullopt;
}

bool forEachTreeRoot(platform::Platform& platform, platform::Accessibility& ax, const platform::RunningApplication& app,
                     const JsonObject& params, TreeRootVisitor& visitor) {
  const Element application = ax.applicationElement(app.pid);
  platform::AttributeResult windowList = ax.copyAttributeValue(application, ax::kWindows);
  // Nothing of the application can be read: that is not an application without windows.
  if (windowList.error == platform::kAXErrorCannotComplete) throw appNotRespondingError(app);
  std::vector<Element> windows;
  if (auto* list = windowList.error ? nullptr : std::get_if<std::vector<Element>>(&windowList.value)) {
    windows = std::move(*list);
  }

  const std::optional<WindowFilter> filter = windowFilter(params);
  std::vector<size_t> selected;
  if (!filter) {
    for (size_t i = 0; i < windows.size(); ++i) selected.push_back(i);
  } else {
    std::vector<size_t> matched;
    for (size_t i = 0; i < windows.size(); ++i) {
      if (windowMatches(ax, windows[i], *filter)) matched.push_back(i);
    }
    if (matched.size() == 1) selected = matched;
  }
  const bool scopeMatched = !filter || selected.size() == 1;
  const Rect* filterFrame = filter && filter->frame ? &*filter->frame : nullptr;

  std::string path;
  path.reserve(128);
  if (scopeMatched) {
    // Open menus that are children of the application.
    std::vector<Rect> menuFrames;
    const std::vector<Element> children = axElements(ax, application, ax::kChildren);
    for (size_t i = 0; i < children.size(); ++i) {
      const Element& child = children[i];
      if (axString(ax, child, ax::kRole) != ax::kMenuRole) continue;
      auto position = axPoint(ax, child, ax::kPosition);
      if (!position) continue;
      auto size = axSize(ax, child, ax::kSize);
      if (!size || !(size->width > 1) || !(size->height > 1)) continue;
      const Rect frame{*position, *size};
      if (filterFrame && !rectsIntersect(frame, *filterFrame)) continue;
      menuFrames.push_back(frame);
      path = "a";
      appendPathIndex(path, i);
      visitor.visit(child, path);
    }
    // Menus shown in pop-up windows of their own, unless already listed as a child.
    for (const PopupWindow& popup : popupProbeWindows(platform.windowList, app.pid)) {
      if (visitor.full()) break;
      if (filterFrame && !rectsIntersect(popup.frame, *filterFrame)) continue;
      bool listed = false;
      for (const Rect& menu : menuFrames) listed = listed || framesClose(menu, popup.frame);
      if (listed) continue;
      if (std::optional<Element> menu = probeMenuRoot(ax, app.pid, popup.frame)) {
        path = "p";
        appendPathIndex(path, popup.id);
        visitor.visit(*menu, path);
      }
    }
  }
  if (!visitor.full()) {
    std::vector<Element> roots;
    for (size_t n : selected) roots.push_back(windows[n]);
    visitor.windowsAhead(roots);
  }
  // Every selected window is visited: a visitor that is full notes what it had no room for.
  for (size_t n : selected) {
    path = "w";
    appendPathIndex(path, n);
    visitor.visit(windows[n], path);
  }
  return scopeMatched;
}

JsonObject nativeAXTree(platform::Platform& platform, const platform::RunningApplication& app,
                        const JsonObject& params, const TreeLimits& limits) {
  ResponseWatch ax(platform.accessibility);
  struct RowCollector : TreeRootVisitor {
    platform::Accessibility& ax;
    size_t maxElements;
    int64_t maxDepth;
    JsonArray rows;
    bool leftOut = false;
    RowCollector(platform::Accessibility& ax, size_t maxElements, int64_t maxDepth)
        : ax(ax), maxElements(maxElements), maxDepth(maxDepth) {}
    void visit(const Element& root, std::string& path) override {
      appendAXTree(ax, root, 0, path, maxDepth, maxElements, rows, leftOut);
    }
    bool full() override { return rows.size() >= maxElements; }
    void windowsAhead(std::span<const Element> roots) override {
      prefetchRows(ax, roots, 0, maxDepth, maxElements - rows.size());
    }
  } collector(ax, static_cast<size_t>(clampedCount(number(params, "maxElements"), limits.maxElements)),
              clampedCount(number(params, "maxDepth"), limits.maxDepth));
  collector.rows.reserve(std::min<size_t>(collector.maxElements, 256));

  const bool scopeMatched = forEachTreeRoot(platform, ax, app, params, collector);
  const WalkCut cut = ax.cut(platform, app);
  JsonObject result{
      {"id", appDisplayId(app)},
      {"name", appDisplayName(app)},
      {"pid", app.pid},
      {"trusted", ax.isProcessTrusted()},
      {"scopeMatched", scopeMatched},
      {"elements", std::move(collector.rows)},
      {"truncated", cut != WalkCut::none || collector.leftOut},
  };
  if (cut != WalkCut::none) {
    result.emplace("truncatedReason", walkCutName(cut));
  } else if (collector.leftOut) {
    result.emplace("truncatedReason", "maxElements");
  }
  return result;
}

JsonValue axTree(platform::Platform& platform, const JsonObject& params) {
  const platform::RunningApplication app = requireAppFromParams(platform, params, kAxTreeNoApp);
  return nativeAXTree(platform, app, params);
}

}  // namespace deskhand
