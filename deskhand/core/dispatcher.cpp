#include "deskhand/core/dispatcher.h"

#include <future>
#include <memory>
#include <stdexcept>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "deskhand/core/params.h"
#include "deskhand/core/service_error.h"

namespace deskhand {

namespace {

JsonValue run(const MethodRegistry& methods, MainThread& mainThread, const MethodRow& row, const JsonObject& params) {
  if (row.runsOn == RunsOn::mainThread) {
    MainBody body = row.onMain(params);
    return mainThread.run(body);
  }
  return row.handler(params);
}

// Continuations of waits started through handle(): on the main loop itself.
class MainLoopScheduler final : public Scheduler {
 public:
  explicit MainLoopScheduler(asio::io_context& loop) : loop_(loop) {}
  void runAfter(std::chrono::steady_clock::duration delay, Task task) override {
    auto timer = std::make_shared<asio::steady_timer>(loop_, delay);
    timer->async_wait([timer, task = std::move(task)](const asio::error_code& ec) {
      if (!ec) task();
    });
  }
  void post(Task task) override { asio::post(loop_, std::move(task)); }

 private:
  asio::io_context& loop_;
};

}  // namespace

void dispatch(const MethodRegistry& methods, MainThread& mainThread, const JsonObject& request, Reply reply) {
  try {
    const std::string method = stringParam(request, "method").value_or("");
    static const JsonObject kNoParams;
    const JsonObject* params = objectParam(request, "params");
    if (!params) params = &kNoParams;

    const MethodRow* row = methods.find(method);
    if (!row) throw ServiceError(kUnknownMethod, "Unknown method " + method);
    if (row->guarded) {
      if (!methods.windowGuard()) throw std::logic_error("guarded method without a window guard: " + method);
      if (std::optional<JsonValue> refusal = methods.windowGuard()(*params)) return reply.succeed(std::move(*refusal));
    }
    if (row->onAsync) return row->onAsync(*params, reply);
    reply.succeed(run(methods, mainThread, *row, *params));
  } catch (const std::exception& e) {
    reply.fail(e);
  } catch (...) {
    reply.fail(ServiceError(kUnexpectedError));
  }
}

RequestOutcome dispatchQuick(const MethodRow& row, const JsonObject& request) {
  try {
    static const JsonObject kNoParams;
    const JsonObject* params = objectParam(request, "params");
    if (!params) params = &kNoParams;
    return RequestOutcome{row.handler(*params), {}, std::nullopt};
  } catch (const ServiceError& e) {
    return RequestOutcome{std::nullopt, e.message(), e};
  } catch (const std::exception& e) {
    return RequestOutcome{std::nullopt, e.what(), std::nullopt};
  } catch (...) {
    const ServiceError unexpected(kUnexpectedError);
    return RequestOutcome{std::nullopt, unexpected.message(), unexpected};
  }
}

JsonValue handle(const MethodRegistry& methods, MainThread& mainThread, const JsonObject& request) {
  MainLoopScheduler loopScheduler(mainThread.loop());  // a wait answers before handle returns
  return handle(methods, mainThread, request, loopScheduler);
}

JsonValue handle(const MethodRegistry& methods, MainThread& mainThread, const JsonObject& request,
                 Scheduler& scheduler) {
  return awaitAnswer(scheduler, [&](Reply reply) { dispatch(methods, mainThread, request, std::move(reply)); });
}

}  // namespace deskhand
