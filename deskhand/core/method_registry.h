#pragma once

// The method table: one row per protocol method (name, the queue it runs on, whether the
// window guard runs first, its handler), and the failures those methods answer with. Each
// feature adds its own rows and its own failures from its own folder (registerWindowMethods
// and the like); the composition root calls those functions before the reader starts. The
// table is read-only from then on, so it needs no lock.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "deskhand/core/json.h"
#include "deskhand/core/reply.h"
#include "deskhand/core/service_error.h"

namespace deskhand {

enum class RunsOn {
  callingWorker,  // a worker of the concurrent pool runs the request
  mainThread,     // the body runs on the main thread while the worker waits
  serialQueue,    // the kernel's serial queue, one request at a time in arrival order
};

inline constexpr bool kGuarded = true;
inline constexpr bool kUnguarded = false;

// The handler of a row that runs on a worker or the serial queue: the params in, the result
// out, or a ServiceError (or any exception whose what() is the message) thrown.
using MethodHandler = std::function<JsonValue(const JsonObject& params)>;
// The handler of a main-thread row runs its parameter checks on the worker and returns the
// body, which the dispatcher then runs on the main thread.
using MainBody = std::function<JsonValue()>;
using MainHandler = std::function<MainBody(const JsonObject& params)>;
// The handler of a row that answers later (it waits): it starts on a worker, may throw while
// it checks its params, and then answers through reply, its continuations running through
// reply.scheduler() so that no thread is held while it waits.
using AsyncHandler = std::function<void(const JsonObject& params, Reply reply)>;

struct MethodRow {
  std::string name;
  RunsOn runsOn = RunsOn::callingWorker;
  bool guarded = false;   // the window guard runs before anything else of the method
  MethodHandler handler;  // rows that run on a worker or the serial queue
  MainHandler onMain;     // rows that run on the main thread
  AsyncHandler onAsync;   // rows that answer later
  // Answered by the reader as soon as the line is read, without a hand-off to a worker: for
  // rows whose whole work is a few microseconds and never waits, locks or touches the desktop.
  bool quick = false;
  // A quick row whose result never changes: that result, serialised once (the handler returns
  // the same value).
  std::string constantResult;
};

// The window guard as the dispatcher sees it: nullopt when the request may go on, otherwise
// the result to answer at once (nothing of the method runs).
using WindowGuardCheck = std::function<std::optional<JsonValue>(const JsonObject& params)>;

class MethodRegistry {
 public:
  // A table with no rows and the kernel's own failures.
  MethodRegistry();
  MethodRegistry(const MethodRegistry& other)
      : rows_(other.rows_), errors_(other.errors_), windowGuard_(other.windowGuard_) {
    index();
  }
  MethodRegistry& operator=(const MethodRegistry& other) {
    if (this != &other) {
      rows_ = other.rows_;
      errors_ = other.errors_;
      windowGuard_ = other.windowGuard_;
      index();
    }
    return *this;
  }
  MethodRegistry(MethodRegistry&& other) noexcept = default;  // the rows keep their place
  MethodRegistry& operator=(MethodRegistry&& other) noexcept = default;
  // A row that runs on a worker or on the serial queue.
  void add(std::string name, RunsOn runsOn, bool guarded, MethodHandler handler);
  // A row whose body runs on the main thread.
  void addOnMain(std::string name, bool guarded, MainHandler handler);
  // A row the reader answers itself (MethodRow::quick).
  void addQuick(std::string name, MethodHandler handler);
  // A quick row whose result is always `result`, whatever the params.
  void addConstant(std::string name, JsonValue result);
  // A row that starts on a worker and answers later.
  void addAsync(std::string name, bool guarded, AsyncHandler handler);

  // Failures the registering feature declares. A code belongs to one failure: a second
  // declaration with the same domain and code is refused (hosts tell failures apart by their
  // codes) unless both say they share it; registering the same declaration again is not.
  void addErrors(std::span<const ErrorCode* const> errors);
  std::span<const ErrorCode* const> errors() const { return errors_; }

  // The check run before every guarded row. Guarded rows need one.
  void setWindowGuard(WindowGuardCheck check) { windowGuard_ = std::move(check); }
  const WindowGuardCheck& windowGuard() const { return windowGuard_; }

  // The first row with exactly this name, or nullptr.
  const MethodRow* find(std::string_view name) const;
  std::span<const MethodRow> rows() const { return rows_; }

 private:
  void addRow(MethodRow row);
  void index();

  std::vector<MethodRow> rows_;
  std::vector<const ErrorCode*> errors_;
  // Each name's row (the first with it) in rows_, rebuilt when rows are added.
  std::unordered_map<std::string_view, size_t> byName_;
  WindowGuardCheck windowGuard_;
};

// A handler that calls method(state, params): a feature's state bound to one of its methods at
// registration. The state outlives the table.
template <class State>
MethodHandler bound(State& state, JsonValue (*method)(State&, const JsonObject&)) {
  return [&state, method](const JsonObject& params) { return method(state, params); };
}
template <class State>
MainHandler boundOnMain(State& state, MainBody (*method)(State&, const JsonObject&)) {
  return [&state, method](const JsonObject& params) { return method(state, params); };
}

// "ping": the service's name and the versions of the protocol features this build speaks.
void registerPingMethod(MethodRegistry& methods);

}  // namespace deskhand
