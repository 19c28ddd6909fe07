#pragma once

// Cancellation of a request that waits: whoever waits registers what to do, whoever cancels
// (the end of input, a client that gave up) runs it.

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace deskhand {

// A one-shot, thread-safe signal. Callbacks run once, on the thread that cancels (or at once on
// the registering thread when the signal was already cancelled), never under the signal's lock.
class CancelSignal {
 public:
  void cancel() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      callbacks.swap(callbacks_);
    }
    for (auto& callback : callbacks) callback();
  }

  bool cancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }

  void onCancel(std::function<void()> callback) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!cancelled_) {
        callbacks_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;                        // guarded by mutex_
  std::vector<std::function<void()>> callbacks_;  // guarded by mutex_
};

}  // namespace deskhand
