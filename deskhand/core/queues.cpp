#include "deskhand/core/queues.h"

#include <algorithm>

namespace deskhand {

namespace {

// Tells the core this thread waits in a loop (it lets a sibling hyper-thread run meanwhile).
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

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

WorkerPool::WorkerPool(std::chrono::milliseconds idleTimeout)
    : coreThreads_(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4)), idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> toJoin;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    growerWake_.notify_all();
    // Queued tasks still run: with every thread busy, one more is started for them.
    if (queued_ != 0 && idle_ == 0 && threads_ < kMaxThreads) startThread();
    while (threads_ != 0 || growerRunning_) lock.wait(wake_);
    toJoin.swap(finished_);
  }
  for (auto& t : toJoin) t.join();
}

void WorkerPool::startThread() {
  ++threads_;
  peakThreads_ = std::max(peakThreads_, threads_);
  running_.emplace_back([this] { workerLoop(); });
}

void WorkerPool::retireCurrentThread() {
  // Hand this thread over to be joined by whoever comes next.
  auto self = std::find_if(running_.begin(), running_.end(),
                           [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  if (self != running_.end()) {
    finished_.push_back(std::move(*self));
    running_.erase(self);
  }
}

Task WorkerPool::takeNext() {
  std::deque<Queued>& requests = lanes_[static_cast<int>(Lane::requests)];
  std::deque<Queued>& continuations = lanes_[static_cast<int>(Lane::continuations)];
  std::deque<Queued>* from = &requests;
  if (requests.empty() || (continuationNext_ && !continuations.empty())) from = &continuations;
  continuationNext_ = from == &requests;  // the other lane next time, when it has work
  Task task = std::move(from->front().task);
  from->pop_front();
  --queued_;
  return task;
}

std::chrono::steady_clock::time_point WorkerPool::oldestQueued() {
  const std::deque<Queued>& requests = lanes_[static_cast<int>(Lane::requests)];
  const std::deque<Queued>& continuations = lanes_[static_cast<int>(Lane::continuations)];
  if (requests.empty()) return continuations.front().since;
  if (continuations.empty()) return requests.front().since;
  return std::min(requests.front().since, continuations.front().since);
}

void WorkerPool::submit(Task task, Lane lane) {
  std::vector<std::thread> toJoin;
  {
    MutexLock lock(mutex_);
    lanes_[static_cast<int>(lane)].push_back({std::move(task), std::chrono::steady_clock::now()});
    ++queued_;
    toJoin.swap(finished_);
    if (idle_ >= queued_) {
      // A spinning worker takes the task without a wake-up; a sleeping one is woken only for
      // what the spinners cannot take.
      if (queued_ > spinning_) wake_.notify_one();
    } else if (threads_ < coreThreads_) {
      startThread();
    } else if (!growerRunning_) {
      growerRunning_ = true;
      running_.emplace_back([this] { growerLoop(); });
    } else if (queued_ == 1) {
      growerWake_.notify_one();
    }
  }
  // Counted once the lock is free: a spinner that sees it then takes the lock without waiting.
  submitted_.fetch_add(1, std::memory_order_release);
  for (auto& t : toJoin) t.join();
}

size_t WorkerPool::threadCount() {
  MutexLock lock(mutex_);
  return threads_;
}

size_t WorkerPool::peakThreadCount() {
  MutexLock lock(mutex_);
  return peakThreads_;
}

void WorkerPool::growerLoop() {
  MutexLock lock(mutex_);
  for (;;) {
    const auto idleUntil = std::chrono::steady_clock::now() + idleTimeout_;
    bool timedOut = false;
    while (queued_ == 0 && !stopping_ && !timedOut) timedOut = !lock.waitUntil(growerWake_, idleUntil);
    if (stopping_ || queued_ == 0) break;
    const auto due = std::max(oldestQueued(), lastFinished_) + kGrowAfter;
    if (std::chrono::steady_clock::now() < due) {
      lock.waitUntil(growerWake_, due);
      continue;
    }
    // The head has waited too long and no worker has finished anything meanwhile: every
    // worker is held by something that takes time.
    if (idle_ < queued_ && threads_ < kMaxThreads) {
      startThread();
      // Give the new thread its moment to take the head before looking again.
      lock.waitUntil(growerWake_, std::chrono::steady_clock::now() + kGrowAfter);
    } else {
      lock.waitUntil(growerWake_, std::chrono::steady_clock::now() + kGrowAfter);
    }
  }
  growerRunning_ = false;
  retireCurrentThread();
  wake_.notify_all();
}

void WorkerPool::spinUntilSubmitted(uint64_t seen) const {
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (submitted_.load(std::memory_order_acquire) != seen) return;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

void WorkerPool::workerLoop() {
  MutexLock lock(mutex_);
  for (;;) {
    if (queued_ != 0) {
      Task task = takeNext();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      lastFinished_ = std::chrono::steady_clock::now();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    if (spinning_ < kSpinners) {
      // Watch for new work briefly before sleeping: a request that comes right after another
      // (a host that sends the next as soon as it has the answer) then starts without a
      // wake-up. One worker at a time watches, and only for kSpinFor after its last task.
      ++spinning_;
      const uint64_t seen = submitted_.load(std::memory_order_acquire);
      lock.unlock();
      spinUntilSubmitted(seen);
      lock.lock();
      --spinning_;
      if (queued_ == 0 && !stopping_ && submitted_.load(std::memory_order_acquire) != seen) {
        // Another worker took what came: watch again.
        --idle_;
        continue;
      }
    }
    const auto idleUntil = std::chrono::steady_clock::now() + idleTimeout_;
    bool woke = true;
    while (queued_ == 0 && !stopping_) {
      if (!lock.waitUntil(wake_, idleUntil)) {
        woke = queued_ != 0 || stopping_;
        break;
      }
    }
    --idle_;
    if (!woke) break;  // idle too long
  }
  retireCurrentThread();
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
