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
  for (auto& t : threads_) t.join();
  // Pending and hung completions are destroyed without being called.
  queue_.clear();
  hung_.clear();
}

void SimCapture::post(Clock::time_point when, std::function<void()> task) {
  {
    MutexLock lock(mutex_);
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

void SimCapture::shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                  std::function<void(platform::ShareableContentResult)> completion) {
  platform::ShareableContentResult result = desktop_.withWorld([&](World& world) -> platform::ShareableContentResult {
    if (world.shareableContentError) return captureErrorOf(*world.shareableContentError);
    platform::ShareableContent content;
    for (const SimWindow& window : world.windows) {
      if (!window.capture.shareable) continue;
      if (excludeDesktopWindows && window.desktopElement) continue;
      if (onScreenWindowsOnly && !(window.onScreen && window.onScreen->is_bool() && window.onScreen->get_bool())) {
        continue;
      }
      std::optional<uint32_t> id = simWindowNumber(window);
      auto bounds = platform::windowFieldRect(windowRecordOf(window).bounds);
      if (!id || !bounds) continue;
      content.windows.push_back({*id, *bounds});
    }
    return content;
  });
  post(Clock::now(), [completion = std::move(completion), result = std::move(result)]() mutable {
    completion(std::move(result));
  });
}

platform::ContentFilter SimCapture::desktopIndependentWindowFilter(const platform::ShareableWindow& window) {
  double scale = desktop_.withWorld([&](World& world) {
    for (const SimWindow& w : world.windows) {
      if (simWindowNumber(w) == window.windowId) return w.capture.scale;
    }
    return 1.0;
  });
  return {window.windowId, scale};
}

platform::ScreenshotResult SimCapture::renderWindow(uint32_t windowId, int64_t width, int64_t height) {
  std::optional<WindowPicture> picture =
      desktop_.withWorld([&](World& world) { return windowPictureOf(world, windowId); });
  if (!picture) return streamError("The window is no longer available");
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

void SimCapture::captureImage(const platform::ContentFilter& filter, const platform::StreamConfiguration& configuration,
                              std::function<void(platform::ScreenshotResult)> completion) {
  struct Plan {
    bool hang = false;
    double delayMs = 0;
    std::optional<SimError> error;
    std::optional<Size> deliveredSize;
  };
  Plan plan = desktop_.withWorld([&](World& world) {
    Plan p;
    for (const SimWindow& w : world.windows) {
      if (simWindowNumber(w) != filter.windowId) continue;
      p = {w.capture.hang, w.capture.delayMs, w.capture.error, w.capture.deliveredSize};
      break;
    }
    return p;
  });
  if (plan.hang) {
    MutexLock lock(mutex_);
    hung_.push_back(std::move(completion));
    return;
  }
  auto delay = std::chrono::duration<double, std::milli>(std::isfinite(plan.delayMs) ? std::clamp(plan.delayMs, 0.0, 1e9) : 0.0);
  int64_t width = configuration.width, height = configuration.height;
  if (plan.deliveredSize) {
    width = static_cast<int64_t>(std::clamp(plan.deliveredSize->width, 0.0, 1e9));
    height = static_cast<int64_t>(std::clamp(plan.deliveredSize->height, 0.0, 1e9));
  }
  uint32_t windowId = filter.windowId;
  std::optional<SimError> error = plan.error;
  post(Clock::now() + std::chrono::duration_cast<Clock::duration>(delay),
       [this, completion = std::move(completion), windowId, width, height, error]() {
         if (error) {
           completion(captureErrorOf(*error));
           return;
         }
         completion(renderWindow(windowId, width, height));
       });
}

}  // namespace deskhand::sim
