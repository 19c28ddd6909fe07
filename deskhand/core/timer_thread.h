#pragma once

// A Scheduler of its own, for code that answers later outside a running service (component
// tests, tools): one thread runs the timers and the continuations.

#include <chrono>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "deskhand/core/reply.h"

namespace deskhand {

class TimerThread final : public Scheduler {
 public:
  TimerThread();
  // Stops the thread; tasks whose time has not come are destroyed without being run.
  ~TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  void runAfter(std::chrono::steady_clock::duration delay, Task task) override;
  void post(Task task) override;

 private:
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace deskhand
