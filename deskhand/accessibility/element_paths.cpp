#include "deskhand/accessibility/element_paths.h"

#include <charconv>
#include <limits>
#include <vector>

#include "deskhand/accessibility/ax_attributes.h"
#include "deskhand/accessibility/tree_snapshot.h"
#include "deskhand/core/params.h"
#include "deskhand/platform/ax_names.h"
#include "deskhand/targeting/app_resolution.h"
#include "deskhand/guard/window_guard.h"
#include "deskhand/accessibility/accessibility_errors.h"

namespace deskhand {

using platform::Element;

namespace {


std::optional<std::vector<Element>> elementListOf(platform::Accessibility& ax, const Element& element,
                                                  const std::string& attribute) {
  platform::AttributeResult result = ax.copyAttributeValue(element, attribute);
  if (result.error != platform::kAXErrorSuccess) return std::nullopt;
  if (auto* list = std::get_if<std::vector<Element>>(&result.value)) return std::move(*list);
  return std::nullopt;
}

std::optional<Element> elementAt(const std::optional<std::vector<Element>>& list, int64_t index) {
  if (!list || index < 0 || static_cast<uint64_t>(index) >= list->size()) return std::nullopt;
  return (*list)[static_cast<size_t>(index)];
}

JsonObject status(const char* name) { return JsonObject{{"status", name}}; }

}  // namespace

std::optional<int64_t> parseDecimalInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading "-" but not "+".
  std::string_view number = text.front() == '+' ? digits : text;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<Element> axElement(platform::Platform& platform, int32_t pid, std::string_view path) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0; start <= path.size();) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    if (dot > start) pieces.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
  if (pieces.empty()) return std::nullopt;

  platform::Accessibility& ax = platform.accessibility;
  const char root = pieces.front().front();
  const std::optional<int64_t> rootIndex = parseDecimalInteger(pieces.front().substr(1));
  if (!rootIndex) return std::nullopt;

  std::optional<Element> current;
  if (root == 'p') {
    if (*rootIndex < 0 || *rootIndex > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    for (const PopupWindow& popup : popupProbeWindows(platform.windowList, pid)) {
      if (popup.id != static_cast<uint32_t>(*rootIndex)) continue;
      current = probeMenuRoot(ax, pid, popup.frame);
      break;
    }
  } else if (root == 'w' || root == 'a') {
    const Element application = ax.applicationElement(pid);
    current = elementAt(elementListOf(ax, application, root == 'w' ? ax::kWindows : ax::kChildren), *rootIndex);
  }
  if (!current) return std::nullopt;

  for (size_t k = 1; k < pieces.size(); ++k) {
    const std::optional<int64_t> index = parseDecimalInteger(pieces[k]);
    if (!index) return std::nullopt;
    current = elementAt(elementListOf(ax, *current, ax::kChildren), *index);
    if (!current) return std::nullopt;
  }
  return current;
}

JsonObject performNativeAXAction(platform::Platform& platform, int32_t pid, const JsonObject& params) {
  platform::Accessibility& ax = platform.accessibility;
  const std::optional<Element> element = axElement(platform, pid, stringParam(params, "path").value_or(""));
  if (!element) return status("not-found");

  const std::string action = stringParam(params, "action").value_or("");
  bool supported = false;
  for (const std::string& name : axActions(ax, *element)) supported = supported || (!action.empty() && name == action);
  if (!supported) {
    JsonObject result = status("unsupported");
    result["box"] = windowFrameJson(axElementBox(ax, *element));
    return result;
  }
  if (!observedWindowMatches(platform.windowList, params)) return staleWindowResult();

  const int32_t error = ax.performAction(*element, action);
  if (error != platform::kAXErrorSuccess) return JsonObject{{"status", "error"}, {"code", error}};
  JsonObject result = status("ok");
  result["box"] = windowFrameJson(axElementBox(ax, *element));
  return result;
}

JsonObject setNativeAXValue(platform::Platform& platform, int32_t pid, const JsonObject& params) {
  platform::Accessibility& ax = platform.accessibility;
  const std::optional<Element> element = axElement(platform, pid, stringParam(params, "path").value_or(""));
  if (!element) return status("not-found");
  if (!observedWindowMatches(platform.windowList, params)) return staleWindowResult();

  const platform::SettableResult settable = ax.isAttributeSettable(*element, ax::kValue);
  if (settable.error != platform::kAXErrorSuccess) {
    return JsonObject{{"status", "error"}, {"code", settable.error}, {"posted", false}};
  }
  if (!settable.settable) return JsonObject{{"status", "unsupported"}, {"posted", false}};
  if (!observedWindowMatches(platform.windowList, params)) return staleWindowResult();

  (void)ax.setAttributeValue(*element, ax::kFocused, platform::AttributeValue(std::in_place_type<bool>, true));  // focus is best effort
  if (!observedWindowMatches(platform.windowList, params)) return staleWindowResult();

  // A value of any other type than a string is replaced by the empty string.
  const std::string value = stringParam(params, "value").value_or("");
  const int32_t error = ax.setAttributeValue(*element, ax::kValue, platform::AttributeValue(value));
  if (error != platform::kAXErrorSuccess) return JsonObject{{"status", "error"}, {"code", error}};
  return status("ok");
}

JsonValue performAXAction(platform::Platform& platform, const JsonObject& params) {
  const platform::RunningApplication app = requireAppFromParams(platform, params, kPerformActionNoApp);
  return performNativeAXAction(platform, app.pid, params);
}

JsonValue setAXValue(platform::Platform& platform, const JsonObject& params) {
  const platform::RunningApplication app = requireAppFromParams(platform, params, kEditElementNoApp);
  return setNativeAXValue(platform, app.pid, params);
}

}  // namespace deskhand
