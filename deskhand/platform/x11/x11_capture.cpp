#include "deskhand/platform/x11/x11_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstring>

#include "deskhand/platform/x11/x11_windows.h"

namespace deskhand::x11 {

namespace {

constexpr auto kRedirectSettle = std::chrono::milliseconds(300);
constexpr int64_t kMaxPixels = int64_t{1} << 28;

platform::CaptureError captureError(int64_t code, std::string message) {
  return {X11Capture::kErrorDomain, code, std::move(message)};
}

inline uint8_t unpremultiply(uint32_t c, uint32_t a) {
  if (a == 0) return 0;
  if (a == 255) return static_cast<uint8_t>(c);
  return static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
}

}  // namespace

bool convertPixels(const uint8_t* source, uint32_t sw, uint32_t sh, size_t sourceStride, bool hasAlpha, uint8_t* out,
                   uint32_t ow, uint32_t oh, size_t outStride) {
  bool opaque = true;
  if (ow == sw && oh == sh) {
    for (uint32_t y = 0; y < sh; ++y) {
      const auto* s = reinterpret_cast<const uint32_t*>(source + y * sourceStride);
      auto* d = reinterpret_cast<uint32_t*>(out + y * outStride);
      if (!hasAlpha) {
        for (uint32_t x = 0; x < sw; ++x) {
          uint32_t v = s[x];  // 0xXXRRGGBB
          d[x] = ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16) | 0xFF000000u;
        }
      } else {
        for (uint32_t x = 0; x < sw; ++x) {
          uint32_t v = s[x];
          uint32_t a = v >> 24;
          if (a == 255) {
            d[x] = ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16) | 0xFF000000u;
          } else {
            opaque = false;
            uint8_t* p = reinterpret_cast<uint8_t*>(d + x);
            p[0] = unpremultiply((v >> 16) & 0xFF, a);
            p[1] = unpremultiply((v >> 8) & 0xFF, a);
            p[2] = unpremultiply(v & 0xFF, a);
            p[3] = static_cast<uint8_t>(a);
          }
        }
      }
    }
    return opaque;
  }

  // Area averaging: each output pixel is the mean of the source box it covers.
  std::vector<uint32_t> x0(ow), x1(ow);
  for (uint32_t x = 0; x < ow; ++x) {
    x0[x] = static_cast<uint32_t>(uint64_t{x} * sw / ow);
    x1[x] = std::max(x0[x] + 1, static_cast<uint32_t>(uint64_t{x + 1} * sw / ow));
  }
  std::vector<uint32_t> sums(size_t{ow} * 4);
  for (uint32_t y = 0; y < oh; ++y) {
    const uint32_t y0 = static_cast<uint32_t>(uint64_t{y} * sh / oh);
    const uint32_t y1 = std::max(y0 + 1, static_cast<uint32_t>(uint64_t{y + 1} * sh / oh));
    std::fill(sums.begin(), sums.end(), 0);
    for (uint32_t sy = y0; sy < y1; ++sy) {
      const auto* s = reinterpret_cast<const uint32_t*>(source + sy * sourceStride);
      for (uint32_t x = 0; x < ow; ++x) {
        uint32_t r = 0, g = 0, b = 0, a = 0;
        for (uint32_t sx = x0[x]; sx < x1[x]; ++sx) {
          uint32_t v = s[sx];
          r += (v >> 16) & 0xFF;
          g += (v >> 8) & 0xFF;
          b += v & 0xFF;
          a += hasAlpha ? v >> 24 : 255;
        }
        uint32_t* acc = &sums[size_t{x} * 4];
        acc[0] += r;
        acc[1] += g;
        acc[2] += b;
        acc[3] += a;
      }
    }
    uint8_t* d = out + y * outStride;
    for (uint32_t x = 0; x < ow; ++x) {
      const uint32_t n = (x1[x] - x0[x]) * (y1 - y0);
      const uint32_t* acc = &sums[size_t{x} * 4];
      uint32_t a = (acc[3] + n / 2) / n;
      uint32_t r = (acc[0] + n / 2) / n, g = (acc[1] + n / 2) / n, b = (acc[2] + n / 2) / n;
      if (a != 255) opaque = false;
      d[x * 4 + 0] = hasAlpha ? unpremultiply(r, a) : static_cast<uint8_t>(r);
      d[x * 4 + 1] = hasAlpha ? unpremultiply(g, a) : static_cast<uint8_t>(g);
      d[x * 4 + 2] = hasAlpha ? unpremultiply(b, a) : static_cast<uint8_t>(b);
      d[x * 4 + 3] = static_cast<uint8_t>(a);
    }
  }
  return opaque;
}

// One shared-memory segment attached to the server, reused across grabs.
struct X11Capture::Segment {
  X11Connection& x;
  xcb_shm_seg_t id = 0;
  uint8_t* memory = nullptr;
  size_t size = 0;

  explicit Segment(X11Connection& connection) : x(connection) {}
  ~Segment() {
    if (id) x.discard(xcb_shm_detach_checked(x.xcb(), id));
    if (memory) ::shmdt(memory);
  }
};

X11Capture::X11Capture(X11Connection& x) : x_(x) {
  xcb_connection_t* c = x_.xcb();
  if (x_.hasExtension(&xcb_composite_id)) {
    Reply<xcb_composite_query_version_reply_t> version(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    compositeAvailable_ = version && (version->major_version > 0 || version->minor_version >= 2);
  }
  if (compositeAvailable_) {
    // Automatic redirection: the server still draws the screen, and keeps each top-level
    // window's contents in a pixmap of its own. It ends when this connection closes.
    compositeAvailable_ =
        x_.check(xcb_composite_redirect_subwindows_checked(c, x_.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC));
  }
  redirectedAt_ = std::chrono::steady_clock::now();
  if (x_.hasExtension(&xcb_shm_id)) {
    Reply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    shmAvailable_ = version != nullptr;
  }
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { run(); });
}

X11Capture::~X11Capture() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  queue_.clear();  // completions that never ran are destroyed without being called
  MutexLock lock(segmentsMutex_);
  freeSegments_.clear();
}

void X11Capture::post(std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void X11Capture::run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && queue_.empty()) lock.wait(wake_);
    if (stopping_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

std::unique_ptr<X11Capture::Segment> X11Capture::takeSegment(size_t bytes) {
  {
    MutexLock lock(segmentsMutex_);
    for (auto it = freeSegments_.begin(); it != freeSegments_.end(); ++it) {
      if ((*it)->size >= bytes) {
        auto segment = std::move(*it);
        freeSegments_.erase(it);
        return segment;
      }
    }
  }
  // A new one, rounded up so that a window that grows a little still fits.
  const size_t size = (bytes + (1 << 20) - 1) & ~size_t{(1 << 20) - 1};
  int shmid = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (shmid < 0) return nullptr;
  void* memory = ::shmat(shmid, nullptr, 0);
  auto segment = std::make_unique<Segment>(x_);
  if (memory == reinterpret_cast<void*>(-1)) {
    ::shmctl(shmid, IPC_RMID, nullptr);
    return nullptr;
  }
  segment->memory = static_cast<uint8_t*>(memory);
  segment->size = size;
  xcb_shm_seg_t id = xcb_generate_id(x_.xcb());
  bool attached = x_.check(xcb_shm_attach_checked(x_.xcb(), id, static_cast<uint32_t>(shmid), 0));
  // Once both sides are attached the segment can be marked for removal: it goes away with
  // the last detach, even if this process dies.
  ::shmctl(shmid, IPC_RMID, nullptr);
  if (!attached) return nullptr;  // a server on another machine
  segment->id = id;
  return segment;
}

void X11Capture::giveBackSegment(std::unique_ptr<Segment> segment) {
  if (!segment) return;
  MutexLock lock(segmentsMutex_);
  if (freeSegments_.size() < 2) freeSegments_.push_back(std::move(segment));
}

void X11Capture::captureWindow(uint32_t windowId, platform::CaptureSizing sizing,
                               std::function<void(platform::WindowImageResult)> completion) {
  post([this, windowId, sizing = std::move(sizing), completion = std::move(completion)] {
    completion(captureNow(windowId, sizing));
  });
}

platform::WindowImageResult X11Capture::captureNow(uint32_t windowId, int64_t width, int64_t height) {
  return captureNow(windowId, [&](const platform::CapturableWindow&) { return platform::ImageSize{width, height}; });
}

platform::WindowImageResult X11Capture::captureNow(uint32_t windowId, const platform::CaptureSizing& sizing) {
  if (!x_.ok()) return captureError(-1, "The X server connection is closed");
  SurveyOptions one;
  one.only = windowId;
  auto found = surveyWindows(x_, one);
  if (found.empty() || !found.front().viewable || !found.front().bounds) return platform::WindowNotCapturable{};
  const TopLevelWindow& w = found.front();
  const platform::CapturableWindow capturable{
      platform::Rect{{static_cast<double>(w.bounds->x), static_cast<double>(w.bounds->y)},
                     {static_cast<double>(w.bounds->width), static_cast<double>(w.bounds->height)}},
      1.0};
  std::variant<platform::ImageSize, platform::CaptureError> sized = sizing(capturable);
  if (auto* failure = std::get_if<platform::CaptureError>(&sized)) return std::move(*failure);
  const int64_t width = std::get<platform::ImageSize>(sized).width, height = std::get<platform::ImageSize>(sized).height;
  if (!compositeAvailable_) return captureError(-2, "The X server cannot keep windows off screen (no Composite)");
  if (width <= 0 || height <= 0 || height > kMaxPixels / width) {
    return captureError(-3, "The requested image size is not supported");
  }
  xcb_connection_t* c = x_.xcb();

  // The frame's place on the root, to cut the visible window out of the frame's pixmap.
  auto frameGeometryCookie = xcb_get_geometry(c, w.topLevel);
  Reply<xcb_get_geometry_reply_t> frameGeometry(xcb_get_geometry_reply(c, frameGeometryCookie, nullptr));
  if (!frameGeometry) return captureError(-4, "The window is no longer available");
  // The frame's origin on the root (its parent): the pixmap includes the border.
  const int32_t frameX = frameGeometry->x + frameGeometry->border_width;
  const int32_t frameY = frameGeometry->y + frameGeometry->border_width;
  const int32_t bw = frameGeometry->border_width;
  int32_t left = std::max(w.bounds->x, frameX), top = std::max(w.bounds->y, frameY);
  int32_t right = std::min(w.bounds->x + w.bounds->width, frameX + int32_t{frameGeometry->width});
  int32_t bottom = std::min(w.bounds->y + w.bounds->height, frameY + int32_t{frameGeometry->height});
  if (right <= left || bottom <= top) return captureError(-4, "The window is no longer available");
  const uint32_t grabWidth = static_cast<uint32_t>(right - left), grabHeight = static_cast<uint32_t>(bottom - top);
  const int16_t grabX = static_cast<int16_t>(left - frameX + bw), grabY = static_cast<int16_t>(top - frameY + bw);

  // A fresh redirection: the windows are still painting into their new pixmaps.
  auto settled = redirectedAt_ + kRedirectSettle;
  if (std::chrono::steady_clock::now() < settled) std::this_thread::sleep_until(settled);

  xcb_pixmap_t pixmap = xcb_generate_id(c);
  auto nameCookie = xcb_composite_name_window_pixmap_checked(c, w.topLevel, pixmap);
  const size_t bytes = size_t{grabWidth} * grabHeight * 4;
  std::unique_ptr<Segment> segment = shmAvailable_ ? takeSegment(bytes) : nullptr;

  const uint8_t* pixels = nullptr;
  uint8_t depth = 0;
  Reply<xcb_get_image_reply_t> plain;
  if (segment) {
    auto imageCookie = xcb_shm_get_image(c, pixmap, grabX, grabY, static_cast<uint16_t>(grabWidth),
                                         static_cast<uint16_t>(grabHeight), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                         segment->id, 0);
    x_.discard(xcb_free_pixmap_checked(c, pixmap));
    bool named = x_.check(nameCookie);
    Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(c, imageCookie, nullptr));
    if (!named || !image) {
      giveBackSegment(std::move(segment));
      return captureError(-4, "The window is no longer available");
    }
    depth = image->depth;
    pixels = segment->memory;
  } else {
    auto imageCookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, grabX, grabY, static_cast<uint16_t>(grabWidth),
                                     static_cast<uint16_t>(grabHeight), ~0u);
    x_.discard(xcb_free_pixmap_checked(c, pixmap));
    bool named = x_.check(nameCookie);
    plain.reset(xcb_get_image_reply(c, imageCookie, nullptr));
    if (!named || !plain || static_cast<size_t>(xcb_get_image_data_length(plain.get())) < bytes) {
      return captureError(-4, "The window is no longer available");
    }
    depth = plain->depth;
    pixels = xcb_get_image_data(plain.get());
  }
  if ((depth != 24 && depth != 32) || xcb_get_setup(c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    giveBackSegment(std::move(segment));
    return captureError(-5, "The window's pixel format is not supported (depth " + std::to_string(depth) + ")");
  }

  // Never enlarged: X has one pixel per point, a larger image would only repeat pixels.
  uint32_t outWidth = grabWidth, outHeight = grabHeight;
  if (width < grabWidth && height < grabHeight) {
    outWidth = static_cast<uint32_t>(width);
    outHeight = static_cast<uint32_t>(height);
  } else if (width < grabWidth || height < grabHeight) {
    outWidth = static_cast<uint32_t>(std::min<int64_t>(width, grabWidth));
    outHeight = static_cast<uint32_t>(std::min<int64_t>(height, grabHeight));
  }
  platform::CapturedImage image;
  image.width = outWidth;
  image.height = outHeight;
  image.bytesPerRow = size_t{outWidth} * 4;
  image.pixels = BulkBuffer(image.bytesPerRow * outHeight);
  image.pixels.resize(image.bytesPerRow * outHeight);
  image.opaque = convertPixels(pixels, grabWidth, grabHeight, size_t{grabWidth} * 4, depth == 32, image.pixels.data(),
                               outWidth, outHeight, image.bytesPerRow);
  giveBackSegment(std::move(segment));
  return image;
}

}  // namespace deskhand::x11
