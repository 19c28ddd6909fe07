#pragma once

// The answer of a request that finishes later (a wait), and where its continuation runs.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "deskhand/core/cancellation.h"
#include "deskhand/core/json.h"
#include "deskhand/core/queues.h"
#include "deskhand/core/service_error.h"

namespace deskhand {

// How one request ended: its result, or the text its response carries as "error".
struct RequestOutcome {
  std::optional<JsonValue> result;
  std::string error;
  std::optional<ServiceError> failure;  // the failure itself, when it was a ServiceError
};
using RequestCompletion = std::function<void(RequestOutcome)>;

// Runs the continuations of requests that wait: task, after delay, on a worker. Nothing waits
// in between (the kernel keeps a timer on its main loop). A task whose time never comes (the
// service stops first) is destroyed without being run.
class Scheduler {
 public:
  virtual void runAfter(std::chrono::steady_clock::duration delay, Task task) = 0;
  // Runs task soon on a worker: work handed over from a thread that must not be held (a
  // completion of the platform).
  virtual void post(Task task) = 0;

 protected:
  ~Scheduler() = default;
};

// Given once, from any thread. Copies share one answer; when the last copy goes without
// answering, the request fails with the generic text, so that no request is left without a
// response. cancel() is cancelled when the request should end early (end of input, a client
// that gave up).
class Reply {
 public:
  Reply(RequestCompletion done, std::shared_ptr<CancelSignal> cancel, Scheduler& scheduler);

  void succeed(JsonValue result) const;
  // The message of a ServiceError, or what() of another exception.
  void fail(const std::exception& error) const;
  // The same for a caught exception; one that is no std::exception gets the generic text.
  void fail(std::exception_ptr error) const;
  // Whether the answer has been given.
  bool answered() const;
  const std::shared_ptr<CancelSignal>& cancel() const { return cancel_; }
  Scheduler& scheduler() const { return *scheduler_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<CancelSignal> cancel_;
  Scheduler* scheduler_;
};

// Starts a request that answers later and waits for its answer: returns the result, or throws
// the failure (a ServiceError as it was, anything else as std::runtime_error with its text).
// Continuations run on scheduler, which must not be the calling thread's.
JsonValue awaitAnswer(Scheduler& scheduler, const std::function<void(Reply)>& start,
                      std::shared_ptr<CancelSignal> cancel = nullptr);

}  // namespace deskhand
