#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "deskhand/base/bulk_buffer.h"
#include "deskhand/platform/geometry.h"

namespace deskhand::platform {

// A failure reported by the screen-capture framework; it reaches the host unchanged.
struct CaptureError {
  std::string domain;
  int64_t code = 0;
  std::string message;
};

// A window the screen-capture framework can capture.
struct ShareableWindow {
  uint32_t windowId = 0;
  Rect frame;  // global screen points
};

struct ShareableContent {
  std::vector<ShareableWindow> windows;
};
using ShareableContentResult = std::variant<ShareableContent, CaptureError>;

// What to capture: one window alone, independent of its position and of what covers it.
struct ContentFilter {
  uint32_t windowId = 0;
  double pointPixelScale = 1;  // pixels per point of the window's display
};

struct StreamConfiguration {
  int64_t width = 0;   // pixels
  int64_t height = 0;  // pixels
  bool showsCursor = false;
  bool capturesAudio = false;
};

// One captured image: rows of 8-bit R, G, B, A (in that byte order), top row first, alpha not
// premultiplied. opaque: every alpha byte is 255.
struct CapturedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t bytesPerRow = 0;
  bool opaque = true;
  BulkBuffer pixels;  // at least bytesPerRow * height bytes
};
using ScreenshotResult = std::variant<CapturedImage, CaptureError>;

// The screen-capture framework. Both queries are asynchronous: they return at once and call
// their completion exactly once, later, on a thread of the framework (never the caller's, never
// the main thread) — except a capture that never finishes, whose completion is never called and
// is destroyed with the facility. Completions must not block for long. Thread-safe: any thread
// may start queries, and several may run at once.
class Capture {
 public:
  virtual ~Capture() = default;

  // The windows that can be captured.
  virtual void shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                std::function<void(ShareableContentResult)> completion) = 0;
  // The filter for one window of the shareable content (synchronous).
  virtual ContentFilter desktopIndependentWindowFilter(const ShareableWindow& window) = 0;
  // One image of what the filter selects, scaled to the configured size. The delivered image
  // may differ in size from the one configured.
  virtual void captureImage(const ContentFilter& filter, const StreamConfiguration& configuration,
                            std::function<void(ScreenshotResult)> completion) = 0;
};

}  // namespace deskhand::platform
