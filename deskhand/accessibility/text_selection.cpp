#include "deskhand/accessibility/text_selection.h"

#include "deskhand/accessibility/ax_attributes.h"
#include "deskhand/accessibility/element_paths.h"
#include "deskhand/accessibility/redaction.h"
#include "deskhand/core/async_method.h"
#include "deskhand/core/params.h"
#include "deskhand/core/unicode_text.h"
#include "deskhand/platform/ax_names.h"
#include "deskhand/targeting/app_resolution.h"
#include "deskhand/guard/window_guard.h"
#include "deskhand/accessibility/accessibility_errors.h"

namespace deskhand {

using platform::Element;
using platform::TextRange;

namespace {

constexpr double kReadBackSeconds = 0.3;
constexpr std::chrono::milliseconds kReadBackPause{10};

// The element's value, for the search only. A protected field's value is never requested:
// it reads as empty, as an unreadable value does, so that the search cannot be used to probe
// a secret.
std::u16string searchableValue(platform::Accessibility& ax, const Element& element) {
  const std::string role = axString(ax, element, ax::kRole);
  const std::string subrole = axString(ax, element, ax::kSubrole);
  std::string label = axString(ax, element, ax::kTitle);
  if (label.empty()) label = axString(ax, element, ax::kDescription);
  if (label.empty()) label = axString(ax, element, ax::kHelp);
  if (isSensitiveAXField(role, subrole, label)) return {};
  return toUtf16(axString(ax, element, ax::kValue));
}

}  // namespace

TextOccurrences findQualifyingOccurrences(std::u16string_view value, std::u16string_view text,
                                          std::u16string_view prefix, std::u16string_view suffix) {
  TextOccurrences found;
  const size_t t = text.size(), p = prefix.size(), s = suffix.size(), n = value.size();
  if (t < 1) return found;
  for (size_t start = 0; start <= n;) {
    const size_t loc = value.find(text, start);
    if (loc == std::u16string_view::npos) break;
    start = loc + t;
    const bool prefixHolds = p == 0 || (loc >= p && canonicallyEqual(value.substr(loc - p, p), prefix));
    const bool suffixHolds = s == 0 || (loc + t + s <= n && canonicallyEqual(value.substr(loc + t, s), suffix));
    if (!prefixHolds || !suffixHolds) continue;
    if (found.count == 0) found.firstLocation = static_cast<int64_t>(loc);
    ++found.count;
  }
  return found;
}

AsyncMethod selectNativeAXText(platform::Platform& platform, int32_t pid, JsonObject params, Reply reply) {
  platform::Accessibility& ax = platform.accessibility;
  const std::u16string text = toUtf16(stringParam(params, "text").value_or(""));
  const std::u16string prefix = toUtf16(stringParam(params, "prefix").value_or(""));
  const std::u16string suffix = toUtf16(stringParam(params, "suffix").value_or(""));
  const std::string selectionType = stringParam(params, "selectionType").value_or("text");

  const std::optional<Element> element = axElement(platform, pid, stringParam(params, "path").value_or(""));
  if (!element) co_return JsonObject{{"status", "not-found"}};

  const TextOccurrences occurrences = findQualifyingOccurrences(searchableValue(ax, *element), text, prefix, suffix);
  if (occurrences.count == 0) co_return JsonObject{{"status", "text-not-found"}};
  if (occurrences.count > 1) co_return JsonObject{{"status", "ambiguous"}};

  const int64_t loc = occurrences.firstLocation;
  const int64_t t = static_cast<int64_t>(text.size());
  TextRange target{loc, t};
  if (selectionType == "cursor_before") target = TextRange{loc, 0};
  if (selectionType == "cursor_after") target = TextRange{loc + t, 0};

  const platform::SettableResult settable = ax.isAttributeSettable(*element, ax::kSelectedTextRange);
  if (settable.error != platform::kAXErrorSuccess || !settable.settable) {
    co_return JsonObject{{"status", "unsupported"}, {"posted", false}};
  }
  if (!observedWindowMatches(platform.windowList, params)) co_return staleWindowResult();
  (void)ax.setAttributeValue(*element, ax::kFocused, platform::AttributeValue(std::in_place_type<bool>, true));
  if (!observedWindowMatches(platform.windowList, params)) co_return staleWindowResult();

  const int32_t error = ax.setAttributeValue(*element, ax::kSelectedTextRange, platform::AttributeValue(target));
  if (error != platform::kAXErrorSuccess) co_return JsonObject{{"status", "error"}, {"code", error}};

  // Read back until the element reports the range or the deadline passes.
  platform::System& system = platform.system;
  TextRange observed{-1, -1};
  const double deadline = system.uptimeSeconds() + kReadBackSeconds;
  for (;;) {
    platform::AttributeResult read = ax.copyAttributeValue(*element, ax::kSelectedTextRange);
    if (read.error == platform::kAXErrorSuccess) {
      if (auto* range = std::get_if<TextRange>(&read.value)) observed = *range;
    }
    if (observed == target) co_return JsonObject{{"status", "ok"}};
    co_await pauseFor(reply, kReadBackPause);
    if (!(system.uptimeSeconds() < deadline)) break;
  }
  co_return JsonObject{{"status", "mismatch"}, {"location", observed.location}, {"length", observed.length}};
}

void selectAXText(platform::Platform& platform, const JsonObject& params, const Reply& reply) {
  const platform::RunningApplication app = requireAppFromParams(platform, params, kEditElementNoApp);
  selectNativeAXText(platform, app.pid, params, reply);
}

}  // namespace deskhand
