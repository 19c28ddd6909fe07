// Running waits: their deadlines and cancellation, and the shared, spaced looks of the waits on one application.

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

}  // namespace deskhand
