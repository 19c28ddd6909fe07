#include "deskhand/core/queues.h"

#include <algorithm>

namespace deskhand {

WorkerPool::WorkerPool(std::chrono::milliseconds idleTimeout) : idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> toJoin;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    wake_.wait(lock, [&] { return threads_ == 0; });
    toJoin.swap(finished_);
  }
  for (auto& t : toJoin) t.join();
}

void WorkerPool::submit(Task task) {
  std::vector<std::thread> toJoin;
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

void WorkerPool::workerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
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
    bool woke = wake_.wait_for(lock, idleTimeout_, [&] { return !tasks_.empty() || stopping_; });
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
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
      if (tasks_.empty()) return;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SerialQueue::submit(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
