#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "deskhand/base/bulk_buffer.h"
#include "deskhand/platform/geometry.h"

namespace deskhand::platform {

// A failure that ends a capture: the screen-capture framework's own, or the caller's (from its
// sizing). It reaches the host unchanged.
struct CaptureError {
  std::string domain;
  int64_t code = 0;
  std::string message;
};

// The window to capture, as the framework sees it when the capture starts.
struct CapturableWindow {
  Rect frame;                  // global screen points
  double pointPixelScale = 1;  // pixels per point of the window's display
};

// The image size to deliver, in pixels.
struct ImageSize {
  int64_t width = 0;
  int64_t height = 0;
};

// Given the window found, the size to capture it at, or the failure that ends the capture
// there (nothing is grabbed then).
using CaptureSizing = std::function<std::variant<ImageSize, CaptureError>(const CapturableWindow&)>;

// One captured image: rows of 8-bit R, G, B, A (in that byte order), top row first, alpha not
// premultiplied. opaque: every alpha byte is 255.
struct CapturedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t bytesPerRow = 0;
  bool opaque = true;
  BulkBuffer pixels;  // at least bytesPerRow * height bytes
};

// No window with that number can be captured (there is none, or it has no pixels to give).
struct WindowNotCapturable {};

using WindowImageResult = std::variant<CapturedImage, CaptureError, WindowNotCapturable>;

// Window capture. Thread-safe: any thread may start captures, and several may run at once.
class Capture {
 public:
  virtual ~Capture() = default;

  // Whether this desktop can take window images at all.
  virtual bool windowCaptureAvailable() = 0;

  // One image of one window alone, independent of its position and of what covers it, taken
  // once. Returns at once; later, on a thread of the facility (never the caller's, never the
  // main thread), it finds the window among those it can capture, calls sizing with it, takes
  // one image at that size (the delivered image may differ in size from the one asked for),
  // and calls completion exactly once — except a capture that never finishes, whose
  // completion is never called and is destroyed with the facility. sizing and completion must
  // not block for long.
  virtual void captureWindow(uint32_t windowId, CaptureSizing sizing,
                             std::function<void(WindowImageResult)> completion) = 0;
};

}  // namespace deskhand::platform
