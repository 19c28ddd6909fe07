// captureWindow of a 1920x1080 window on X11: the service's part (the window looked up, the
// capture through Composite and MIT-SHM, conversion, JPEG or PNG, base64) against a bare
// MIT-SHM grab of the same pixmap with the same encoders and base64, side by side in one run.
//   scripts/desktop.sh --size 2000x1200 -- build/default/x11_capture_bench

#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "deskhand/base/base64.h"
#include "deskhand/core/timer_thread.h"
#include "deskhand/platform/x11/x11_capture.h"
#include "deskhand/windows/image_encoding.h"
#include "deskhand/windows/window_capture.h"

namespace {

using namespace deskhand;
using namespace deskhand::x11;

constexpr uint16_t kWidth = 1920, kHeight = 1080;

// Without DISPLAY the constructor returns early and x stays null, which is what both benchmarks
// test before they touch anything else. capture is built on *x, so x is declared first and
// outlives it.
struct Scene {
  std::unique_ptr<X11Connection> x;
  std::unique_ptr<X11Capture> capture;
  xcb_window_t window = XCB_WINDOW_NONE;
  // The bare path's own shared memory.
  int shmid = -1;
  uint8_t* memory = nullptr;
  xcb_shm_seg_t segment = 0;

  Scene() {
    if (!std::getenv("DISPLAY")) return;
    x = std::make_unique<X11Connection>();
    capture = std::make_unique<X11Capture>(*x);
    xcb_connection_t* c = x->xcb();
    // An unmanaged 1920x1080 window with a picture of some detail (a JPEG of a flat colour
    // would flatter the encoder).
    window = xcb_generate_id(c);
    // The values follow the order of the mask bits: the back pixel, then override-redirect. The 1
    // keeps a window manager from resizing or framing the window, so it stays 1920x1080.
    const uint32_t values[] = {x->screen().black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x->root(), 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x->screen().root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    std::vector<uint32_t> row(kWidth);
    for (uint16_t y = 0; y < kHeight; ++y) {
      for (uint16_t i = 0; i < kWidth; ++i) {
        // For i = 64, y = 0: v = 448 (0x1C0), so red is 0xC0, green is 448 >> 3 = 0x38 and blue is
        // 0xF0 from the checkerboard of 64x36 tiles, giving 0x00C038F0.
        uint32_t v = static_cast<uint32_t>((i * 7 + y * 3) ^ (i * y >> 5));
        row[i] = ((v & 0xFF) << 16) | (((v >> 3) & 0xFF) << 8) | ((i / 64 + y / 36) % 2 ? 0xF0 : 0x20);
      }
      // One row a request is 7,680 bytes; the whole picture, 8,294,400 bytes, would exceed the
      // core protocol's request limit. xcb is done with the data when the call returns, so row can
      // be reused.
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, kWidth, 1, 0, static_cast<int16_t>(y), 0, 24,
                    kWidth * 4, reinterpret_cast<const uint8_t*>(row.data()));
    }
    xcb_free_gc(c, gc);
    x->flush();
    shmid = ::shmget(IPC_PRIVATE, size_t{kWidth} * kHeight * 4, IPC_CREAT | 0600);
    memory = static_cast<uint8_t*>(::shmat(shmid, nullptr, 0));
    segment = xcb_generate_id(c);
    // The segment is marked for removal only after this process and the server have been told to
    // attach. It then lives until the last of them detaches, and no segment is left behind after a
    // crash.
    x->check(xcb_shm_attach_checked(c, segment, static_cast<uint32_t>(shmid), 0));
    ::shmctl(shmid, IPC_RMID, nullptr);
    // Past the fresh redirection's settling time.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  ~Scene() {
    if (!x) return;
    // The capture goes while its window and connection still exist.
    capture.reset();
    xcb_destroy_window(x->xcb(), window);
    x->flush();
    ::shmdt(memory);
  }
};

// Built on the first call and shared by all four benchmarks. They call it before their timing
// loop, so the set-up and its 400 ms sleep are not measured.
Scene& scene() {
  static Scene s;
  return s;
}

// Returns the length of the base64 text, or 0 when encoding fails.
size_t bareCapture(Scene& s, bool png) {
  xcb_connection_t* c = s.x->xcb();
  xcb_pixmap_t pixmap = xcb_generate_id(c);
  // Naming the pixmap works only while the window is redirected through Composite, which this
  // function does not do itself.
  xcb_composite_name_window_pixmap(c, s.window, pixmap);
  auto cookie = xcb_shm_get_image(c, pixmap, 0, 0, kWidth, kHeight, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, s.segment, 0);
  // The server handles requests in order, so the grab queued before this still finds the pixmap.
  xcb_free_pixmap(c, pixmap);
  // Waiting for the reply matters, not its content: s.memory holds the new pixels only once it has
  // come.
  free(xcb_shm_get_image_reply(c, cookie, nullptr));
  platform::CapturedImage image;
  image.width = kWidth;
  image.height = kHeight;
  image.bytesPerRow = size_t{kWidth} * 4;
  image.pixels = BulkBuffer(image.bytesPerRow * kHeight);
  image.pixels.resize(image.bytesPerRow * kHeight);
  image.opaque = convertPixels(s.memory, kWidth, kHeight, size_t{kWidth} * 4, false, image.pixels.data(), kWidth,
                               kHeight, image.bytesPerRow);
  BulkBuffer encoded;
  bool ok = png ? encodePng(image, encoded) : encodeJpeg(image, 85, encoded);
  if (!ok) return 0;
  BulkBuffer text(base64Length(encoded.size()));
  base64Encode(encoded.data(), encoded.size(), reinterpret_cast<char*>(text.data()));
  return base64Length(encoded.size());
}

template <bool Png>
void BM_BareShmGrab(benchmark::State& state) {
  Scene& s = scene();
  if (!s.x) {
    state.SkipWithError("no DISPLAY: run inside scripts/desktop.sh");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(bareCapture(s, Png));
}

template <bool Png>
void BM_ServiceCapture(benchmark::State& state) {
  Scene& s = scene();
  if (!s.x) {
    state.SkipWithError("no DISPLAY: run inside scripts/desktop.sh");
    return;
  }
  // Static because the library may call this function several times while it settles the iteration
  // count. The JPEG and PNG instantiations each have their own pair.
  static CaptureSlots slots;
  static TimerThread timers;
  for (auto _ : state) {
    JsonObject result = awaitAnswer(timers, [&](deskhand::Reply reply) {
                          screenCaptureKitWindow(*s.capture, slots, s.window, 4096, Png, reply);
                        }).as_object();
    // A scaled picture would mean fewer pixels to encode than on the bare path, and the comparison
    // would not hold.
    if (result.at("width").as_int64() != kWidth) state.SkipWithError("unexpected capture size");
    benchmark::DoNotOptimize(result);
  }
}

// Wall time, because the X server's share of the work is not in this process's CPU time.
BENCHMARK(BM_BareShmGrab<false>)->Name("BM_BareShmGrab/jpeg")->UseRealTime();
BENCHMARK(BM_ServiceCapture<false>)->Name("BM_ServiceCapture/jpeg")->UseRealTime();
BENCHMARK(BM_BareShmGrab<true>)->Name("BM_BareShmGrab/png")->UseRealTime();
BENCHMARK(BM_ServiceCapture<true>)->Name("BM_ServiceCapture/png")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
