#include "deskhand/windows/window_capture.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>

#include "deskhand/base/base64.h"
#include "deskhand/base/bulk_buffer.h"
#include "deskhand/core/params.h"
#include "deskhand/windows/image_encoding.h"
#include "deskhand/windows/window_errors.h"

namespace deskhand {

bool AsyncCaptureBox::beginCapture() {
  MutexLock guard(lock);
  if (filled) return false;
  started = true;
  return true;
}

bool AsyncCaptureBox::set(CaptureOutcome result, bool& heldSlot) {
  MutexLock guard(lock);
  if (filled) return false;
  filled = true;
  heldSlot = started;
  stored = std::move(result);
  return true;
}

std::optional<CaptureOutcome> AsyncCaptureBox::take() {
  MutexLock guard(lock);
  std::optional<CaptureOutcome> result = std::move(stored);
  stored.reset();
  return result;
}

bool AsyncCaptureBox::answered() {
  MutexLock guard(lock);
  return filled;
}

void CaptureSlots::enter(std::function<bool()> start) {
  {
    MutexLock lock(mutex_);
    if (free_ == 0) {
      waiting_.push_back(std::move(start));
      return;
    }
    --free_;
  }
  if (!start()) leave();
}

void CaptureSlots::leave() {
  for (;;) {
    std::function<bool()> next;
    {
      MutexLock lock(mutex_);
      if (waiting_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    if (next()) return;  // the slot passed on; otherwise that request was answered meanwhile
  }
}

namespace {

constexpr double kGuiPixelBudget = 12845056;  // 3584 x 3584
constexpr double kGuiMaxSide = 8192;
constexpr int kJpegQuality = 85;

// A point length rounded half away from zero, at least 1. Beyond any real display the value
// saturates rather than overflowing.
int64_t pointLength(double v) {
  double rounded = std::round(v);  // halves away from zero
  if (!(rounded >= 1)) return 1;
  return static_cast<int64_t>(std::min(rounded, 1.0e12));
}

int64_t atLeastOne(double v) {
  if (!(v >= 1)) return 1;
  if (v >= 9.0e18) return int64_t{1} << 62;
  return static_cast<int64_t>(v);
}

ServiceError returnedNothing() {
  return ServiceError(kCaptureReturnedNothing);
}

// One capture: the box, the request's reply and what the task needs. Owned jointly by the
// deadline's timer and the platform's completions; the last of them frees it.
struct CaptureTask {
  platform::Capture& capture;
  CaptureSlots& slots;
  uint32_t windowId;
  int64_t maxWidth;
  bool guiCapture;
  Reply reply;
  AsyncCaptureBox box;
  std::optional<platform::Rect> region;  // window points: only this part, at full density
  platform::Rect regionPixels;           // the same in the captured image's pixels

  CaptureTask(platform::Capture& c, CaptureSlots& s, uint32_t id, int64_t width, bool gui, Reply r)
      : capture(c), slots(s), windowId(id), maxWidth(width), guiCapture(gui), reply(std::move(r)) {}

  // The one answer: stores it, gives the slot to the next capture, answers the request. Later
  // calls change nothing.
  void finish(CaptureOutcome outcome) {
    bool heldSlot = false;
    if (!box.set(std::move(outcome), heldSlot)) return;
    if (heldSlot) slots.leave();
    std::optional<CaptureOutcome> stored = box.take();
    if (!stored) return reply.fail(returnedNothing());
    if (auto* error = std::get_if<ServiceError>(&*stored)) return reply.fail(*error);
    reply.succeed(JsonValue(std::move(std::get<JsonObject>(*stored))));
  }
};

ServiceError platformFailure(const platform::CaptureError& error) {
  return ServiceError(error.domain, error.code, error.message);
}

ServiceError unableToEncode() { return ServiceError(kUnableToEncode); }

// Encodes the image and builds the capture result. The base64 text is written straight into
// the result's string, in storage recycled across captures.
CaptureOutcome encodedResult(const platform::CapturedImage& image, bool guiCapture) {
  BulkBuffer bytes;  // from the pool: warm after the first capture
  bool ok = guiCapture ? encodePng(image, bytes) : encodeJpeg(image, kJpegQuality, bytes);
  if (!ok || bytes.size() == 0) return unableToEncode();

  JsonObject result(bulkJsonStorage());
  boost::json::string text(bulkJsonStorage());
  size_t length = base64Length(bytes.size());
  text.reserve(length);
  base64Encode(bytes.data(), bytes.size(), text.data());
  text.grow(length);
  result.emplace("dataBase64", std::move(text));
  result.emplace("width", static_cast<int64_t>(image.width));
  result.emplace("height", static_cast<int64_t>(image.height));
  result.emplace("mediaType", guiCapture ? "image/png" : "image/jpeg");
  return result;
}

ServiceError timedOut() { return ServiceError(kCaptureTimedOut); }

// The part of an image inside a rectangle of its pixels (clamped to the image), copied.
platform::CapturedImage cropped(const platform::CapturedImage& image, const platform::Rect& pixels) {
  constexpr size_t kBytesPerPixel = 4;
  const auto clamp = [](double v, uint32_t limit) {
    return static_cast<uint32_t>(std::clamp(std::floor(v), 0.0, static_cast<double>(limit)));
  };
  const uint32_t left = clamp(pixels.origin.x, image.width - 1), top = clamp(pixels.origin.y, image.height - 1);
  const uint32_t right = std::max(left + 1, clamp(std::ceil(pixels.origin.x + pixels.size.width), image.width));
  const uint32_t bottom = std::max(top + 1, clamp(std::ceil(pixels.origin.y + pixels.size.height), image.height));
  platform::CapturedImage out;
  out.width = right - left;
  out.height = bottom - top;
  out.bytesPerRow = size_t{out.width} * kBytesPerPixel;
  out.opaque = image.opaque;
  out.pixels.resize(out.bytesPerRow * out.height);
  for (uint32_t y = 0; y < out.height; ++y) {
    std::memcpy(out.pixels.data() + y * out.bytesPerRow,
                image.pixels.data() + (top + y) * image.bytesPerRow + size_t{left} * kBytesPerPixel, out.bytesPerRow);
  }
  return out;
}

// On a worker: the platform's answer becomes the request's.
void onWindowImage(const std::shared_ptr<CaptureTask>& task, platform::WindowImageResult delivered) {
  if (auto* error = std::get_if<platform::CaptureError>(&delivered)) {
    task->finish(platformFailure(*error));
    return;
  }
  if (std::holds_alternative<platform::WindowNotCapturable>(delivered)) {
    task->finish(ServiceError(kWindowNotCapturable,
                              "Window " + std::to_string(task->windowId) + " is not available to ScreenCaptureKit"));
    return;
  }
  platform::CapturedImage& image = std::get<platform::CapturedImage>(delivered);
  if (task->region) {
    if (image.width == 0 || image.height == 0 || image.bytesPerRow < size_t{image.width} * 4 ||
        image.pixels.size() < image.bytesPerRow * image.height) {
      task->finish(returnedNothing());
      return;
    }
    image = cropped(image, task->regionPixels);
  }
  if (task->box.answered()) return;  // past the deadline: nobody waits for the picture
  CaptureOutcome outcome = unableToEncode();
  try {
    outcome = encodedResult(image, task->guiCapture);
  } catch (...) {
    outcome = unableToEncode();  // out of memory while encoding
  }
  task->finish(std::move(outcome));
}

// On the platform's thread, with the window found: the size to capture it at. A region is cut
// from the whole window taken at its own density (within the GUI budget).
std::variant<platform::ImageSize, platform::CaptureError> sizeFor(CaptureTask& task,
                                                                   const platform::CapturableWindow& window) {
  CaptureSize size = captureOutputSize(window.frame.size, window.pointPixelScale, task.maxWidth,
                                       task.guiCapture || task.region);
  if (task.region) {
    const platform::Rect& r = *task.region;
    const double w = window.frame.size.width, h = window.frame.size.height;
    const double left = std::max(0.0, r.origin.x), top = std::max(0.0, r.origin.y);
    const double right = std::min(w, r.origin.x + r.size.width), bottom = std::min(h, r.origin.y + r.size.height);
    if (!(right > left && bottom > top)) {
      ServiceError outside(kRegionOutsideWindow, "Region is outside window " + std::to_string(task.windowId));
      return platform::CaptureError{outside.domain(), outside.code(), outside.message()};
    }
    const double sx = static_cast<double>(size.width) / std::max(w, 1.0);
    const double sy = static_cast<double>(size.height) / std::max(h, 1.0);
    // Read by the worker that takes the image: the platform hands the image over after this.
    task.regionPixels = platform::Rect{{left * sx, top * sy}, {(right - left) * sx, (bottom - top) * sy}};
  }
  return platform::ImageSize{size.width, size.height};
}

// Holding a slot: asks the platform for the window's image. false when the request was
// answered while it queued.
bool startCapture(const std::shared_ptr<CaptureTask>& task) {
  if (!task->box.beginCapture()) return false;
  try {
    task->capture.captureWindow(
        task->windowId, [task](const platform::CapturableWindow& window) { return sizeFor(*task, window); },
        [task](platform::WindowImageResult result) {
          if (task->box.answered()) return;  // past the deadline: nobody waits for the picture
          // The completion comes on a thread of the platform: the encoding is handed to a worker.
          auto delivered = std::make_shared<platform::WindowImageResult>(std::move(result));
          task->reply.scheduler().post([task, delivered] {
            try {
              onWindowImage(task, std::move(*delivered));
            } catch (...) {
              task->finish(returnedNothing());
            }
          });
        });
  } catch (...) {
    task->finish(returnedNothing());
  }
  return true;
}

}  // namespace

CaptureSize captureOutputSize(const platform::Size& pointSize, double pointPixelScale, int64_t maxWidth,
                              bool guiCapture) {
  const int64_t pointWidth = pointLength(pointSize.width);
  const int64_t pointHeight = pointLength(pointSize.height);
  if (guiCapture) {
    double scale = pointPixelScale >= 1.0 ? std::min(pointPixelScale, 1.0e6) : 1.0;  // NaN reads as 1
    double w = scale * static_cast<double>(pointWidth);
    double h = scale * static_cast<double>(pointHeight);
    double f = std::min({std::sqrt(kGuiPixelBudget / (w * h)), kGuiMaxSide / h, kGuiMaxSide / w, 1.0});
    return CaptureSize{atLeastOne(std::floor(w * f)), atLeastOne(std::floor(h * f))};
  }
  int64_t width = std::max<int64_t>(1, std::min(2 * pointWidth, maxWidth));
  double height = static_cast<double>(pointHeight) * static_cast<double>(width) / static_cast<double>(pointWidth);
  return CaptureSize{width, pointLength(height)};
}

void screenCaptureKitWindow(platform::Capture& capture, CaptureSlots& slots, uint32_t windowId, int64_t maxWidth,
                            bool guiCapture, const Reply& reply, std::chrono::milliseconds timeout,
                            std::optional<platform::Rect> region) {
  auto task = std::make_shared<CaptureTask>(capture, slots, windowId, maxWidth, guiCapture, reply);
  task->region = region;
  // The deadline holds no thread: a timer answers the request if the capture has not by then
  // (the platform call may never return).
  reply.scheduler().runAfter(timeout, [task] { task->finish(timedOut()); });
  slots.enter([task] { return startCapture(task); });
}

void captureWindow(platform::Platform& platform, CaptureSlots& slots, const JsonObject& params, const Reply& reply) {
  // A window number that does not fit 32 bits counts as not given.
  const uint32_t windowId = integerParam<uint32_t>(params, "windowId").value_or(0);
  if (windowId == 0) throw ServiceError(kMissingWindowId);
  if (!platform.capture.windowCaptureAvailable()) {
    throw ServiceError(kCaptureNeedsMacOS14);
  }
  // Likewise a width that is not a finite 64-bit number; it then clamps to 1.
  const int64_t maxWidth = std::clamp<int64_t>(integerParam<int64_t>(params, "maxWidth").value_or(0), 1, 4096);
  const bool guiCapture = boolParam(params, "guiCapture").value_or(false);
  std::optional<platform::Rect> region;
  if (hasParam(params, "region")) {
    const JsonObject* r = objectParam(params, "region");
    std::optional<double> x, y, w, h;
    if (r) x = numberParam(*r, "x"), y = numberParam(*r, "y"), w = numberParam(*r, "w"), h = numberParam(*r, "h");
    if (!x || !y || !w || !h || !(*w > 0) || !(*h > 0) || !std::isfinite(*x + *y + *w + *h)) {
      throw ServiceError(kRegionOutsideWindow,
                         "Invalid region: give \"x\", \"y\", \"w\", \"h\" in points from the window's top left corner");
    }
    region = platform::Rect{{*x, *y}, {*w, *h}};
  }
  screenCaptureKitWindow(platform.capture, slots, windowId, maxWidth, guiCapture, reply, kCaptureTimeout, region);
}

}  // namespace deskhand
