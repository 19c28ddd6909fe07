#pragma once

// Screenshots of one window through the platform's asynchronous capture framework. A request
// holds no thread while it waits: the capture answers it when it completes, or a timer on the
// main loop answers it at the 7-second deadline, whichever comes first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <variant>

#include "deskhand/base/mutex.h"
#include "deskhand/core/json.h"
#include "deskhand/core/reply.h"
#include "deskhand/core/service_error.h"
#include "deskhand/platform/capture.h"
#include "deskhand/platform/geometry.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// The result of one capture task: the capture result, or the failure to report.
using CaptureOutcome = std::variant<JsonObject, ServiceError>;

// Shared by the request and the capture task (through shared_ptr); it lives until both have let
// go, so a result that arrives after the deadline is stored and dropped safely. The first
// outcome stored is the request's answer (the capture's, or the deadline's); later ones change
// nothing.
class AsyncCaptureBox {
 public:
  // The platform capture may start: from now on it holds a slot. false once answered.
  bool beginCapture() EXCLUDES(lock);
  // Stores result unless an outcome was stored before: true when this one is the answer, with
  // heldSlot telling whether the capture had started.
  bool set(CaptureOutcome result, bool& heldSlot) EXCLUDES(lock);
  // Moves the stored result out (the request reads it exactly once).
  std::optional<CaptureOutcome> take() EXCLUDES(lock);
  // The request has its answer: a late task skips its encoding work.
  bool answered() EXCLUDES(lock);

 private:
  Mutex lock;
  std::optional<CaptureOutcome> stored GUARDED_BY(lock);
  bool filled GUARDED_BY(lock) = false;
  bool started GUARDED_BY(lock) = false;
};

// How many captures the platform is asked for at once. Each is rendered by the platform and
// encoded here (an image of up to 51 MB before encoding), so on a few cores more at once
// finish none sooner and only multiply memory; a host that sends a thousand captures at once
// gets them rendered a few at a time. A capture holds its slot until it is answered: when it
// completes, or at its deadline if the platform never completes it (the late result is
// dropped). So a window whose captures hang slows later captures (they queue, keeping their own
// deadline) but never stops them, and the captures the platform never finishes grow by at most
// kCaptureSlots per deadline.
inline constexpr size_t kCaptureSlots = 16;

// The slots: captures start in arrival order as slots free up. Thread-safe.
class CaptureSlots {
 public:
  explicit CaptureSlots(size_t slots = kCaptureSlots) : free_(slots) {}
  CaptureSlots(const CaptureSlots&) = delete;
  CaptureSlots& operator=(const CaptureSlots&) = delete;

  // Runs start holding a slot: now if one is free, otherwise when one frees. start returns
  // false when it no longer wants the slot (its request was answered meanwhile): the slot
  // then goes to the next.
  void enter(std::function<bool()> start) EXCLUDES(mutex_);
  // Gives a slot back (once per start that returned true).
  void leave() EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  size_t free_ GUARDED_BY(mutex_);
  std::deque<std::function<bool()>> waiting_ GUARDED_BY(mutex_);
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
// The largest "maxWidth" of a compact capture; larger values read as this.
inline constexpr int64_t kMaxCaptureWidth = 4096;

// Captures one window and answers reply with {"dataBase64", "width", "height", "mediaType"} or
// the failure, at the latest when timeout has passed. Returns at once. With a region (points
// from the window's top left corner), only that part of the window, at the window's own
// density, never scaled down to maxWidth (code 54 when it lies outside the window).
void screenCaptureKitWindow(platform::Capture& capture, CaptureSlots& slots, uint32_t windowId, int64_t maxWidth,
                            bool guiCapture, const Reply& reply, std::chrono::milliseconds timeout = kCaptureTimeout,
                            std::optional<platform::Rect> region = std::nullopt);

// The protocol method "captureWindow": answers through reply (the checks of params throw).
void captureWindow(platform::Platform& platform, CaptureSlots& slots, const JsonObject& params, const Reply& reply);

}  // namespace deskhand
