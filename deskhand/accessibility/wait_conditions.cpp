// Wait conditions: reading one from a request, and one look at an application for several of them.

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

[[noreturn]] void invalidWait(const ErrorCode& code, const std::string& what) {
  throw ServiceError(code, "Invalid wait condition: " + what);
}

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
    ResponseWatch ax(platform.accessibility);
    try {
      // Each query found with the application's help where it can give it to them all, else
      // one walk for all.
      bool helped = std::all_of(members.begin(), members.end(),
                                [&](size_t i) { return candidateFilterFor(conditions[i]->query).has_value(); });
      for (size_t k = 0; helped && k < members.size(); ++k) {
        const WaitCondition& c = *conditions[members[k]];
        std::optional<ElementMatches> found = findWithCandidates(platform, ax, app, c.query, c.scope, c.limits);
        if (found) matches[k] = std::move(*found);
        helped = found.has_value();
      }
      if (!helped) {
        std::fill(matches.begin(), matches.end(), ElementMatches{});
        std::vector<SharedMatchFinder::Entry> entries;
        for (size_t k = 0; k < members.size(); ++k) {
          const WaitCondition& c = *conditions[members[k]];
          entries.push_back(SharedMatchFinder::Entry{&c.query, &c.limits, &matches[k]});
        }
        SharedMatchFinder finder(ax, std::move(entries));
        forEachTreeRoot(platform, ax, app, conditions[members.front()]->scope, finder);
      }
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

}  // namespace deskhand
