#pragma once

// Cancellation of a request that waits: whoever waits registers what to do, whoever cancels
// (the end of input, a client that gave up) runs it.

#include <functional>
#include <utility>
#include <vector>

#include "deskhand/base/mutex.h"

namespace deskhand {

// A one-shot, thread-safe signal. Callbacks run once, on the thread that cancels (or at once on
// the registering thread when the signal was already cancelled), never under the signal's lock.
class CancelSignal {
 public:
  void cancel() {
    std::vector<std::function<void()>> callbacks;
    {
      MutexLock lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      callbacks.swap(callbacks_);
    }
    for (auto& callback : callbacks) callback();
  }

  bool cancelled() const {
    MutexLock lock(mutex_);
    return cancelled_;
  }

  void onCancel(std::function<void()> callback) {
    {
      MutexLock lock(mutex_);
      if (!cancelled_) {
        callbacks_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

 private:
  mutable Mutex mutex_;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  std::vector<std::function<void()>> callbacks_ GUARDED_BY(mutex_);
};

}  // namespace deskhand
