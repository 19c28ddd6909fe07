#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/capture.h"
#include "deskhand/platform/x11/x11_connection.h"

namespace deskhand::x11 {

// Window capture on X11. At construction every top-level window is redirected off screen
// (Composite, automatic mode) for the life of the facility, so that a window covered by
// others, or partly off the screen, still has all its pixels; a fresh redirection needs a
// moment before the windows have painted into it, so captures within the first 300 ms wait
// for the rest of it. A capture names the window's pixmap (the frame with the window
// manager's decorations), grabs the visible window out of it through MIT-SHM (or a plain
// GetImage where shared memory is not available), and converts it once into RGBA, scaled
// down by area averaging when a smaller size is configured. It is never scaled up: a
// configured size larger than the window delivers the window's own size.
//
// The windows it can capture are the viewable top-level windows (an unmapped window has no
// pixels), at one pixel per point. A capture looks up its one window and grabs it in one go,
// on one of two threads of the facility, in the order they were asked for. Thread-safe.
class X11Capture final : public platform::Capture {
 public:
  explicit X11Capture(X11Connection& x);
  ~X11Capture() override;

  // Always: Composite missing makes each capture fail with its own error.
  bool windowCaptureAvailable() override { return true; }
  void captureWindow(uint32_t windowId, platform::CaptureSizing sizing,
                     std::function<void(platform::WindowImageResult)> completion) override;

  // The same work, synchronously on the calling thread (benchmarks and tests): the window at
  // the size sizing gives.
  platform::WindowImageResult captureNow(uint32_t windowId, const platform::CaptureSizing& sizing);
  // The window at a fixed size.
  platform::WindowImageResult captureNow(uint32_t windowId, int64_t width, int64_t height);

  // Whether grabs go through shared memory.
  bool usesSharedMemory() const { return shmAvailable_; }

  static constexpr const char* kErrorDomain = "X11WindowCapture";

 private:
  struct Segment;
  std::unique_ptr<Segment> takeSegment(size_t bytes);
  void giveBackSegment(std::unique_ptr<Segment> segment);
  void post(std::function<void()> task);
  void run();

  X11Connection& x_;
  bool compositeAvailable_ = false;
  bool shmAvailable_ = false;
  std::chrono::steady_clock::time_point redirectedAt_;

  Mutex segmentsMutex_;
  std::vector<std::unique_ptr<Segment>> freeSegments_ GUARDED_BY(segmentsMutex_);

  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

// Converts 32-bit pixels of the server (little-endian B, G, R, X/A; alpha premultiplied when
// hasAlpha) to the RGBA rows a CapturedImage holds, averaging boxes of source pixels when the
// output is smaller. Returns whether every pixel is opaque.
bool convertPixels(const uint8_t* source, uint32_t sourceWidth, uint32_t sourceHeight, size_t sourceStride,
                   bool hasAlpha, uint8_t* out, uint32_t outWidth, uint32_t outHeight, size_t outStride);

}  // namespace deskhand::x11
