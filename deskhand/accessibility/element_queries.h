#pragma once

// Element queries: "findElements" lists the elements of an application's tree that match a
// query, with their paths; "waitFor" looks again and again until a query matches (or stops
// matching), a window opens or closes, or the focus moves. Both walk the same roots as a tree
// snapshot and build the same rows, so a protected value is never requested, and never
// matched either.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/core/json.h"
#include "deskhand/core/reply.h"
#include "deskhand/core/service_error.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// What an element must be to match; members that are absent do not constrain. Texts are kept
// lower-cased.
struct ElementQuery {
  std::optional<std::string> role;     // "AXRole" equal, ignoring case, the "AX" prefix optional
  std::optional<std::string> subrole;  // "AXSubrole" likewise
  std::optional<std::string> title;        // "AXTitle" contains
  std::optional<std::string> description;  // "AXDescription" contains
  std::optional<std::string> value;        // "AXValue" contains (never for a protected field)
  std::optional<std::string> text;         // the label or the value contains
  std::optional<bool> enabled;  // "AXEnabled" (an element without it counts as enabled)
  std::optional<bool> focused;  // "AXFocused"

  bool empty() const;
};

// Walk bounds of a query.
struct ElementQueryLimits {
  size_t maxResults = 50;
  int64_t maxDepth = 30;
  size_t maxVisited = 5000;
};

inline constexpr size_t kMaxQueryResults = 2000;
inline constexpr size_t kMaxQueryVisited = 5000;

// Reads the members of a query from object (the params of "findElements", the "query" object of
// "waitFor"). Throws ServiceError(invalidCode, "Invalid element query: ...") when a member has
// the wrong type or no member constrains anything.
ElementQuery elementQueryFrom(const JsonObject& object, const ErrorCode& invalidCode);
ElementQueryLimits elementQueryLimitsFrom(const JsonObject& object, const ErrorCode& invalidCode);

struct ElementMatches {
  bool scopeMatched = false;  // as in a tree snapshot: no "window" filter, or one window matched
  JsonArray elements;         // tree rows of the matching elements, in tree order
  size_t visited = 0;         // elements looked at
  // Why the walk stopped before the end: "maxResults", "maxVisited", or what cut it short
  // (walkCutName); "" when it went through.
  std::string truncatedReason;
  bool notResponding() const { return truncatedReason == "notResponding"; }
};

// The matching elements among the roots the "window" member of scope selects. Throws the
// "application not responding" error when the application did not answer the read of its
// windows.
ElementMatches findMatchingElements(platform::Platform& platform, const platform::RunningApplication& app,
                                    const ElementQuery& query, const JsonObject& scope,
                                    const ElementQueryLimits& limits);

// {"id", "name", "pid", "trusted", "scopeMatched", "elements", "visited", "truncated"} plus
// "truncatedReason" when truncated.
JsonObject nativeFindElements(platform::Platform& platform, const platform::RunningApplication& app,
                              const JsonObject& params, const ErrorCode& invalidCode);

// The path of a live element of process pid ("w0.2.1", "a0.3"), found by walking up its
// parents; nullopt when it is not under a window or a child of the application.
std::optional<std::string> elementPathOf(platform::Accessibility& ax, int32_t pid, const platform::Element& element);

// ---- Waiting ----

enum class WaitUntil { found, gone, windowOpen, windowClosed, focusChanged };

inline constexpr double kDefaultWaitSeconds = 5;
inline constexpr double kMaxWaitSeconds = 60;

// One wait: the condition and what the world looked like when it began.
struct WaitCondition {
  WaitUntil until = WaitUntil::found;
  std::string untilName;  // as the request named it
  ElementQuery query;
  JsonObject scope;  // the "window" member of the query: the windows its walk looks in
  ElementQueryLimits limits;
  std::optional<std::string> windowTitle;  // lower-cased: a window whose title contains it
  std::optional<uint32_t> windowId;
  std::chrono::milliseconds timeout{5000};
  // Captured by beginWait.
  std::set<uint32_t> initialWindows;    // on-screen windows of the app when the wait began
  platform::Element initialFocus;       // the focused element when the wait began (may be null)
};

// Reads a wait from the params of "waitFor". Throws ServiceError(invalidCode, "Invalid wait
// condition: ...") on a bad member.
WaitCondition waitConditionFrom(const JsonObject& params, const ErrorCode& invalidCode);

// Takes what the condition compares against later (windows present, the focused element).
void beginWait(platform::Platform& platform, const platform::RunningApplication& app, WaitCondition& condition);

// One look: the members the answer carries when the condition holds, nullopt when it does not.
// A look the application did not answer is no answer either way: it throws the "application
// not responding" error (never a match, "gone" included).
std::optional<JsonObject> checkWaitCondition(platform::Platform& platform, const platform::RunningApplication& app,
                                             const WaitCondition& condition);

// What one look said of one condition: the members of the answer when it holds; the
// "application not responding" error when the application did not answer the look.
struct WaitLookResult {
  std::optional<JsonObject> details;
  std::optional<ServiceError> unanswered;
};
// One look for many conditions on one application, as each alone would see it, with every read
// made once: one walk per "window" scope for the element conditions, one read of the window
// list, one of the focus.
std::vector<WaitLookResult> checkWaitConditions(platform::Platform& platform, const platform::RunningApplication& app,
                                                std::span<const WaitCondition* const> conditions);

// How a wait ended.
enum class WaitEnd { matched, timedOut, cancelled };

// {"until", "pid", "matched", "timedOut", "cancelled", "elapsedMs", "checks"} plus the details
// of the match.
JsonObject waitResult(const WaitCondition& condition, const platform::RunningApplication& app, WaitEnd end,
                      std::chrono::milliseconds elapsed, int64_t checks, JsonObject details = {});

}  // namespace deskhand

namespace deskhand {

// Method "findElements".
JsonValue findElements(platform::Platform& platform, const JsonObject& params);
class ElementWait;

// The running waits of method "waitFor", process-wide. A wait answers when its condition holds,
// its time is up (at its deadline, whatever its looks are doing), or the request is cancelled;
// between two looks it holds no thread (the next look is scheduled through the reply's
// scheduler: a timer, then a worker). The waits on one application share its looks: one look
// (one walk of the tree per scope, one read of the window list, of the focus) serves every
// wait on it that is due, the next one at least 100 ms (and twice the look's time) after it
// ends (a new wait's first look comes 100 ms after the last look at most); and looks start at
// most 20 times a second whatever the applications, so that many waits never starve other
// requests.
class WaitLooks : public std::enable_shared_from_this<WaitLooks> {
 public:
  explicit WaitLooks(platform::Platform& platform);
  ~WaitLooks();
  WaitLooks(const WaitLooks&) = delete;
  WaitLooks& operator=(const WaitLooks&) = delete;

  // Method "waitFor". Made with std::make_shared: a scheduled look holds the object.
  void start(const JsonObject& params, Reply reply);
  // Looks made so far (each serves every wait on its application that was due).
  uint64_t looksMade() const;

  // For ElementWait: the wait looks with the next look at its application.
  void join(std::shared_ptr<ElementWait> wait) EXCLUDES(mutex_);

 private:
  struct Group {
    std::vector<std::shared_ptr<ElementWait>> due;     // waits for the next look
    bool planned = false;                              // a look is scheduled or under way
    bool running = false;                              // a look is under way
    std::chrono::steady_clock::time_point runningSince;
    bool sideRunning = false;                          // a look for new waits, beside a long one
    uint64_t generation = 0;                           // of the look planned last
    std::chrono::steady_clock::time_point plannedAt;   // when the planned look starts
    std::chrono::steady_clock::time_point nextAt;      // the next look of waits that looked
    std::chrono::steady_clock::time_point soonestAt;   // the next look of a new wait
  };
  void plan(int32_t pid, Group& group, Scheduler& scheduler, std::chrono::steady_clock::time_point earliest)
      REQUIRES(mutex_);
  void look(int32_t pid, uint64_t generation) EXCLUDES(mutex_);
  // A look for the new waits while a look that takes long is under way.
  void sideLook(int32_t pid) EXCLUDES(mutex_);
  // One look for waits on one application; the waits that go on.
  std::vector<std::shared_ptr<ElementWait>> lookFor(std::vector<std::shared_ptr<ElementWait>> waits)
      EXCLUDES(mutex_);
  // Plans the next look of the waits due, if any; forgets the application otherwise.
  void planNext(int32_t pid, Group& group, bool newWaits) REQUIRES(mutex_);

  platform::Platform& platform_;
  Mutex mutex_;
  std::map<int32_t, Group> groups_ GUARDED_BY(mutex_);  // by pid
  std::chrono::steady_clock::time_point nextLookAt_ GUARDED_BY(mutex_);
  std::atomic<uint64_t> looks_{0};
};

}  // namespace deskhand
