#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/capture.h"
#include "deskhand/platform/sim/sim_desktop.h"

namespace deskhand::sim {

// Window capture of the simulated desktop. Window capture is available when the world's
// "osVersion" is 14 or later. The windows it can capture are the world's windows with a numeric
// id and usable bounds whose "capture" settings say "shareable" (the world's
// "shareableContentError" fails every capture), each at its "capture" "scale". A capture
// follows the window's "capture" settings: it fails with "error", never completes with "hang",
// arrives after "delayMs", is delivered at "deliveredSize" when given, and otherwise shows the
// window's picture (sim_window_picture.h) at the size asked for. Captures run on two capture
// threads of the facility; completions that never run are destroyed with it.
class SimCapture final : public platform::Capture {
 public:
  explicit SimCapture(SimDesktop& desktop);
  ~SimCapture() override;

  bool windowCaptureAvailable() override;
  void captureWindow(uint32_t windowId, platform::CaptureSizing sizing,
                     std::function<void(platform::WindowImageResult)> completion) override;

  // Draws a window as a capture does, synchronously (benchmarks measure it on its own).
  platform::WindowImageResult renderWindow(uint32_t windowId, int64_t width, int64_t height);

  // Images larger than this many pixels fail, as a real capture of an impossible size would.
  static constexpr int64_t kMaxPixels = int64_t{1} << 28;

 private:
  using Clock = std::chrono::steady_clock;
  void post(Clock::time_point when, std::function<void()> task);
  void run();

  SimDesktop& desktop_;
  Mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::function<void()>> queue_ GUARDED_BY(mutex_);
  std::vector<std::function<void(platform::WindowImageResult)>> hung_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace deskhand::sim
