#pragma once

// The method dispatcher: one table of every method the service answers.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "deskhand/core/cancellation.h"
#include "deskhand/core/json.h"
#include "deskhand/core/service_error.h"

namespace deskhand {

class Service;

enum class RunsOn {
  callingWorker,     // the worker that runs the request
  mainThread,        // the body runs on the main thread while the worker waits
  remoteInputQueue,  // the serial remote-input queue (chosen by the reader)
};

// A method body. Handlers of worker methods return the result. Handlers of main-thread
// methods run their parameter checks on the worker and return the body to run on the main
// thread.
using WorkerHandler = JsonValue (*)(Service& service, const JsonObject& params);
using MainBody = std::function<JsonValue()>;
using MainHandler = MainBody (*)(Service& service, const JsonObject& params);

// How one request ended: its result, or the text its response carries as "error".
struct RequestOutcome {
  std::optional<JsonValue> result;
  std::string error;
  std::optional<ServiceError> failure;  // the failure itself, when it was a ServiceError
};
using RequestCompletion = std::function<void(RequestOutcome)>;

// The answer of a request that finishes later (a wait): given once, from any thread. Copies
// share one answer; when the last copy goes without answering, the request fails with the
// generic text, so that no request is left without a response. cancel() is cancelled when the
// request should end early (end of input, a client that gave up).
class Reply {
 public:
  Reply(RequestCompletion done, std::shared_ptr<CancelSignal> cancel);

  void succeed(JsonValue result) const;
  // The message of a ServiceError, or what() of another exception.
  void fail(const std::exception& error) const;
  const std::shared_ptr<CancelSignal>& cancel() const { return cancel_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<CancelSignal> cancel_;
};

// A method that answers later. It may throw before it returns (its parameter checks); after
// that it answers through reply.
using AsyncHandler = void (*)(Service& service, const JsonObject& params, Reply reply);

struct MethodRow {
  std::string_view name;
  RunsOn runsOn;
  bool guarded;  // the window guard runs before anything else of the method
  WorkerHandler onWorker = nullptr;
  MainHandler onMain = nullptr;
  AsyncHandler onAsync = nullptr;
};

// The method table, in the order names are tested.
std::span<const MethodRow> methodTable();

// Runs one request: the method named by "method" with the object "params", and answers
// through reply (at once, or later for a method that waits).
void dispatch(Service& service, const JsonObject& request, Reply reply);

// dispatch, waiting for the answer. Throws ServiceError (or any exception whose what() is the
// message) on failure.
JsonValue handle(Service& service, const JsonObject& request);

// {"status": "stale-window", "posted": false, "windowChanged": true}
JsonObject staleWindowResult();

}  // namespace deskhand
