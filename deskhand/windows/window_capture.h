#pragma once

// Screenshots of one window through the platform's asynchronous capture framework, bridged to
// the request's worker thread by a shared result box and a semaphore with a 7-second wait.

#include <chrono>
#include <cstdint>
#include <optional>
#include <semaphore>
#include <variant>

#include "deskhand/base/mutex.h"
#include "deskhand/core/json.h"
#include "deskhand/core/service_error.h"
#include "deskhand/platform/capture.h"
#include "deskhand/platform/geometry.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// The result of one capture task: the capture result, or the failure to report.
using CaptureOutcome = std::variant<JsonObject, ServiceError>;

// Shared by the waiting request and the capture task (through shared_ptr); it lives until both
// have let go, so a result that arrives after the wait gave up is stored and dropped safely.
class AsyncCaptureBox {
 public:
  void set(CaptureOutcome result) EXCLUDES(lock);
  // Moves the stored result out (the waiting request reads it exactly once).
  std::optional<CaptureOutcome> take() EXCLUDES(lock);
  // The waiting request gave up: a late task skips its encoding work.
  void abandon() EXCLUDES(lock);
  bool abandoned() EXCLUDES(lock);

 private:
  Mutex lock;
  std::optional<CaptureOutcome> stored GUARDED_BY(lock);
  bool waiterGone GUARDED_BY(lock) = false;
};

// The pixel size of a capture of a window of the given point frame.
struct CaptureSize {
  int64_t width = 1;
  int64_t height = 1;
  friend bool operator==(const CaptureSize&, const CaptureSize&) = default;
};
// GUI mode: native density (pointPixelScale, at least 1) within 12845056 pixels and 8192 per
// side, never enlarged. Compact mode: at most maxWidth and twice the point width wide, height
// keeping the aspect ratio.
CaptureSize captureOutputSize(const platform::Size& pointSize, double pointPixelScale, int64_t maxWidth,
                              bool guiCapture);

inline constexpr std::chrono::milliseconds kCaptureTimeout{7000};

// Captures one window and returns {"dataBase64", "width", "height", "mediaType"}; throws
// ServiceError. Blocks the calling thread for at most `timeout`.
JsonObject screenCaptureKitWindow(platform::Capture& capture, uint32_t windowId, int64_t maxWidth, bool guiCapture,
                                  std::chrono::milliseconds timeout = kCaptureTimeout);

// The protocol method "captureWindow".
JsonValue captureWindow(platform::Platform& platform, const JsonObject& params);

}  // namespace deskhand
