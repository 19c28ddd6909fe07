/*
 * Carries one tool call from its arguments to a single answer. Tools chain service requests with
 * method() and delays with after(); both keep the call alive through a shared pointer, check for
 * cancellation and turn an exception from the continuation into a failed answer. fail() and
 * succeed() build the result and hand it to finish(), which lets the first one through and drops
 * the rest. Failed requests pass through explainError(), which can add the running applications
 * that resemble the one asked for.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include <asio/steady_timer.hpp>

#include "deskhand/mcp/tool_support.h"

namespace deskhand::mcp {

namespace {

// How far apart two names are: edits (insert, delete, replace) between their lower-case forms.
size_t editDistance(std::string_view a, std::string_view b) {
  // A single row of the edit table is enough: after round i, row[j] is the distance between the
  // first i characters of a and the first j of b. Swapped letters cost two edits, so "mial" is 2
  // away from "mail".
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // Here row[j] still holds the value of the round before, row[j - 1] is already new, and
      // diagonal is the old row[j - 1], saved before it was overwritten.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can have for non-ASCII
  // bytes, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// " Running applications that come closest: ..." for a name that matched none: the running
// applications whose name or bundle id is nearest to it (containing it first), at most three.
std::string closestAppsSentence(const std::string& asked, const JsonArray& apps) {
  const std::string wanted = lowerAscii(asked);
  std::vector<std::pair<size_t, std::string>> ranked;
  for (const JsonValue& app : apps) {
    if (!app.is_object()) continue;
    const JsonObject& a = app.as_object();
    const std::string name = text(a, "name");
    const std::string bundle = text(a, "id");
    // Stays SIZE_MAX for an application with neither a name nor an id, which is then left out.
    size_t score = SIZE_MAX;
    for (const std::string& candidate : {lowerAscii(name), lowerAscii(bundle)}) {
      if (candidate.empty()) continue;
      // Containment in either direction scores 0, so "calc" finds "calculator" in spite of the 6
      // edits between them. An empty wanted is excluded because it would be found in every
      // candidate.
      const bool contains = !wanted.empty() &&
          (candidate.find(wanted) != std::string::npos || wanted.find(candidate) != std::string::npos);
      score = std::min(score, contains ? 0 : editDistance(wanted, candidate));
    }
    if (score == SIZE_MAX) continue;
    std::string label = (name.empty() ? bundle : name) + " (pid " + formatNumber(a.at("pid")) + ")";
    ranked.emplace_back(score, std::move(label));
  }
  if (ranked.empty()) return ". No applications are running.";
  // Stable, so applications with equal scores keep the order in which the service listed them.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string out = ". Running applications that come closest: ";
  for (size_t i = 0; i < ranked.size() && i < 3; ++i) out += (i ? ", " : "") + ranked[i].second;
  return out + ". Pass one's name or pid (list_apps lists them all).";
}

}  // namespace

ToolCall::ToolCall(ServicePort& port, JsonObject arguments, std::shared_ptr<CancelSignal> cancel, Finish finish,
                   Watching watching, PlatformWords words, std::shared_ptr<const StopSwitch> stopSwitch)
    : port_(port),
      args_(std::move(arguments)),
      cancel_(std::move(cancel)),
      finish_(std::move(finish)),
      watching_(std::move(watching)),
      words_(words),
      stopSwitch_(std::move(stopSwitch)) {}

void ToolCall::method(const std::string& name, JsonObject params, std::function<void(CallOutcome)> then) {
  if (cancelled()) return fail("Cancelled.");
  auto self = shared_from_this();
  port_.call(name, std::move(params), cancel_, [self, name, then = std::move(then)](CallOutcome outcome) mutable {
    // A result that arrives in spite of the cancellation still goes on to the tool; a failure is
    // reported as the cancellation.
    if (self->cancelled() && !outcome.ok()) return self->fail("Cancelled.");
    if (!outcome.ok()) return self->explainError(name, std::move(outcome), std::move(then));
    try {
      then(std::move(outcome));
    } catch (const std::exception& e) {  // an answer of a shape the tool did not expect
      self->fail("Unexpected answer of " + name + ": " + e.what());
    }
  });
}

void ToolCall::explainError(const std::string& method, CallOutcome outcome, std::function<void(CallOutcome)> then) {
  // explainError() runs its continuation outside the try block in method(), possibly from a later
  // callback, so goOn needs its own.
  auto goOn = [self = shared_from_this(), method, then](CallOutcome explained) {
    try {
      then(std::move(explained));
    } catch (const std::exception& e) {
      self->fail("Unexpected answer of " + method + ": " + e.what());
    }
  };
  std::string& error = outcome.error;
  // The capture's own words name the home platform's capture framework.
  if (constexpr std::string_view kCapture = " is not available to ScreenCaptureKit"; error.ends_with(kCapture)) {
    // The suffix alone is replaced, so whatever the message named before it is kept.
    error = error.substr(0, error.size() - kCapture.size()) +
        " is not on screen or no longer exists. list_windows shows the windows there are.";
  }
  constexpr std::string_view kNoApp = "No matching running app";
  if (!error.starts_with(kNoApp) || method == "listRunningApps") return goOn(std::move(outcome));
  const std::string asked = text(args_, "app");
  port_.call("listRunningApps", JsonObject{}, cancel_,
             [asked, outcome = std::move(outcome), goOn](CallOutcome apps) mutable {
               if (apps.ok() && apps.result->is_array()) {
                 // The added sentence starts with its own full stop, to follow on from the error
                 // text. If the lookup fails, the first error goes on without it.
                 outcome.error += closestAppsSentence(asked, apps.result->as_array());
               }
               goOn(std::move(outcome));
             });
}

void ToolCall::after(std::chrono::milliseconds delay, std::function<void()> then) {
  auto timer = std::make_shared<asio::steady_timer>(port_.mainLoop(), delay);
  // The handler holds the timer because destroying it would cancel the wait. A cancelled call is
  // noticed when the delay ends, not before.
  timer->async_wait([self = shared_from_this(), timer, then = std::move(then)](const asio::error_code& ec) {
    if (ec) return;
    if (self->cancelled()) return self->fail("Cancelled.");
    try {
      then();
    } catch (const std::exception& e) {
      self->fail(std::string("Unexpected failure: ") + e.what());
    }
  });
}

// The inner call shares the cancel signal and the stop switch but has its own finish callback, so
// its answer goes to the tool that started it and does not end the outer call.
std::shared_ptr<ToolCall> ToolCall::inner(JsonObject arguments, Finish finish) const {
  return std::make_shared<ToolCall>(port_, std::move(arguments), cancel_, std::move(finish), watching_, words_,
                                    stopSwitch_);
}

void ToolCall::finish(JsonObject result) {
  // The exchange tests and sets in one step: if two threads answer at once, one of them calls
  // finish_.
  if (finished_.exchange(true)) return;
  finish_(std::move(result));
}

void ToolCall::answer(const std::string& message, JsonValue structured, bool isError) {
  JsonArray content;
  content.emplace_back(JsonObject{{"type", "text"}, {"text", message}});
  JsonObject result;
  result.emplace("content", std::move(content));
  // Structured content that is not an object, such as null, is dropped. The isError key is written
  // for failures alone, so do_steps can test for its presence.
  if (structured.is_object()) result.emplace("structuredContent", std::move(structured));
  if (isError) result.emplace("isError", true);
  finish(std::move(result));
}

void ToolCall::fail(const std::string& message, JsonValue structured) { answer(message, std::move(structured), true); }

void ToolCall::succeed(const std::string& message, JsonValue structured) {
  answer(message, std::move(structured), false);
}

}  // namespace deskhand::mcp
