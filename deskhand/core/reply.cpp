/*
 * Delivers the single outcome of a request that may finish on another thread. Copies of a Reply
 * share one State, whose flag lets the first answer through and drops later ones. awaitAnswer
 * turns this back into a blocking call by passing the outcome through a promise.
 */
#include "deskhand/core/reply.h"

#include <future>
#include <stdexcept>

namespace deskhand {

struct Reply::State {
  explicit State(RequestCompletion done) : done(std::move(done)) {}
  // Runs on whichever thread drops the last copy. A destructor is noexcept, so a completion that
  // throws here ends the process.
  ~State() {
    if (!answered.exchange(true)) {
      done(RequestOutcome{std::nullopt, ServiceError(kUnexpectedError).message(), std::nullopt});
    }
  }
  void answer(RequestOutcome outcome) {
    // The flag is set before done runs, so answered() can be true while the completion is still
    // working.
    if (!answered.exchange(true)) done(std::move(outcome));
  }
  std::atomic<bool> answered{false};
  RequestCompletion done;
};

Reply::Reply(RequestCompletion done, std::shared_ptr<CancelSignal> cancel, Scheduler& scheduler)
    : state_(std::make_shared<State>(std::move(done))), cancel_(std::move(cancel)), scheduler_(&scheduler) {}

void Reply::succeed(JsonValue result) const { state_->answer(RequestOutcome{std::move(result), {}, std::nullopt}); }

void Reply::fail(const std::exception& error) const {
  // Keeping the ServiceError lets awaitAnswer rethrow it typed; a runtime_error("boom") leaves
  // only the text "boom".
  if (const auto* serviceError = dynamic_cast<const ServiceError*>(&error)) {
    state_->answer(RequestOutcome{std::nullopt, serviceError->message(), *serviceError});
  } else {
    state_->answer(RequestOutcome{std::nullopt, error.what(), std::nullopt});
  }
}

void Reply::fail(std::exception_ptr error) const {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    fail(e);
  } catch (...) {
    fail(ServiceError(kUnexpectedError));
  }
}

bool Reply::answered() const { return state_->answered.load(); }

JsonValue awaitAnswer(Scheduler& scheduler, const std::function<void(Reply)>& start,
                      std::shared_ptr<CancelSignal> cancel) {
  // Shared, so the promise outlives this frame if the answering thread is still inside set_value
  // when get() returns.
  auto answer = std::make_shared<std::promise<RequestOutcome>>();
  if (!cancel) cancel = std::make_shared<CancelSignal>();
  std::future<RequestOutcome> outcome = answer->get_future();
  {
    // Only start's copies may remain while the answer is awaited: when the last goes
    // unanswered, the generic failure is the answer.
    const Reply reply([answer](RequestOutcome outcome) { answer->set_value(std::move(outcome)); }, std::move(cancel),
                      scheduler);
    try {
      start(reply);
    } catch (...) {
      // Has no effect if start answered before it threw.
      reply.fail(std::current_exception());
    }
  }
  RequestOutcome done = outcome.get();
  if (done.failure) throw *done.failure;
  if (!done.result) throw std::runtime_error(done.error);
  return std::move(*done.result);
}

}  // namespace deskhand
