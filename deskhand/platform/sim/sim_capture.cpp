/*
 * Answers window captures from the simulated world on two worker threads that share one queue
 * ordered by due time. A capture is posted as a task due at once. That task copies the window's
 * settings out of the world, asks the caller's sizing callback for a size, then completes, parks
 * the completion, or posts a second task for later. The picture is looked up at delivery, so a
 * delayed capture shows the window as it is by then. mutex_ guards the queue, the parked
 * completions and the stop flag, and is released while a task runs.
 */
#include "deskhand/platform/sim/sim_capture.h"

#include <algorithm>
#include <cmath>

#include "deskhand/platform/sim/sim_window_list.h"
#include "deskhand/platform/sim/sim_window_picture.h"

namespace deskhand::sim {

namespace {

platform::CaptureError captureErrorOf(const SimError& e) { return {e.domain, e.code, e.message}; }

// A failure of the simulated framework itself (a window gone, an impossible size).
platform::CaptureError streamError(const std::string& message) {
  return {"SimulatedScreenCapture", -3801, message};
}

}  // namespace

SimCapture::SimCapture(SimDesktop& desktop) : desktop_(desktop) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { run(); });
}

SimCapture::~SimCapture() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joining comes before the clearing below because a task still running may post another or park
  // its completion.
  for (auto& t : threads_) t.join();
  // Pending and hung completions are destroyed without being called.
  queue_.clear();
  hung_.clear();
}

void SimCapture::post(Clock::time_point when, std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    // Tasks with equal due times keep the order they were posted in, since a multimap inserts
    // after its equals.
    queue_.emplace(when, std::move(task));
  }
  wake_.notify_one();
}

void SimCapture::run() {
  MutexLock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (queue_.empty()) {
      lock.wait(wake_);
      continue;
    }
    auto first = queue_.begin();
    const Clock::time_point due = first->first;  // a copy: another thread may take the task meanwhile
    if (due > Clock::now()) {
      // Wakes early when a task is posted or the facility stops, so the loop starts over and looks
      // at the earliest task again.
      lock.waitUntil(wake_, due);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    queue_.erase(first);
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

bool SimCapture::windowCaptureAvailable() {
  return desktop_.withWorld([](World& world) { return world.osVersion.major >= 14; });
}

platform::WindowImageResult SimCapture::renderWindow(uint32_t windowId, int64_t width, int64_t height) {
  std::optional<WindowPicture> picture =
      desktop_.withWorld([&](World& world) { return windowPictureOf(world, windowId); });
  if (!picture) return streamError("The window is no longer available");
  // Dividing instead of multiplying avoids overflow: at width 16384 the limit is 2^28 / 16384 =
  // 16384, so height 16384 passes and 16385 fails. A zero width skips the division.
  if (width < 0 || height < 0 || (width > 0 && height > kMaxPixels / width)) {
    return streamError("The requested image size is not supported");
  }
  platform::CapturedImage image;
  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(height);
  image.bytesPerRow = static_cast<size_t>(width) * 4;
  image.opaque = true;
  image.pixels = BulkBuffer(image.bytesPerRow * image.height);
  image.pixels.resize(image.bytesPerRow * image.height);
  renderWindowPicture(*picture, image.width, image.height, image.pixels.data(), image.bytesPerRow);
  return image;
}

void SimCapture::captureWindow(uint32_t windowId, platform::CaptureSizing sizing,
                               std::function<void(platform::WindowImageResult)> completion) {
  post(Clock::now(), [this, windowId, sizing = std::move(sizing), completion = std::move(completion)]() mutable {
    // What the world says of the window now.
    struct Plan {
      std::optional<SimError> refused;  // the world's shareable-content error
      std::optional<platform::CapturableWindow> window;
      bool hang = false;
      double delayMs = 0;
      std::optional<SimError> error;
      std::optional<Size> deliveredSize;
    };
    // The plan is a copy, so the sizing callback and the completion run after the world's mutex is
    // released and may use the desktop themselves.
    Plan plan = desktop_.withWorld([&](World& world) {
      Plan p;
      if (world.shareableContentError) {
        p.refused = world.shareableContentError;
        return p;
      }
      for (const SimWindow& w : world.windows) {
        if (!w.capture.shareable || simWindowNumber(w) != windowId) continue;
        auto bounds = platform::windowFieldRect(windowRecordOf(w).bounds);
        if (!bounds) continue;
        p.window = platform::CapturableWindow{*bounds, w.capture.scale};
        p.hang = w.capture.hang;
        p.delayMs = w.capture.delayMs;
        p.error = w.capture.error;
        p.deliveredSize = w.capture.deliveredSize;
        break;
      }
      return p;
    });
    if (plan.refused) return completion(captureErrorOf(*plan.refused));
    if (!plan.window) return completion(platform::WindowNotCapturable{});
    std::variant<platform::ImageSize, platform::CaptureError> sized = sizing(*plan.window);
    if (auto* failure = std::get_if<platform::CaptureError>(&sized)) return completion(std::move(*failure));
    if (plan.hang) {
      MutexLock lock(mutex_);
      hung_.push_back(std::move(completion));
      return;
    }
    int64_t width = std::get<platform::ImageSize>(sized).width, height = std::get<platform::ImageSize>(sized).height;
    if (plan.deliveredSize) {
      // Clamping comes before the cast because an out-of-range double has no defined integer
      // value; -5 becomes 0 and 2.9 becomes 2.
      width = static_cast<int64_t>(std::clamp(plan.deliveredSize->width, 0.0, 1e9));
      height = static_cast<int64_t>(std::clamp(plan.deliveredSize->height, 0.0, 1e9));
    }
    auto deliver = [this, windowId, width, height, error = plan.error, completion = std::move(completion)]() {
      // A configured error is reported only here, after the sizing and the delay, so a sizing
      // failure or a hang takes precedence.
      if (error) return completion(captureErrorOf(*error));
      completion(renderWindow(windowId, width, height));
    };
    // A delay that is not finite counts as none. The cap of 1e9 ms is 1e15 ns, which still fits a
    // 64-bit nanosecond clock.
    const double delayMs = std::isfinite(plan.delayMs) ? std::clamp(plan.delayMs, 0.0, 1e9) : 0.0;
    if (delayMs <= 0) return deliver();
    auto delay = std::chrono::duration<double, std::milli>(delayMs);
    post(Clock::now() + std::chrono::duration_cast<Clock::duration>(delay), std::move(deliver));
  });
}

}  // namespace deskhand::sim
