#pragma once

// Method bodies that pause without holding a thread.
//
// A body is a coroutine that returns AsyncMethod and takes its Reply among its parameters (by
// value). It runs on the calling worker until its first pause; `co_await pauseFor(reply, d)`
// gives the worker back, and the body goes on after d on a worker of the reply's scheduler (a
// timer on the main loop holds it meanwhile, not a thread). Its `co_return` value is the
// request's result; an exception it lets out is the request's failure, exactly as for a
// handler that returns.
//
// Parameters are copied into the coroutine's frame: take values (a params object, a Reply), or
// references to what outlives every request (the platform, a feature's context).

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "deskhand/core/json.h"
#include "deskhand/core/reply.h"

namespace deskhand {

namespace async_detail {

template <class T>
inline constexpr bool isReply = std::is_same_v<std::remove_cvref_t<T>, Reply>;

template <class First, class... Rest>
const Reply& replyAmong(const First& first, const Rest&... rest) {
  if constexpr (isReply<First>) {
    return first;
  } else {
    static_assert(sizeof...(Rest) > 0, "an AsyncMethod body takes a Reply among its parameters");
    return replyAmong(rest...);
  }
}

}  // namespace async_detail

class AsyncMethod {
 public:
  struct promise_type {
    template <class... Args>
    explicit promise_type(const Args&... args) : reply(async_detail::replyAmong(args...)) {}
    AsyncMethod get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_value(JsonValue result) { reply.succeed(std::move(result)); }
    void unhandled_exception() noexcept { reply.fail(std::current_exception()); }

    Reply reply;
  };
};

// Awaited by a body: resumes it after delay on a worker. A body whose pause never ends (the
// service stops first) is destroyed with the timer that held it: its Reply then answers with
// the generic failure.
class Pause {
 public:
  Pause(Scheduler& scheduler, std::chrono::steady_clock::duration delay) : scheduler_(scheduler), delay_(delay) {}

  bool await_ready() const noexcept { return delay_ <= std::chrono::steady_clock::duration::zero(); }
  void await_suspend(std::coroutine_handle<> body) {
    // The body may resume (and end, taking this awaiter with it) before runAfter returns: only
    // locals are used from here on.
    Scheduler& scheduler = scheduler_;
    const auto delay = delay_;
    auto held = std::make_shared<Suspended>(body);
    try {
      scheduler.runAfter(delay, [held] { std::exchange(held->body, {}).resume(); });
    } catch (...) {
      held->body = {};  // resumed by the caller with this exception
      throw;
    }
  }
  void await_resume() const noexcept {}

 private:
  struct Suspended {
    explicit Suspended(std::coroutine_handle<> b) : body(b) {}
    ~Suspended() {
      if (body) body.destroy();
    }
    Suspended(const Suspended&) = delete;
    Suspended& operator=(const Suspended&) = delete;
    std::coroutine_handle<> body;
  };

  Scheduler& scheduler_;
  std::chrono::steady_clock::duration delay_;
};

inline Pause pauseFor(const Reply& reply, std::chrono::steady_clock::duration delay) {
  return Pause(reply.scheduler(), delay);
}

}  // namespace deskhand
