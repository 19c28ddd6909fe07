/*
 * Runs a wait along one of two routes, chosen by the "until" condition. The two pixel conditions
 * are polled here: waitForPixels sets up a shared PixelWait, and pixelLook takes a picture,
 * compares it and schedules itself again until a match, the deadline or an error. The other
 * conditions go to the service's own waitFor method in a single call, and waitWith turns its
 * answer into text. Arguments that belong to another condition are refused before either route
 * starts. A timeout is a successful answer with "matched" false, not a tool error.
 */
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include "deskhand/mcp/tool_support.h"
#include "deskhand/windows/window_capture.h"

namespace deskhand::mcp {

namespace {

// The pause runs from the end of one look to the start of the next, so the real spacing is this
// plus the time a capture takes. It equals the smallest "quiet" the input schema accepts.
constexpr auto kPixelLookEvery = std::chrono::milliseconds(250);

// A wait on a window's pixels: lossless pictures of the window (or a region of it) compared
// byte for byte. "pixelsChanged": one differs from the first; "pixelsSettled": none has
// differed for "quiet" seconds (default 1).
struct PixelWait {
  using Clock = std::chrono::steady_clock;
  std::string until;
  int64_t windowId = 0;
  // Unset means the whole window.
  std::optional<JsonObject> region;
  // The clock starts when the object is made, so the first capture counts towards both the elapsed
  // time and the timeout.
  Clock::time_point started = Clock::now();
  Clock::time_point deadline;
  Clock::duration quiet;
  // Base64 text as the service sent it: equal text means equal picture bytes, so nothing is
  // decoded.
  std::string first;
  std::string last;
  // When the first picture came, or the latest one that differed from the one before it; only
  // pixelsSettled reads it.
  Clock::time_point lastChange;
  int64_t checks = 0;
};

// The next look is scheduled from the completion of this one, so looks of one wait do not overlap.
// The callbacks hold both shared pointers, which keeps the call and the wait alive in between. A
// cancelled call is ended inside method and after, so there is no test for it here.
void pixelLook(const CallPtr& call, const std::shared_ptr<PixelWait>& wait) {
  JsonObject params{{"windowId", wait->windowId}, {"guiCapture", true}, {"maxWidth", kMaxCaptureWidth}};
  if (wait->region) params["region"] = *wait->region;
  call->method("captureWindow", std::move(params), [call, wait](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    std::string picture(outcome.result->at("dataBase64").as_string());
    const auto now = PixelWait::Clock::now();
    ++wait->checks;
    // The first picture is only a baseline and cannot match: a timeout of 0 still takes one
    // picture, then reports a timeout.
    bool matched = false;
    if (wait->checks == 1) {
      wait->first = picture;
      wait->lastChange = now;
    } else if (wait->until == "pixelsChanged") {
      // Compared with the first picture, not the previous one. A change that comes and goes
      // between two looks is not seen.
      matched = picture != wait->first;
    } else if (picture != wait->last) {
      wait->lastChange = now;
    } else {
      // With "quiet" 1, instant captures and equal pictures at 0, 250, 500, 750 and 1000 ms, the
      // fifth look matches. Had the picture at 500 differed, lastChange would move there and the
      // match could come at 1500 at the earliest.
      matched = now - wait->lastChange >= wait->quiet;
    }
    // Replaced only after the comparisons above, which need the previous picture.
    wait->last = std::move(picture);
    const double elapsed = std::chrono::duration<double, std::milli>(now - wait->started).count();
    JsonObject result{{"until", wait->until}, {"windowId", wait->windowId}, {"matched", matched},
                      {"timedOut", !matched && now >= wait->deadline}, {"elapsedMs", std::floor(elapsed)},
                      {"checks", wait->checks}};
    const std::string where = "window " + std::to_string(wait->windowId) + (wait->region ? " (the region)" : "");
    if (matched) {
      return call->succeed("Condition " + quote(wait->until) + " met after " + formatNumber(result["elapsedMs"]) + " ms: " +
                               where + (wait->until == "pixelsChanged" ? " changed." : " stopped changing."),
                           std::move(result));
    }
    // Tested after the match, so a condition met on a look past the deadline still counts. The
    // deadline is noticed only at a look: with a timeout of 0.6 seconds and instant captures, the
    // look at 750 ms reports it.
    if (now >= wait->deadline) {
      return call->succeed("Timed out after " + formatNumber(result["elapsedMs"]) + " ms (" + std::to_string(wait->checks) +
                               " pictures); " + where +
                               (wait->until == "pixelsChanged" ? " did not change." : " kept changing."),
                           std::move(result));
    }
    call->after(std::chrono::duration_cast<std::chrono::milliseconds>(kPixelLookEvery), [call, wait] { pixelLook(call, wait); });
  });
}

// The schema leaves "windowId" optional because only the pixel conditions need it, so it is
// demanded here.
void waitForPixels(const CallPtr& call, const std::string& until) {
  const JsonObject& args = call->args();
  if (!has(args, "windowId")) return call->fail(quote(until) + " needs the \"windowId\" to watch (list_windows).");
  auto wait = std::make_shared<PixelWait>();
  wait->until = until;
  wait->windowId = integer(args, "windowId", 0);
  if (has(args, "region")) wait->region = args.at("region").as_object();
  // Fractions of a second survive the conversion to clock ticks: 0.25 becomes 250 ms. The
  // fallbacks must agree with the defaults the input schema describes.
  const auto seconds = [&](std::string_view key, double fallback) {
    return std::chrono::duration_cast<PixelWait::Clock::duration>(
        std::chrono::duration<double>(has(args, key) ? number(args, key) : fallback));
  };
  wait->deadline = wait->started + seconds("timeout", 5);
  wait->quiet = seconds("quiet", 1);
  pixelLook(call, wait);
}

void waitWith(const CallPtr& call, JsonObject params);

void waitFor(const CallPtr& call) {
  const std::string until = text(call->args(), "until");
  const bool pixelCondition = until == "pixelsChanged" || until == "pixelsSettled";
  for (std::string_view key : {"windowId", "region", "quiet"}) {
    if (has(call->args(), key) && !pixelCondition) {
      return call->fail(quote(key) + " belongs to pixelsChanged and pixelsSettled.");
    }
  }
  // This branch has to come before needsApp, since a pixel wait names its window by number and
  // refuses "app" and "pid".
  if (pixelCondition) {
    for (std::string_view key : {"query", "window", "app", "pid"}) {
      if (has(call->args(), key)) return call->fail(quote(until) + " watches a window by \"windowId\"; " + quote(key) + " does not belong to it.");
    }
    return waitForPixels(call, until);
  }
  if (needsApp(call)) return;
  const bool elementCondition = until == "found" || until == "gone";
  const bool windowCondition = until == "windowOpen" || until == "windowClosed";
  // The refusal points to the right argument: "query" with windowOpen is told to use "window", and
  // with focusChanged that it takes neither.
  if (has(call->args(), "query") && !elementCondition) {
    return call->fail("\"query\" belongs to found and gone; " + quote(until) +
                      (windowCondition ? " takes \"window\" ({\"title\"} and/or {\"windowId\"})." : " takes neither."));
  }
  if (has(call->args(), "window") && !windowCondition) {
    return call->fail("\"window\" belongs to windowOpen and windowClosed; " + quote(until) +
                      (elementCondition ? " takes \"query\" (as find_elements)." : " takes neither."));
  }
  JsonObject params = appParams(call->args());
  for (std::string_view key : {"until", "query", "window", "timeout"}) copyIf(call->args(), params, key);
  // A query's window is named as every tool names one; the service matches its frame.
  if (const JsonObject* query = objectParam(call->args(), "query"); query && query->contains("window")) {
    // The filter arrives in a callback and replaces the window in the lambda's own copy of params,
    // hence mutable. Without the return, a second wait would start with the window as the caller
    // wrote it.
    return withWindowFilter(call, query->at("window").as_object(), [call, params](JsonObject filter) mutable {
      params["query"].as_object()["window"] = std::move(filter);
      waitWith(call, std::move(params));
    });
  }
  waitWith(call, std::move(params));
}

// An answer that is neither matched nor cancelled reads as timed out; a missing flag counts as
// false.
void waitWith(const CallPtr& call, JsonObject params) {
  call->method("waitFor", std::move(params), [call](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    const JsonObject& r = outcome.result->as_object();
    const std::string elapsed = formatNumber(r.at("elapsedMs")) + " ms";
    std::string out;
    if (boolParam(r, "matched").value_or(false)) {
      out = "Condition " + quote(text(r, "until")) + " met after " + elapsed + ".\n";
      if (auto* elements = r.if_contains("elements")) {
        for (const JsonValue& row : elements->as_array()) (out += treeRowLine(row.as_object())) += '\n';
      }
      // Reached through the outcome because r is const and nameWindowId gets the window as
      // mutable. Whatever it changes is also in the structured result sent below. A null window
      // adds no line.
      if (JsonValue* window = outcome.result->as_object().if_contains("window"); window && window->is_object()) {
        nameWindowId(*window);
        out += "window " + formatNumber(window->at("windowId"));
        if (window->as_object().contains("title")) {
          out += "  " + quote(text(window->as_object(), "title")) + "  at " + frameText(window->as_object());
        }
        out += "\n";
      }
      // An absent "focused" adds no line, while a null one is reported as no focus.
      if (auto* focused = r.if_contains("focused")) {
        out += focused->is_object() ? "focus: " + treeRowLine(focused->as_object()) + "\n" : "focus: none\n";
      }
    } else if (boolParam(r, "cancelled").value_or(false)) {
      out = "Cancelled after " + elapsed + ".\n";
    } else {
      out = "Timed out after " + elapsed + " (" + formatNumber(r.at("checks")) + " checks); the condition " +
          quote(text(r, "until")) + " did not hold.\n";
    }
    // r refers into this result, so the move must wait until the text is complete.
    call->succeed(out, std::move(*outcome.result));
  });
}

// Adjacent literals join into one JSON text, so the macros must expand to string literals.
// $maxWaitSeconds is not valid JSON until parseSchema in tools.cpp puts the number in.
constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "until": {"type": "string", "enum": ["found", "gone", "windowOpen", "windowClosed", "focusChanged", "pixelsChanged", "pixelsSettled"],
            "description": "found / gone: an element matching \"query\" is there / is no longer there. windowOpen / windowClosed: a window matching \"window\" is on screen / is not (without \"window\": a new window appears / one of the present windows goes away). focusChanged: the focused element changes. pixelsChanged / pixelsSettled: the picture of window \"windowId\" (or of its \"region\") differs from the first / has not changed for \"quiet\" seconds (a reply arriving, a spinner stopping)."},
  "windowId": {"type": "integer", "minimum": 1, "description": "For pixelsChanged and pixelsSettled: the window to watch (list_windows)."},
  "region": {"type": "object", "description": "For pixelsChanged and pixelsSettled: only this part of the window, in points from its top left corner.",
    "properties": {"x": {"type": "number"}, "y": {"type": "number"}, "w": {"type": "number", "minimum": 1}, "h": {"type": "number", "minimum": 1}},
    "required": ["x", "y", "w", "h"], "additionalProperties": false},
  "quiet": {"type": "number", "minimum": 0.25, "maximum": 30, "description": "For pixelsSettled: seconds without a change (default 1)."},
  "query": {"type": "object", "description": "For found and gone: what the element is, as in find_elements.",
            "properties": {)" DESKHAND_QUERY_PROPERTIES R"(}, "additionalProperties": false},
  "window": {"type": "object", "description": "For windowOpen and windowClosed: the window, by \"windowId\" and/or a part of its \"title\" (case-insensitive).",
             )" DESKHAND_WINDOW_PROPERTIES R"(},
  "timeout": {"type": "number", "minimum": 0, "maximum": $maxWaitSeconds, "description": "Seconds to wait at most (default 5)."}
  }, "required": ["until"], "additionalProperties": false})";

// The two routes fill different fields: a pixel wait gives no elements, window or focused.
constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {
      "until": {"type": "string"}, "pid": {"type": "integer"}, "windowId": {"type": "integer"}, "matched": {"type": "boolean"},
      "timedOut": {"type": "boolean"}, "cancelled": {"type": "boolean"}, "elapsedMs": {"type": "number"},
      "checks": {"type": "integer"}, "elements": {"type": "array"}, "window": {"type": ["object", "null"]},
      "focused": {"type": ["object", "null"]}}, "required": ["until", "matched"]})";

}  // namespace

// clang-format off
extern const Tool kWaitForTool{
    "wait_for", "Wait for a condition",
    "Waits until an element matching a query appears or goes away, a window opens or closes, the focus moves, or "
     "a window's pixels change or stop changing, "
     "at most \"timeout\" seconds (default 5, at most 60). Answers with what matched and how long it took. "
     "Cancelling the request ends the wait.",
    kInputSchema, kOutputSchema, true, false, true, waitFor};
// clang-format on

}  // namespace deskhand::mcp
