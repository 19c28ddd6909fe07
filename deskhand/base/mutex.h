#pragma once

// A plain mutex that clang's thread-safety analysis understands, its scoped lock, and waiting
// on a condition variable while holding it. Every field shared between threads names the
// Mutex that guards it with GUARDED_BY; the clang build checks the rules (-Wthread-safety).

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "deskhand/base/thread_annotations.h"

namespace deskhand {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. The waits release the mutex while they sleep and hold it again
// when they return, as std::condition_variable does; the caller re-checks its condition in a
// loop, in its own scope, where the analysis knows the mutex is held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (locked_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go for a while (to run work outside the lock) and takes it again.
  void unlock() RELEASE() {
    mutex_.unlock();
    locked_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    locked_ = true;
  }

  void wait(std::condition_variable& condition) {
    std::unique_lock<std::mutex> lock(mutex_.mutex_, std::adopt_lock);
    condition.wait(lock);
    lock.release();
  }
  // false when the time ran out.
  template <class Clock, class Duration>
  bool waitUntil(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> lock(mutex_.mutex_, std::adopt_lock);
    bool woken = condition.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <class Rep, class Period>
  bool waitFor(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& timeout) {
    return waitUntil(condition, std::chrono::steady_clock::now() + timeout);
  }

 private:
  Mutex& mutex_;
  bool locked_ = true;
};

}  // namespace deskhand
