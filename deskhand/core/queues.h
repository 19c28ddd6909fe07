#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "deskhand/base/mutex.h"

namespace deskhand {

using Task = std::function<void()>;

// The concurrent queue: an elastic pool. A task starts at once on an idle thread, or on a new
// one while there are fewer threads than cores. Beyond that the pool grows only when work
// waits behind blocked workers: when the oldest queued task has waited kGrowAfter and no
// worker has finished a task for as long, a thread is added (up to kMaxThreads), so that a
// request that sleeps or waits never holds up another for long, while a burst of short
// requests (the workers finishing one after another) is served by the threads that exist.
// Nothing is dropped. Threads that stay idle for a while go away. The destructor runs every
// queued task, then joins all threads.
//
// Two lanes, each in arrival order: requests, and continuations (the next step of a request
// that paused or waited, due now). When both hold work, workers take from them in turn: a
// request that arrives while a thousand paused clicks go on at once starts after one of their
// steps, not after all of them, and the steps still get half of the pool under a flood of
// requests.
class WorkerPool {
 public:
  static constexpr size_t kMaxThreads = 64;
  static constexpr std::chrono::microseconds kGrowAfter{1000};
  // After its last task, one idle worker at a time watches for the next this long before it
  // sleeps (two to three pipe round trips here: the next request of a host that sends one as
  // soon as it has the last answer then starts without a wake-up). While such a host keeps
  // sending, that costs up to this much of one core per request; an idle pool uses none.
  static constexpr std::chrono::microseconds kSpinFor{50};
  static constexpr size_t kSpinners = 1;
  enum class Lane { requests = 0, continuations = 1 };

  explicit WorkerPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(10));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(Task task, Lane lane = Lane::requests) EXCLUDES(mutex_);
  size_t threadCount() EXCLUDES(mutex_);
  // The most threads the pool has had at once.
  size_t peakThreadCount() EXCLUDES(mutex_);

 private:
  struct Queued {
    Task task;
    std::chrono::steady_clock::time_point since;
  };
  void workerLoop() EXCLUDES(mutex_);
  // Watches the head of the queue while it is not empty and adds a thread when it waits too long.
  void growerLoop() EXCLUDES(mutex_);
  void startThread() REQUIRES(mutex_);
  // Returns once a task was submitted after `seen` was read, or kSpinFor has passed.
  void spinUntilSubmitted(uint64_t seen) const;
  void retireCurrentThread() REQUIRES(mutex_);
  // The next task, from the lanes in turn; queued_ must not be 0.
  Task takeNext() REQUIRES(mutex_);
  // When the oldest queued task was submitted; queued_ must not be 0.
  std::chrono::steady_clock::time_point oldestQueued() REQUIRES(mutex_);

  Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable growerWake_;
  std::deque<Queued> lanes_[2] GUARDED_BY(mutex_);  // by Lane
  size_t queued_ GUARDED_BY(mutex_) = 0;            // in both lanes
  bool continuationNext_ GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point lastFinished_ GUARDED_BY(mutex_);  // a worker last finished a task
  size_t threads_ GUARDED_BY(mutex_) = 0;
  size_t peakThreads_ GUARDED_BY(mutex_) = 0;
  size_t idle_ GUARDED_BY(mutex_) = 0;      // spinning or sleeping
  size_t spinning_ GUARDED_BY(mutex_) = 0;  // of the idle, watching submitted_
  bool growerRunning_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> finished_ GUARDED_BY(mutex_);  // exited threads awaiting join
  std::vector<std::thread> running_ GUARDED_BY(mutex_);
  const size_t coreThreads_;
  std::chrono::milliseconds idleTimeout_;
  // Submitted tasks, readable without the lock (counted after the lock is let go): an idle
  // worker watches it for a moment before it sleeps, so that a request arriving right after
  // another starts without a wake-up.
  std::atomic<uint64_t> submitted_{0};
};

// A serial queue: one dedicated thread runs tasks one at a time in arrival order.
class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();  // runs what is queued, then joins
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void submit(Task task) EXCLUDES(mutex_);
  // Submits a task and waits until it has run.
  void runAndWait(Task task) EXCLUDES(mutex_);

 private:
  void run() EXCLUDES(mutex_);

  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// The main thread's run loop: work submitted from other threads runs there, in order.
class MainThread {
 public:
  explicit MainThread(asio::io_context& loop) : loop_(loop) {}

  asio::io_context& loop() { return loop_; }
  // Marks the calling thread as the one that runs the loop.
  void adoptCurrentThread() { id_ = std::this_thread::get_id(); }
  bool isCurrent() const { return std::this_thread::get_id() == id_; }

  // Runs f on the main thread and waits for its value or its exception.
  template <class F>
  auto run(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (isCurrent()) return f();
    std::packaged_task<R()> task(std::forward<F>(f));
    std::future<R> result = task.get_future();
    asio::post(loop_, [&task] { task(); });
    return result.get();
  }

 private:
  asio::io_context& loop_;
  std::thread::id id_;
};

}  // namespace deskhand
