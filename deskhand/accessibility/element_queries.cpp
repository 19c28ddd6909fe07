// Element queries: reading a query and its limits, "findElements", and the path of an element.

#include "deskhand/accessibility/element_queries.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>


#include "deskhand/accessibility/app_response.h"
#include "deskhand/accessibility/candidate_search.h"
#include "deskhand/accessibility/element_matching.h"
#include "deskhand/accessibility/ax_attributes.h"
#include "deskhand/accessibility/redaction.h"
#include "deskhand/accessibility/tree_snapshot.h"
#include "deskhand/base/mutex.h"
#include "deskhand/core/params.h"
#include "deskhand/core/service_error.h"
#include "deskhand/core/unicode_text.h"
#include "deskhand/platform/ax_names.h"
#include "deskhand/targeting/app_resolution.h"
#include "deskhand/accessibility/accessibility_errors.h"

namespace deskhand {

using platform::Element;

namespace {

constexpr int kMaxPathDepth = 64;  // ancestors followed up to a window before giving up
constexpr size_t kDefaultMaxResults = 50;

[[noreturn]] void invalidQuery(const ErrorCode& code, const std::string& what) {
  throw ServiceError(code, "Invalid element query: " + what);
}


std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

std::optional<std::string> queryString(const JsonObject& object, std::string_view key, const ErrorCode& code) {
  auto it = object.find(key);
  if (it == object.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string()) invalidQuery(code, quoted(key) + " must be a string");
  return std::string(it->value().get_string());
}

std::optional<bool> queryBool(const JsonObject& object, std::string_view key, const ErrorCode& code) {
  auto it = object.find(key);
  if (it == object.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_bool()) invalidQuery(code, quoted(key) + " must be true or false");
  return it->value().get_bool();
}

// A count member: absent gives the default; otherwise a number, truncated, clamped to 1 ... limit.
template <class Int>
Int queryCount(const JsonObject& object, std::string_view key, Int fallback, Int limit, const ErrorCode& code) {
  auto it = object.find(key);
  if (it == object.end() || it->value().is_null()) return fallback;
  if (!it->value().is_number()) invalidQuery(code, quoted(key) + " must be a number");
  const double t = std::trunc(it->value().to_number<double>());
  if (!(t >= 1)) return 1;
  if (t >= static_cast<double>(limit)) return limit;
  return static_cast<Int>(t);
}

}  // namespace

bool ElementQuery::empty() const {
  return !role && !subrole && !title && !description && !value && !text && !enabled && !focused;
}

ElementQuery elementQueryFrom(const JsonObject& object, const ErrorCode& invalidCode) {
  ElementQuery query;
  if (auto role = queryString(object, "role", invalidCode)) query.role = roleKey(*role);
  if (auto subrole = queryString(object, "subrole", invalidCode)) query.subrole = roleKey(*subrole);
  auto lowered = [&](std::string_view key) -> std::optional<std::string> {
    if (auto text = queryString(object, key, invalidCode)) return unicodeLowercase(*text);
    return std::nullopt;
  };
  query.title = lowered("title");
  query.description = lowered("description");
  query.value = lowered("value");
  query.text = lowered("text");
  query.enabled = queryBool(object, "enabled", invalidCode);
  query.focused = queryBool(object, "focused", invalidCode);
  auto window = object.find("window");
  if (window != object.end() && !window->value().is_null() && !window->value().is_object()) {
    invalidQuery(invalidCode, "\"window\" must be an object with a \"title\" or \"x\", \"y\", \"w\", \"h\"");
  }
  if (query.empty()) {
    invalidQuery(invalidCode,
                 "give at least one of \"role\", \"subrole\", \"title\", \"description\", \"value\", \"text\", "
                 "\"enabled\", \"focused\"");
  }
  return query;
}

ElementQueryLimits elementQueryLimitsFrom(const JsonObject& object, const ErrorCode& invalidCode) {
  ElementQueryLimits limits;
  limits.maxResults = queryCount<size_t>(object, "maxResults", kDefaultMaxResults, kMaxQueryResults, invalidCode);
  limits.maxDepth = queryCount<int64_t>(object, "maxDepth", kMaxTreeDepth, kMaxTreeDepth, invalidCode);
  limits.maxVisited = kMaxQueryVisited;
  return limits;
}

ElementMatches findMatchingElements(platform::Platform& platform, const platform::RunningApplication& app,
                                    const ElementQuery& query, const JsonObject& scope,
                                    const ElementQueryLimits& limits) {
  ResponseWatch ax(platform.accessibility);
  std::optional<ElementMatches> helped = findWithCandidates(platform, ax, app, query, scope, limits);
  ElementMatches out;
  if (helped) {
    out = std::move(*helped);
  } else {
    MatchFinder finder(ax, query, limits, out);
    out.scopeMatched = forEachTreeRoot(platform, ax, app, scope, finder);
  }
  // What cut the walk short outweighs its own limits: the elements it did not see may match.
  if (const WalkCut cut = ax.cut(platform, app); cut != WalkCut::none) out.truncatedReason = walkCutName(cut);
  return out;
}

JsonObject nativeFindElements(platform::Platform& platform, const platform::RunningApplication& app,
                              const JsonObject& params, const ErrorCode& invalidCode) {
  const ElementQuery query = elementQueryFrom(params, invalidCode);
  const ElementQueryLimits limits = elementQueryLimitsFrom(params, invalidCode);
  ElementMatches matches = findMatchingElements(platform, app, query, params, limits);
  JsonObject result{
      {"id", appDisplayId(app)},
      {"name", appDisplayName(app)},
      {"pid", app.pid},
      {"trusted", platform.accessibility.isProcessTrusted()},
      {"scopeMatched", matches.scopeMatched},
      {"elements", std::move(matches.elements)},
      {"visited", matches.visited},
      {"truncated", !matches.truncatedReason.empty()},
  };
  if (!matches.truncatedReason.empty()) result.emplace("truncatedReason", matches.truncatedReason);
  return result;
}

std::optional<std::string> elementPathOf(platform::Accessibility& ax, int32_t pid, const Element& element) {
  if (!element) return std::nullopt;
  const Element application = ax.applicationElement(pid);
  std::vector<Element> chain{element};  // the element, then its ancestors below the application
  for (;;) {
    if (chain.size() > kMaxPathDepth) return std::nullopt;
    platform::AttributeResult parent = ax.copyAttributeValue(chain.back(), ax::kParent);
    if (parent.error != platform::kAXErrorSuccess) return std::nullopt;
    auto* next = std::get_if<Element>(&parent.value);
    if (!next || !*next) return std::nullopt;
    if (*next == application) break;
    chain.push_back(std::move(*next));
  }
  auto indexIn = [](const std::vector<Element>& list, const Element& e) -> std::optional<size_t> {
    auto it = std::find(list.begin(), list.end(), e);
    if (it == list.end()) return std::nullopt;
    return static_cast<size_t>(it - list.begin());
  };
  std::string path;
  if (auto i = indexIn(axElements(ax, application, ax::kWindows), chain.back())) {
    path = "w";
    appendPathIndex(path, *i);
  } else if (auto j = indexIn(axElements(ax, application, ax::kChildren), chain.back())) {
    path = "a";
    appendPathIndex(path, *j);
  } else {
    return std::nullopt;
  }
  for (size_t k = chain.size() - 1; k > 0; --k) {
    auto i = indexIn(axElements(ax, chain[k], ax::kChildren), chain[k - 1]);
    if (!i) return std::nullopt;
    path += '.';
    appendPathIndex(path, *i);
  }
  return path;
}

JsonValue findElements(platform::Platform& platform, const JsonObject& params) {
  const platform::RunningApplication app = requireAppFromParams(platform, params, kFindElementsNoApp);
  return nativeFindElements(platform, app, params, kInvalidElementQuery);
}


}  // namespace deskhand
