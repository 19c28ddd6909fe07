#include "deskhand/core/queues.h"

#include <algorithm>

namespace deskhand {

namespace {

// Takes the first of the tasks (guarded by the held lock), runs it outside the lock, and takes
// the lock again. The task's captures are destroyed before the lock is taken. (The analysis
// cannot follow a lock held by the caller into a helper; both callers hold it.)
void runFirst(MutexLock& lock, std::deque<Task>& tasks) NO_THREAD_SAFETY_ANALYSIS {
  Task task = std::move(tasks.front());
  tasks.pop_front();
  lock.unlock();
  task();
  task = nullptr;
  lock.lock();
}

}  // namespace

WorkerPool::WorkerPool(std::chrono::milliseconds idleTimeout) : idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> toJoin;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    while (threads_ != 0) lock.wait(wake_);
    toJoin.swap(finished_);
  }
  for (auto& t : toJoin) t.join();
}

void WorkerPool::submit(Task task) {
  std::vector<std::thread> toJoin;
  {
    MutexLock lock(mutex_);
    tasks_.push_back(std::move(task));
    submitted_.fetch_add(1, std::memory_order_release);
    toJoin.swap(finished_);
    if (idle_ >= tasks_.size()) {
      wake_.notify_one();
    } else if (threads_ < kMaxThreads) {
      ++threads_;
      running_.emplace_back([this] { workerLoop(); });
    }
  }
  for (auto& t : toJoin) t.join();
}

size_t WorkerPool::threadCount() {
  MutexLock lock(mutex_);
  return threads_;
}

void WorkerPool::workerLoop() {
  MutexLock lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      runFirst(lock, tasks_);
      continue;
    }
    if (stopping_) break;
    ++idle_;
    // Watch for new work briefly before sleeping.
    const uint64_t seen = submitted_.load(std::memory_order_acquire);
    lock.unlock();
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (submitted_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < spinUntil) {
      std::this_thread::yield();
    }
    lock.lock();
    const auto idleUntil = std::chrono::steady_clock::now() + idleTimeout_;
    bool woke = true;
    while (tasks_.empty() && !stopping_) {
      if (!lock.waitUntil(wake_, idleUntil)) {
        woke = !tasks_.empty() || stopping_;
        break;
      }
    }
    --idle_;
    if (!woke) break;  // idle too long
  }
  // Hand this thread over to be joined by whoever comes next.
  auto self = std::find_if(running_.begin(), running_.end(),
                           [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  if (self != running_.end()) {
    finished_.push_back(std::move(*self));
    running_.erase(self);
  }
  --threads_;
  wake_.notify_all();
}

SerialQueue::SerialQueue() {
  thread_ = std::thread([this] { run(); });
}

void SerialQueue::run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (tasks_.empty() && !stopping_) lock.wait(wake_);
    if (tasks_.empty()) return;
    runFirst(lock, tasks_);
  }
}

SerialQueue::~SerialQueue() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SerialQueue::submit(Task task) {
  {
    MutexLock lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::runAndWait(Task task) {
  std::promise<void> done;
  submit([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace deskhand
