#include "deskhand/accessibility/element_queries.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>


#include "deskhand/accessibility/app_response.h"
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

[[noreturn]] void invalidWait(const ErrorCode& code, const std::string& what) {
  throw ServiceError(code, "Invalid wait condition: " + what);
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

// A role as a query names it: lower-cased, with the "ax" prefix.
std::string roleKey(std::string_view role) {
  std::string lower = unicodeLowercase(role);
  if (lower.rfind("ax", 0) != 0) lower.insert(0, "ax");
  return lower;
}

bool containsFolded(std::string_view haystack, const std::string& lowerNeedle) {
  if (lowerNeedle.empty()) return true;
  if (haystack.empty()) return false;
  return canonicallyContains(unicodeLowercase(haystack), lowerNeedle);
}


// The attributes of one element, each read at most once and only when a test needs it.
class ElementFacts {
 public:
  ElementFacts(platform::Accessibility& ax, const Element& element) : ax_(ax), element_(element) {}

  const std::string& role() { return text(role_, ax::kRole); }
  const std::string& subrole() { return text(subrole_, ax::kSubrole); }
  const std::string& title() { return text(title_, ax::kTitle); }
  const std::string& description() { return text(description_, ax::kDescription); }
  const std::string& help() { return text(help_, ax::kHelp); }

  // The tree row's label: the title, else the description, else the help text.
  const std::string& label() {
    if (!title().empty()) return title();
    if (!description().empty()) return description();
    return help();
  }

  // The whole value as text, unless the field is protected: then it is never requested.
  const std::optional<std::string>& value() {
    if (!valueRead_) {
      valueRead_ = true;
      if (!isSensitiveAXField(role(), subrole(), label())) value_ = wholeValue();
    }
    return value_;
  }

  bool enabled() {
    platform::AttributeResult result = ax_.copyAttributeValue(element_, ax::kEnabled);
    if (result.error != platform::kAXErrorSuccess) return true;  // elements without the attribute act
    if (auto* b = std::get_if<bool>(&result.value)) return *b;
    if (auto* i = std::get_if<int64_t>(&result.value)) return *i != 0;
    return true;
  }

  bool focused() { return axBool(ax_, element_, ax::kFocused); }

 private:
  const std::string& text(std::optional<std::string>& slot, const char* attribute) {
    if (!slot) slot = axString(ax_, element_, attribute);
    return *slot;
  }

  std::string wholeValue() {
    platform::AttributeResult result = ax_.copyAttributeValue(element_, ax::kValue);
    if (result.error != platform::kAXErrorSuccess) return "";
    if (auto* s = std::get_if<std::string>(&result.value)) return std::move(*s);
    if (auto* i = std::get_if<int64_t>(&result.value)) return std::to_string(*i);
    if (auto* b = std::get_if<bool>(&result.value)) return *b ? "1" : "0";
    if (auto* d = std::get_if<double>(&result.value)) {
      if (std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 1e15) {
        return std::to_string(static_cast<int64_t>(*d));
      }
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *d);
      return ec == std::errc() ? std::string(buffer, end) : std::string();
    }
    return "";
  }

  platform::Accessibility& ax_;
  const Element& element_;
  std::optional<std::string> role_, subrole_, title_, description_, help_;
  bool valueRead_ = false;
  std::optional<std::string> value_;
};

// Cheap tests first: most elements are turned away by their role.
bool matches(const ElementQuery& query, ElementFacts& facts) {
  if (query.role && roleKey(facts.role()) != *query.role) return false;
  if (query.subrole && roleKey(facts.subrole()) != *query.subrole) return false;
  if (query.title && !containsFolded(facts.title(), *query.title)) return false;
  if (query.description && !containsFolded(facts.description(), *query.description)) return false;
  if (query.value) {
    const std::optional<std::string>& value = facts.value();
    if (!value || !containsFolded(*value, *query.value)) return false;
  }
  if (query.text) {
    bool found = containsFolded(facts.title(), *query.text) || containsFolded(facts.description(), *query.text) ||
        containsFolded(facts.help(), *query.text);
    if (!found) {
      const std::optional<std::string>& value = facts.value();
      found = value && containsFolded(*value, *query.text);
    }
    if (!found) return false;
  }
  if (query.enabled && facts.enabled() != *query.enabled) return false;
  if (query.focused && facts.focused() != *query.focused) return false;
  return true;
}

class MatchFinder final : public TreeRootVisitor {
 public:
  MatchFinder(platform::Accessibility& ax, const ElementQuery& query, const ElementQueryLimits& limits,
              ElementMatches& out)
      : ax_(ax), query_(query), limits_(limits), out_(out) {}

  void visit(const Element& root, std::string& path) override { walk(root, 0, path); }
  bool full() override { return stopped_; }

 private:
  void walk(const Element& element, int64_t depth, std::string& path) {
    if (stopped_) return;
    if (out_.visited >= limits_.maxVisited) {
      stop("maxVisited");
      return;
    }
    ++out_.visited;
    ElementFacts facts(ax_, element);
    if (matches(query_, facts)) {
      out_.elements.emplace_back(axTreeRow(ax_, element, path, out_.elements.storage()));
      if (out_.elements.size() >= limits_.maxResults) {
        stop("maxResults");
        return;
      }
    }
    if (depth >= limits_.maxDepth) return;
    const std::vector<Element> children = axElements(ax_, element, ax::kChildren);
    const size_t pathLength = path.size();
    for (size_t i = 0; i < children.size() && !stopped_; ++i) {
      path += '.';
      appendPathIndex(path, i);
      walk(children[i], depth + 1, path);
      path.resize(pathLength);
    }
  }

  void stop(const char* reason) {
    stopped_ = true;
    out_.truncatedReason = reason;
  }

  platform::Accessibility& ax_;
  const ElementQuery& query_;
  const ElementQueryLimits& limits_;
  ElementMatches& out_;
  bool stopped_ = false;
};

// One walk for many queries (the waits on one application): each element's attributes are read
// once and tested against every query still walking; each query keeps its own limits, so its
// matches and counts are those its own walk would give.
class SharedMatchFinder final : public TreeRootVisitor {
 public:
  struct Entry {
    const ElementQuery* query = nullptr;
    const ElementQueryLimits* limits = nullptr;
    ElementMatches* out = nullptr;
    bool stopped = false;
  };

  SharedMatchFinder(platform::Accessibility& ax, std::vector<Entry> entries) : ax_(ax), entries_(std::move(entries)) {}

  void visit(const Element& root, std::string& path) override { walk(root, 0, path); }
  bool full() override {
    return std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.stopped; });
  }

 private:
  void walk(const Element& element, int64_t depth, std::string& path) {
    ElementFacts facts(ax_, element);
    std::optional<JsonObject> row;
    bool deeper = false;
    for (Entry& e : entries_) {
      if (e.stopped || depth > e.limits->maxDepth) continue;
      if (e.out->visited >= e.limits->maxVisited) {
        stop(e, "maxVisited");
        continue;
      }
      ++e.out->visited;
      if (matches(*e.query, facts)) {
        if (!row) row = axTreeRow(ax_, element, path);
        e.out->elements.emplace_back(*row);
        if (e.out->elements.size() >= e.limits->maxResults) {
          stop(e, "maxResults");
          continue;
        }
      }
      deeper = deeper || depth < e.limits->maxDepth;
    }
    if (!deeper) return;
    const std::vector<Element> children = axElements(ax_, element, ax::kChildren);
    const size_t pathLength = path.size();
    for (size_t i = 0; i < children.size() && !full(); ++i) {
      path += '.';
      appendPathIndex(path, i);
      walk(children[i], depth + 1, path);
      path.resize(pathLength);
    }
  }

  static void stop(Entry& e, const char* reason) {
    e.stopped = true;
    e.out->truncatedReason = reason;
  }

  platform::Accessibility& ax_;
  std::vector<Entry> entries_;
};

// An on-screen window of the process, as the window server lists it.
struct ScreenWindow {
  uint32_t id = 0;
  std::string title;
  platform::Rect bounds;
};

std::vector<ScreenWindow> screenWindows(platform::WindowList& windowList, int32_t pid) {
  std::vector<ScreenWindow> windows;
  auto list = windowList.copyWindowInfo(
      platform::kWindowListOptionOnScreenOnly | platform::kWindowListExcludeDesktopElements, 0);
  if (!list) return windows;
  for (const platform::WindowRecord& record : *list) {
    auto owner = platform::windowFieldNumber(record.ownerPid);
    if (!owner || *owner != pid) continue;
    auto number = platform::windowFieldNumber(record.number);
    if (!number) continue;
    const uint32_t id = truncatedInteger<uint32_t>(*number).value_or(0);
    auto bounds = platform::windowFieldRect(record.bounds);
    if (id == 0 || !bounds) continue;
    windows.push_back(ScreenWindow{id, platform::windowFieldString(record.name).value_or(""), *bounds});
  }
  return windows;
}

JsonObject screenWindowRow(const ScreenWindow& window) {
  JsonObject row{{"id", window.id}, {"title", window.title}};
  addWindowFrame(row, windowFrameOf(window.bounds));
  return row;
}

bool windowFilterMatches(const WaitCondition& condition, const ScreenWindow& window) {
  if (condition.windowId && window.id != *condition.windowId) return false;
  if (condition.windowTitle && !containsFolded(window.title, *condition.windowTitle)) return false;
  return true;
}

// The focused element of the application; throws the "application not responding" error when
// the application did not answer.
Element focusedElement(platform::Accessibility& ax, const platform::RunningApplication& app) {
  platform::AttributeResult result = ax.copyAttributeValue(ax.applicationElement(app.pid), ax::kFocusedUIElement);
  if (result.error == platform::kAXErrorCannotComplete) throw appNotRespondingError(app);
  if (result.error != platform::kAXErrorSuccess) return Element();
  if (auto* element = std::get_if<Element>(&result.value)) return *element;
  return Element();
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
  ElementMatches out;
  ResponseWatch ax(platform.accessibility);
  MatchFinder finder(ax, query, limits, out);
  out.scopeMatched = forEachTreeRoot(platform, ax, app, scope, finder);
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

WaitCondition waitConditionFrom(const JsonObject& params, const ErrorCode& invalidCode) {
  WaitCondition condition;
  static constexpr std::pair<std::string_view, WaitUntil> kUntil[] = {
      {"found", WaitUntil::found},           {"gone", WaitUntil::gone},
      {"windowOpen", WaitUntil::windowOpen}, {"windowClosed", WaitUntil::windowClosed},
      {"focusChanged", WaitUntil::focusChanged},
  };
  const std::optional<std::string> until = stringParam(params, "until");
  auto known = std::find_if(std::begin(kUntil), std::end(kUntil),
                            [&](const auto& entry) { return until && entry.first == *until; });
  if (known == std::end(kUntil)) {
    invalidWait(invalidCode,
                "\"until\" must be one of \"found\", \"gone\", \"windowOpen\", \"windowClosed\", \"focusChanged\"");
  }
  condition.until = known->second;
  condition.untilName = *until;

  if (condition.until == WaitUntil::found || condition.until == WaitUntil::gone) {
    const JsonObject* query = objectParam(params, "query");
    if (!query) invalidWait(invalidCode, "\"" + *until + "\" needs a \"query\" object");
    condition.query = elementQueryFrom(*query, kInvalidElementQuery);
    condition.limits = elementQueryLimitsFrom(*query, kInvalidElementQuery);
    if (auto window = query->find("window"); window != query->end()) condition.scope.emplace("window", window->value());
  }

  if (condition.until == WaitUntil::windowOpen || condition.until == WaitUntil::windowClosed) {
    auto window = params.find("window");
    if (window != params.end() && !window->value().is_null()) {
      if (!window->value().is_object()) invalidWait(invalidCode, "\"window\" must be an object");
      const JsonObject& filter = window->value().get_object();
      if (auto title = filter.find("title"); title != filter.end() && !title->value().is_null()) {
        if (!title->value().is_string()) invalidWait(invalidCode, "\"window.title\" must be a string");
        condition.windowTitle = unicodeLowercase(title->value().get_string());
      }
      if (auto id = filter.find("windowId"); id != filter.end() && !id->value().is_null()) {
        const std::optional<uint32_t> number = id->value().is_number()
            ? truncatedInteger<uint32_t>(id->value().to_number<double>())
            : std::optional<uint32_t>();
        if (number.value_or(0) == 0) invalidWait(invalidCode, "\"window.windowId\" must be a window number");
        condition.windowId = number.value_or(0);
      }
    }
  }

  auto timeout = params.find("timeout");
  double seconds = kDefaultWaitSeconds;
  if (timeout != params.end() && !timeout->value().is_null()) {
    if (!timeout->value().is_number()) invalidWait(invalidCode, "\"timeout\" must be a number of seconds");
    seconds = timeout->value().to_number<double>();
  }
  seconds = std::clamp(seconds, 0.0, kMaxWaitSeconds);
  condition.timeout = std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
  return condition;
}

void beginWait(platform::Platform& platform, const platform::RunningApplication& app, WaitCondition& condition) {
  if (condition.until == WaitUntil::windowOpen || condition.until == WaitUntil::windowClosed) {
    for (const ScreenWindow& window : screenWindows(platform.windowList, app.pid)) {
      condition.initialWindows.insert(window.id);
    }
  }
  // A focus that cannot be read at the start cannot be compared with later: the wait fails.
  if (condition.until == WaitUntil::focusChanged) condition.initialFocus = focusedElement(platform.accessibility, app);
}

std::vector<WaitLookResult> checkWaitConditions(platform::Platform& platform, const platform::RunningApplication& app,
                                                std::span<const WaitCondition* const> conditions) {
  std::vector<WaitLookResult> results(conditions.size());
  auto unanswered = [&](size_t i, const ServiceError& error) { results[i].unanswered = error; };

  // Element conditions: one walk per scope (the "window" member of their queries).
  std::map<std::string, std::vector<size_t>> byScope;
  for (size_t i = 0; i < conditions.size(); ++i) {
    const WaitUntil until = conditions[i]->until;
    if (until == WaitUntil::found || until == WaitUntil::gone) byScope[boost::json::serialize(conditions[i]->scope)].push_back(i);
  }
  for (const auto& [scopeText, members] : byScope) {
    std::vector<ElementMatches> matches(members.size());
    std::vector<SharedMatchFinder::Entry> entries;
    for (size_t k = 0; k < members.size(); ++k) {
      const WaitCondition& c = *conditions[members[k]];
      entries.push_back(SharedMatchFinder::Entry{&c.query, &c.limits, &matches[k]});
    }
    ResponseWatch ax(platform.accessibility);
    SharedMatchFinder finder(ax, std::move(entries));
    try {
      forEachTreeRoot(platform, ax, app, conditions[members.front()]->scope, finder);
    } catch (const ServiceError& error) {
      if (error.code() != kAppNotResponding.code) throw;
      for (size_t i : members) unanswered(i, error);
      continue;
    }
    // What cut the walk short outweighs its own limits: the elements it did not see may match.
    const WalkCut cut = ax.cut(platform, app);
    for (size_t k = 0; k < members.size(); ++k) {
      const size_t i = members[k];
      ElementMatches& m = matches[k];
      if (cut != WalkCut::none) m.truncatedReason = walkCutName(cut);
      if (conditions[i]->until == WaitUntil::found) {
        // What was read is there, even if the application stopped answering afterwards.
        if (!m.elements.empty()) {
          results[i].details = JsonObject{{"elements", std::move(m.elements)}};
        } else if (m.notResponding()) {
          unanswered(i, appNotRespondingError(app));
        }
      } else {
        // What was not read may still be there.
        if (m.notResponding()) {
          unanswered(i, appNotRespondingError(app));
        } else if (m.elements.empty()) {
          results[i].details = JsonObject{};
        }
      }
    }
  }

  // Window conditions: one read of the window list.
  std::optional<std::vector<ScreenWindow>> windows;
  // Focus conditions: one read of the focus, and of the new focused element's row.
  std::optional<Element> focus;
  std::optional<ServiceError> focusUnanswered;
  std::optional<JsonObject> focusRow;
  for (size_t i = 0; i < conditions.size(); ++i) {
    const WaitCondition& condition = *conditions[i];
    const bool filtered = condition.windowTitle || condition.windowId;
    switch (condition.until) {
      case WaitUntil::found:
      case WaitUntil::gone: break;
      case WaitUntil::windowOpen: {
        if (!windows) windows = screenWindows(platform.windowList, app.pid);
        for (const ScreenWindow& window : *windows) {
          const bool fits =
              filtered ? windowFilterMatches(condition, window) : !condition.initialWindows.count(window.id);
          if (fits) {
            results[i].details = JsonObject{{"window", screenWindowRow(window)}};
            break;
          }
        }
        break;
      }
      case WaitUntil::windowClosed: {
        if (!windows) windows = screenWindows(platform.windowList, app.pid);
        if (filtered) {
          const bool open = std::any_of(windows->begin(), windows->end(),
                                        [&](const ScreenWindow& w) { return windowFilterMatches(condition, w); });
          // A window asked for by its number is named in the answer, as the rows name it.
          if (!open) {
            results[i].details = condition.windowId
                ? JsonObject{{"window", JsonObject{{"id", static_cast<int64_t>(*condition.windowId)}}}}
                : JsonObject{};
          }
          break;
        }
        for (uint32_t id : condition.initialWindows) {
          auto open = std::find_if(windows->begin(), windows->end(), [&](const ScreenWindow& w) { return w.id == id; });
          if (open == windows->end()) {
            results[i].details = JsonObject{{"window", JsonObject{{"id", id}}}};
            break;
          }
        }
        break;
      }
      case WaitUntil::focusChanged: {
        platform::Accessibility& ax = platform.accessibility;
        if (!focus && !focusUnanswered) {
          try {
            focus = focusedElement(ax, app);
          } catch (const ServiceError& error) {
            if (error.code() != kAppNotResponding.code) throw;
            focusUnanswered = error;
          }
        }
        if (focusUnanswered) {
          unanswered(i, *focusUnanswered);
          break;
        }
        if (*focus == condition.initialFocus) break;
        if (!*focus) {
          results[i].details = JsonObject{{"focused", nullptr}};
          break;
        }
        if (!focusRow) focusRow = axTreeRow(ax, *focus, elementPathOf(ax, app.pid, *focus).value_or(""));
        results[i].details = JsonObject{{"focused", *focusRow}};
        break;
      }
    }
  }
  return results;
}

std::optional<JsonObject> checkWaitCondition(platform::Platform& platform, const platform::RunningApplication& app,
                                             const WaitCondition& condition) {
  const WaitCondition* one[] = {&condition};
  WaitLookResult result = std::move(checkWaitConditions(platform, app, one).front());
  if (result.unanswered) throw *result.unanswered;
  return std::move(result.details);
}

JsonObject waitResult(const WaitCondition& condition, const platform::RunningApplication& app, WaitEnd end,
                      std::chrono::milliseconds elapsed, int64_t checks, JsonObject details) {
  JsonObject result = std::move(details);
  result["until"] = condition.untilName;
  result["pid"] = app.pid;
  result["matched"] = end == WaitEnd::matched;
  result["timedOut"] = end == WaitEnd::timedOut;
  result["cancelled"] = end == WaitEnd::cancelled;
  result["elapsedMs"] = static_cast<int64_t>(elapsed.count());
  result["checks"] = checks;
  return result;
}

using Clock = std::chrono::steady_clock;

namespace {

// The shortest pause between two looks at one application; a look that takes long is followed
// by a pause twice as long, so that waiting never takes more than a third of a worker's time.
constexpr std::chrono::milliseconds kPollInterval{100};
// The shortest time between the starts of two looks, whatever the applications: at most 20
// looks a second however many applications are waited on.
constexpr std::chrono::milliseconds kLookSpacing{50};

}  // namespace

// One running wait. It lives as long as its application's next look, a look or the
// cancellation holds it. Its deadline is a timer of its own: once it has looked, a look that
// takes long never makes it answer late.
class ElementWait : public std::enable_shared_from_this<ElementWait> {
 public:
  ElementWait(platform::RunningApplication app, WaitCondition condition, Reply reply)
      : app_(std::move(app)),
        condition_(std::move(condition)),
        reply_(std::move(reply)),
        started_(Clock::now()),
        deadline_(started_ + condition_.timeout) {}

  void start(WaitLooks& looks) {
    std::weak_ptr<ElementWait> weak = weak_from_this();
    reply_.cancel()->onCancel([weak] {
      if (auto self = weak.lock()) self->end(WaitEnd::cancelled, {});
    });
    // A wait without time looks once; any other answers at its deadline at the latest.
    if (condition_.timeout.count() > 0) {
      reply_.scheduler().runAfter(condition_.timeout, [weak] {
        if (auto self = weak.lock()) self->timeUp();
      });
    }
    looks.join(shared_from_this());
  }

  const platform::RunningApplication& app() const { return app_; }
  const WaitCondition& condition() const { return condition_; }
  Scheduler& scheduler() const { return reply_.scheduler(); }

  bool ended() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return ended_;
  }

  // What a look said. True when the wait goes on to the next look. A look the application did
  // not answer is neither a match nor a miss: the wait goes on, and if the time runs out with
  // the application still not answering, the wait fails with that error.
  bool looked(WaitLookResult result) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (ended_) return false;
      ++checks_;
      unanswered_ = std::move(result.unanswered);
    }
    if (result.details) {
      end(WaitEnd::matched, std::move(*result.details));
      return false;
    }
    if (Clock::now() >= deadline_) {
      timeUp();
      return false;
    }
    return true;
  }

  // The look under way for this wait: what its reads have said so far counts at the deadline.
  void lookingThrough(std::shared_ptr<ResponseWatch> watch) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    looking_ = std::move(watch);
  }

  // Ends the wait with what the look made it fail with (anything but a look unanswered).
  void fail(std::exception_ptr error) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (ended_) return;
      ended_ = true;
    }
    reply_.fail(error);
  }

 private:
  // At the deadline: the application still not answering (the last look, or the one under way,
  // had a read go unanswered) is the "application not responding" error; otherwise the time
  // ran out.
  // A wait that has not had one look answered yet answers after its first look: it cannot say
  // yet whether the condition held or the application answered.
  void timeUp() EXCLUDES(mutex_) {
    std::optional<ServiceError> unanswered;
    {
      MutexLock lock(mutex_);
      unanswered = unanswered_;
      if (!unanswered && looking_ && looking_->unanswered()) unanswered = appNotRespondingError(app_);
      if (!unanswered && checks_ == 0) return;
    }
    if (unanswered) return fail(std::make_exception_ptr(*unanswered));
    end(WaitEnd::timedOut, {});
  }

  void end(WaitEnd how, JsonObject details) EXCLUDES(mutex_) {
    int64_t checks;
    {
      MutexLock lock(mutex_);
      if (ended_) return;
      ended_ = true;
      checks = checks_;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
    reply_.succeed(waitResult(condition_, app_, how, elapsed, checks, std::move(details)));
  }

  const platform::RunningApplication app_;
  const WaitCondition condition_;
  const Reply reply_;
  const Clock::time_point started_;
  const Clock::time_point deadline_;
  Mutex mutex_;
  bool ended_ GUARDED_BY(mutex_) = false;
  int64_t checks_ GUARDED_BY(mutex_) = 0;
  std::optional<ServiceError> unanswered_ GUARDED_BY(mutex_);  // what the last look said, if unanswered
  std::shared_ptr<ResponseWatch> looking_ GUARDED_BY(mutex_);  // the reads of the look under way
};

WaitLooks::WaitLooks(platform::Platform& platform) : platform_(platform) {}

WaitLooks::~WaitLooks() = default;

void WaitLooks::start(const JsonObject& params, Reply reply) {
  const platform::RunningApplication app = requireAppFromParams(platform_, params, kWaitForNoApp);
  WaitCondition condition = waitConditionFrom(params, kInvalidWaitCondition);
  beginWait(platform_, app, condition);
  auto wait = std::make_shared<ElementWait>(app, std::move(condition), std::move(reply));
  wait->start(*this);
}

void WaitLooks::join(std::shared_ptr<ElementWait> wait) {
  MutexLock lock(mutex_);
  const int32_t pid = wait->app().pid;
  Group& group = groups_[pid];
  Scheduler& scheduler = wait->scheduler();
  group.due.push_back(std::move(wait));
  // A new wait looks soon, not after the pause a slow look earned: its own deadline may come
  // first. Behind a look that takes long (an application that stopped answering holds a look
  // until its calls time out) it gets a look of its own.
  const Clock::time_point now = Clock::now();
  const Clock::time_point soon = std::max(now, group.soonestAt);
  if (group.running) {
    if (!group.sideRunning && now - group.runningSince > kPollInterval) {
      group.sideRunning = true;
      scheduler.post([self = shared_from_this(), pid] { self->sideLook(pid); });
    }
    return;
  }
  if (!group.planned || group.plannedAt > std::max(soon, nextLookAt_)) plan(pid, group, scheduler, soon);
}

void WaitLooks::plan(int32_t pid, Group& group, Scheduler& scheduler, Clock::time_point earliest) {
  group.planned = true;
  const Clock::time_point now = Clock::now();
  const Clock::time_point at = std::max({now, earliest, nextLookAt_});
  nextLookAt_ = at + kLookSpacing;
  group.plannedAt = at;
  const uint64_t generation = ++group.generation;
  scheduler.runAfter(at - now, [self = shared_from_this(), pid, generation] { self->look(pid, generation); });
}

std::vector<std::shared_ptr<ElementWait>> WaitLooks::lookFor(std::vector<std::shared_ptr<ElementWait>> waits) {
  waits.erase(std::remove_if(waits.begin(), waits.end(), [](const auto& w) { return w->ended(); }), waits.end());
  if (waits.empty()) return waits;
  looks_.fetch_add(1, std::memory_order_relaxed);
  std::vector<const WaitCondition*> conditions;
  conditions.reserve(waits.size());
  for (const auto& w : waits) conditions.push_back(&w->condition());
  std::vector<std::shared_ptr<ElementWait>> again;
  // The look's reads go through a watch the waits can consult at their deadlines.
  auto watch = std::make_shared<ResponseWatch>(platform_.accessibility);
  platform::Platform watched{platform_.system,     platform_.windowList, platform_.privateFunctions,
                             *watch,               platform_.workspace,  platform_.pasteboards,
                             platform_.displays,   platform_.inputMonitors, platform_.events,
                             platform_.capture};
  for (const auto& w : waits) w->lookingThrough(watch);
  try {
    std::vector<WaitLookResult> results = checkWaitConditions(watched, waits.front()->app(), conditions);
    for (size_t i = 0; i < waits.size(); ++i) {
      if (waits[i]->looked(std::move(results[i]))) again.push_back(waits[i]);
    }
  } catch (...) {
    for (const auto& w : waits) w->fail(std::current_exception());
  }
  for (const auto& w : again) w->lookingThrough(nullptr);
  return again;
}

void WaitLooks::look(int32_t pid, uint64_t generation) {
  std::vector<std::shared_ptr<ElementWait>> waits;
  {
    MutexLock lock(mutex_);
    auto it = groups_.find(pid);
    // A look planned again earlier for a new wait replaces this one.
    if (it == groups_.end() || it->second.generation != generation || it->second.running) return;
    it->second.running = true;
    it->second.runningSince = Clock::now();
    waits.swap(it->second.due);
  }
  const Clock::time_point before = Clock::now();
  waits = lookFor(std::move(waits));
  const Clock::time_point after = Clock::now();
  MutexLock lock(mutex_);
  auto it = groups_.find(pid);
  if (it == groups_.end()) return;
  Group& group = it->second;
  group.running = false;
  group.planned = false;
  group.soonestAt = after + kPollInterval;
  group.nextAt = after + std::max<Clock::duration>(kPollInterval, 2 * (after - before));
  // Waits that joined during the look have not looked yet.
  const bool newWaits = !group.due.empty();
  group.due.insert(group.due.end(), std::make_move_iterator(waits.begin()), std::make_move_iterator(waits.end()));
  planNext(pid, group, newWaits);
}

void WaitLooks::sideLook(int32_t pid) {
  std::vector<std::shared_ptr<ElementWait>> waits;
  {
    MutexLock lock(mutex_);
    auto it = groups_.find(pid);
    if (it == groups_.end()) return;
    waits.swap(it->second.due);
  }
  waits = lookFor(std::move(waits));
  MutexLock lock(mutex_);
  auto it = groups_.find(pid);
  if (it == groups_.end()) return;
  Group& group = it->second;
  group.sideRunning = false;
  group.due.insert(group.due.end(), std::make_move_iterator(waits.begin()), std::make_move_iterator(waits.end()));
  if (!group.running) planNext(pid, group, false);
}

void WaitLooks::planNext(int32_t pid, Group& group, bool newWaits) {
  if (group.due.empty()) {
    if (!group.planned && !group.running && !group.sideRunning) groups_.erase(pid);
    return;
  }
  if (group.planned) return;
  plan(pid, group, group.due.front()->scheduler(), newWaits ? group.soonestAt : group.nextAt);
}

uint64_t WaitLooks::looksMade() const { return looks_.load(std::memory_order_relaxed); }

JsonValue findElements(platform::Platform& platform, const JsonObject& params) {
  const platform::RunningApplication app = requireAppFromParams(platform, params, kFindElementsNoApp);
  return nativeFindElements(platform, app, params, kInvalidElementQuery);
}


}  // namespace deskhand
