#include "deskhand/core/reply.h"

namespace deskhand {

struct Reply::State {
  explicit State(RequestCompletion done) : done(std::move(done)) {}
  ~State() {
    if (!answered.exchange(true)) {
      done(RequestOutcome{std::nullopt, ServiceError(ComputerUseError::unexpected).message(), std::nullopt});
    }
  }
  void answer(RequestOutcome outcome) {
    if (!answered.exchange(true)) done(std::move(outcome));
  }
  std::atomic<bool> answered{false};
  RequestCompletion done;
};

Reply::Reply(RequestCompletion done, std::shared_ptr<CancelSignal> cancel, Scheduler& scheduler)
    : state_(std::make_shared<State>(std::move(done))), cancel_(std::move(cancel)), scheduler_(&scheduler) {}

void Reply::succeed(JsonValue result) const { state_->answer(RequestOutcome{std::move(result), {}, std::nullopt}); }

void Reply::fail(const std::exception& error) const {
  if (const auto* serviceError = dynamic_cast<const ServiceError*>(&error)) {
    state_->answer(RequestOutcome{std::nullopt, serviceError->message(), *serviceError});
  } else {
    state_->answer(RequestOutcome{std::nullopt, error.what(), std::nullopt});
  }
}

}  // namespace deskhand
