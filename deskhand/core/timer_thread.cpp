/*
 * Runs delayed and posted tasks on one thread that drives an event loop, kept from returning while
 * idle by a work guard.
 */
#include "deskhand/core/timer_thread.h"

#include <memory>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace deskhand {

TimerThread::TimerThread() : work_(asio::make_work_guard(loop_)), thread_([this] { loop_.run(); }) {}

TimerThread::~TimerThread() {
  work_.reset();
  loop_.stop();
  thread_.join();
}

void TimerThread::runAfter(std::chrono::steady_clock::duration delay, Task task) {
  auto timer = std::make_shared<asio::steady_timer>(loop_, delay);
  // The handler shares ownership of the timer, whose destruction would cancel the wait.
  timer->async_wait([timer, task = std::move(task)](const asio::error_code& ec) {
    if (!ec) task();
  });
}

void TimerThread::post(Task task) { asio::post(loop_, std::move(task)); }

}  // namespace deskhand
