// "captureWindow" of a 1440x900-point window at scale 2: GUI mode (a 2880x1800 PNG) and compact
// mode with maxWidth 1280 (a 1280x800 JPEG).
//
// Stages, each on its own: the simulated desktop's scaler (it renders the window at the output
// size), the encoder alone on those pixels (libpng / TurboJPEG called directly, with the service's
// settings and buffer handling: the reference), base64 (portable, AVX2, dispatched), and
// serialising plus writing the response line into a pipe that another thread drains like a host.
// Then the whole request as a worker runs it (the method, then the response written), warm and
// on a freshly started thread.
//
// The summary compares the request with "scale + encode" done bare (the same scaler and encoder
// calls, pooled buffers taken and given back as in a request) and checks that both give the very
// same bytes. CPU times are those of the service's threads (the process, less the host's reader of
// the pipe); the service's part is the request less "scale + encode". A second table gives the GUI
// request's time and peak memory against the window's size. The PNG table compares zlib levels,
// filters and strategies on the same pixels (time and size).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <ctime>
#include <pthread.h>
#include <vector>

#include <asio/io_context.hpp>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>

#include "deskhand/app/composition.h"
#include "deskhand/core/dispatcher.h"
#include "deskhand/core/timer_thread.h"
#include "deskhand/base/base64.h"
#include "deskhand/base/bulk_buffer.h"
#include "deskhand/core/protocol.h"
#include "deskhand/core/service.h"
#include "deskhand/platform/sim/sim_capture.h"
#include "deskhand/platform/sim/sim_platform.h"
#include "deskhand/windows/image_encoding.h"
#include "measure.h"

namespace {

using namespace deskhand;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kWindow = 900;

// Windows as an editor shows them: a toolbar of buttons, a sidebar list, a document of lines of
// text filling the height, a status bar. One application per window; each window is w x h points
// at scale 2. Window 900 (1440x900 points, 2880x1800 pixels) is the one of the stage benchmarks;
// the others give the curve of the whole request against the window's size.
struct WindowSize {
  uint32_t id;
  int w, h;  // points
};
constexpr WindowSize kWindows[] = {{901, 640, 400}, {900, 1440, 900}, {902, 1920, 1080}, {903, 3008, 1692}};

std::string editorApp(const WindowSize& size) {
  const double x0 = 100, y0 = 50;
  std::string children;
  auto add = [&](const std::string& role, const std::string& title, double x, double y, double w, double h) {
    if (!children.empty()) children += ",";
    children += R"({"role": ")" + role + R"(", "title": ")" + title + R"(", "position": [)" + std::to_string(x) + "," +
                std::to_string(y) + R"(], "size": [)" + std::to_string(w) + "," + std::to_string(h) + "]}";
  };
  const char* tools[] = {"New", "Open", "Save", "Undo", "Redo", "Cut", "Copy", "Paste", "Find", "Share"};
  for (int i = 0; i < 10; ++i) add("AXButton", tools[i], x0 + 20 + i * 70, y0 + 34, 62, 26);
  const int rows = (size.h - 100) / 30, lines = (size.h - 100) / 19;
  for (int i = 0; i < rows; ++i) add("AXStaticText", "Chapter " + std::to_string(i + 1), x0 + 8, y0 + 70 + i * 30, 220, 24);
  const char* words[] = {"The quick brown fox jumps over the lazy dog", "Quarterly revenue grew by 12 percent",
                         "Meeting notes: ship the release on Friday", "TODO: check the window capture budget"};
  for (int i = 0; i < lines; ++i) add("AXStaticText", words[i % 4], x0 + 250, y0 + 70 + i * 19, size.w - 340, 17);
  add("AXStaticText", "Ready  |  Line 12, Column 4  |  UTF-8", x0, y0 + size.h - 24, size.w, 24);
  const std::string id = std::to_string(size.id);
  return R"({"pid": )" + id + R"(, "bundleId": "com.example.Editor)" + id + R"(", "name": "Editor", "ax": {"windows": [
    {"id": "doc)" + id + R"(", "role": "AXWindow", "title": "Report.txt", "windowNumber": )" + id +
         R"(, "position": [100, 50], "size": [)" + std::to_string(size.w) + "," + std::to_string(size.h) +
         R"(], "children": [)" + children + "]}]}}";
}

std::string worldJson() {
  std::string apps, windows;
  for (const WindowSize& size : kWindows) {
    const std::string id = std::to_string(size.id);
    apps += (apps.empty() ? "" : ",") + editorApp(size);
    windows += (windows.empty() ? "" : ",") + std::string(R"({"id": )") + id + R"(, "pid": )" + id +
               R"(, "title": "Report.txt", "onScreen": true, "bounds": {"x": 100, "y": 50, "w": )" +
               std::to_string(size.w) + R"(, "h": )" + std::to_string(size.h) + R"(}, "capture": {"scale": 2}})";
  }
  return R"({"apps": [)" + apps + R"(], "windows": [)" + windows + "]}";
}

// A pipe whose reading end another thread drains, like a host reading the service's output.
// The reader's CPU time is the host's, not the service's: hostCpuMs() reads it.
struct DrainedPipe {
  int fds[2];
  std::thread reader;
  double hostCpuMs() {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(reader.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }
  DrainedPipe() {
    if (pipe(fds) != 0) std::abort();
    reader = std::thread([fd = fds[0]] {
      std::vector<char> buffer(1 << 20);
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
    });
  }
  ~DrainedPipe() {
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
  }
};

struct Fixture {
  asio::io_context loop;
  DrainedPipe pipe;
  sim::SimPlatform sim{sim::parseWorld(boost::json::parse(worldJson()), "bench"), loop};
  Composition composition{sim.platform(), loop, pipe.fds[1]};
  Service& service = composition.service();
  TimerThread timers;  // the capture's deadline and continuations
  // One request as a worker runs it, waiting for its answer.
  JsonValue handle(const JsonObject& request) {
    return deskhand::handle(composition.methods(), service.mainThread(), request, timers);
  }
  sim::SimCapture& capture() { return static_cast<sim::SimCapture&>(sim.platform().capture); }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

platform::CapturedImage render(int64_t w, int64_t h) {
  return std::get<platform::CapturedImage>(fixture().capture().renderWindow(kWindow, w, h));
}

const platform::CapturedImage& guiPixels() {
  static platform::CapturedImage image = render(2880, 1800);
  return image;
}
const platform::CapturedImage& compactPixels() {
  static platform::CapturedImage image = render(1280, 800);
  return image;
}

// ---- the reference: the libraries called directly, the way the service calls them
//
// The same pixels (rendered by the same scaler at the same size), the same settings (PNG: zlib
// level, filter, strategy, colour type and the 256 KiB compression buffer; JPEG: quality 85,
// 4:2:0, RGBX, one compressor per thread) and the same buffer handling (a pooled BulkBuffer: the
// PNG grown by the write callback from the same first guess, the JPEG written in place into a
// block of the library's worst-case size). summary() checks that the bytes are identical to
// those of the service's answer.

void bareAppend(png_structp p, png_bytep data, png_size_t n) {
  auto* out = static_cast<BulkBuffer*>(png_get_io_ptr(p));
  size_t at = out->size();
  out->resize(at + n);
  std::memcpy(out->data() + at, data, n);
}

size_t barePng(const platform::CapturedImage& image, const PngSettings& settings, BulkBuffer& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  out.reserve(size_t{image.width} * image.height / 2 + 4096);
  out.resize(0);
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_write_fn(png, &out, bareAppend, [](png_structp) {});
  png_set_compression_level(png, settings.level);
  png_set_compression_strategy(png, settings.strategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, settings.filters);
  png_set_compression_buffer_size(png, 256 * 1024);
  png_set_IHDR(png, info, image.width, image.height, 8, image.opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  if (image.opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);
  const uint8_t* row = image.pixels.data();
  for (uint32_t y = 0; y < image.height; ++y, row += image.bytesPerRow) png_write_row(png, const_cast<png_bytep>(row));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out.size();
}

size_t bareJpeg(const platform::CapturedImage& image, BulkBuffer& out) {
  struct Compressor {
    tjhandle handle = tjInitCompress();
    ~Compressor() { tjDestroy(handle); }
  };
  thread_local Compressor compressor;
  unsigned long capacity = tjBufSize(static_cast<int>(image.width), static_cast<int>(image.height), TJSAMP_420);
  out.reserve(capacity);
  unsigned char* buffer = out.data();
  unsigned long size = out.capacity();
  if (tjCompress2(compressor.handle, image.pixels.data(), static_cast<int>(image.width),
                  static_cast<int>(image.bytesPerRow), static_cast<int>(image.height), TJPF_RGBX, &buffer, &size,
                  TJSAMP_420, 85, TJFLAG_NOREALLOC) != 0) {
    std::abort();
  }
  out.resize(size);
  return size;
}

size_t bareEncode(const platform::CapturedImage& image, bool gui, BulkBuffer& out) {
  return gui ? barePng(image, PngSettings{}, out) : bareJpeg(image, out);
}

// "Scale + encode" done bare: the scaler renders the window at the output size into a pooled
// buffer, the encoder writes a pooled buffer, both given back at the end, as in a request.
size_t bareScaleAndEncode(int64_t w, int64_t h, bool gui) {
  platform::CapturedImage image = render(w, h);
  BulkBuffer out;
  return bareEncode(image, gui, out);
}

// ---- the stages

void BM_Render(benchmark::State& state) {
  const int64_t w = state.range(0), h = state.range(1);
  for (auto _ : state) benchmark::DoNotOptimize(render(w, h));
}
BENCHMARK(BM_Render)->Args({2880, 1800})->Args({1280, 800})->Unit(benchmark::kMillisecond);

void BM_BarePng(benchmark::State& state) {
  PngSettings settings{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                       static_cast<int>(state.range(2))};
  BulkBuffer out;
  size_t size = 0;
  for (auto _ : state) size = barePng(guiPixels(), settings, out);
  state.counters["KiB"] = static_cast<double>(size) / 1024;
}
// level, filters (0x08 none, 0x20 up, 0x40 avg, 0x80 paeth, 0xF8 all), strategy (0 default, 1 filtered, 3 RLE)
BENCHMARK(BM_BarePng)
    ->ArgNames({"level", "filters", "strategy"})
    ->Args({1, 0x20, 0})->Args({2, 0x20, 0})->Args({3, 0x20, 0})->Args({6, 0x20, 0})
    ->Args({1, 0x08, 0})->Args({1, 0x80, 0})->Args({1, 0xF8, 0})->Args({1, 0x20, 3})->Args({2, 0x20, 1})
    ->Args({6, 0xF8, 0})
    ->Unit(benchmark::kMillisecond);

void BM_ServicePng(benchmark::State& state) {
  BulkBuffer out;
  for (auto _ : state) {
    if (!encodePng(guiPixels(), out)) std::abort();
  }
  state.counters["KiB"] = static_cast<double>(out.size()) / 1024;
}
BENCHMARK(BM_ServicePng)->Unit(benchmark::kMillisecond);

void BM_BareJpeg(benchmark::State& state) {
  BulkBuffer out;
  size_t size = 0;
  for (auto _ : state) size = bareJpeg(compactPixels(), out);
  state.counters["KiB"] = static_cast<double>(size) / 1024;
}
BENCHMARK(BM_BareJpeg)->Unit(benchmark::kMillisecond);

// Encoders: 0 the portable loop, 1 AVX2 (skipped where the CPU lacks it), 2 base64Encode as
// dispatched. Bytes per second count the characters written.
void BM_Base64(benchmark::State& state) {
  const int encoder = static_cast<int>(state.range(1));
  if (encoder == 1 && !base64_detail::avx2Supported()) {
    state.SkipWithError("no AVX2 on this CPU");
    return;
  }
  auto encode = encoder == 0 ? base64_detail::encodePortable
                : encoder == 1 ? base64_detail::encodeAvx2
                               : static_cast<void (*)(const uint8_t*, size_t, char*)>(base64Encode);
  std::vector<uint8_t> input(static_cast<size_t>(state.range(0)));
  uint32_t x = 12345;
  for (auto& b : input) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  std::vector<char> out(base64Length(input.size()));
  for (auto _ : state) {
    encode(input.data(), input.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_Base64)->ArgNames({"bytes", "avx2"})->ArgsProduct({{256 << 10, 6 << 20}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

JsonValue captureRequest(uint32_t window, bool gui) {
  return JsonObject{{"id", "c"},
                    {"version", 1},
                    {"method", "captureWindow"},
                    {"params", gui ? JsonObject{{"windowId", window}, {"guiCapture", true}}
                                   : JsonObject{{"windowId", window}, {"maxWidth", 1280}}}};
}
JsonValue captureRequest(bool gui) { return captureRequest(kWindow, gui); }

void BM_SerialiseAndWrite(benchmark::State& state) {
  Fixture& f = fixture();
  JsonValue result = f.handle(captureRequest(state.range(0) != 0).as_object());
  for (auto _ : state) f.service.output().response("c", &result, nullptr);
  state.counters["base64KiB"] = static_cast<double>(result.at("dataBase64").as_string().size()) / 1024;
}
BENCHMARK(BM_SerialiseAndWrite)->ArgName("gui")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// What a worker does for one request: the method, then its response line (the result moved
// into the line, as the service's request path hands it over).
void runRequest(uint32_t window, bool gui) {
  Fixture& f = fixture();
  JsonValue result = f.handle(captureRequest(window, gui).as_object());
  f.service.output().response("c", std::move(result));
}
void runRequest(bool gui) { runRequest(kWindow, gui); }

void BM_WholeRequest(benchmark::State& state) {
  const bool gui = state.range(0) != 0, cold = state.range(1) != 0;
  for (auto _ : state) {
    if (cold) {
      std::thread t([gui] { runRequest(gui); });
      t.join();
    } else {
      runRequest(gui);
    }
  }
}
BENCHMARK(BM_WholeRequest)->ArgNames({"gui", "coldThread"})->Args({1, 0})->Args({1, 1})->Args({0, 0})->Args({0, 1})
    ->Unit(benchmark::kMillisecond);

// ---- summary: medians of repeated runs, the service's part against "scale + encode" done bare

using bench::peakMiB;
using bench::Timing;

// CPU time of the service's threads: the whole process but the host's reader of the pipe.
double serviceCpuMs() { return bench::processCpuMs() - fixture().pipe.hostCpuMs(); }

template <class F>
Timing medianMs(int runs, F&& f) {
  return bench::medianMs(runs, std::forward<F>(f), serviceCpuMs);
}

// The service's answer decoded, to check that the bare path wrote the very same bytes.
std::string answerBytes(uint32_t window, bool gui) {
  JsonValue result = fixture().handle(captureRequest(window, gui).as_object());
  return base64Decode(result.at("dataBase64").as_string()).value_or("");
}

void summary() {
  const int runs = 15;
  std::printf("\nThe request against the bare path (same pixels, scaler, settings and buffers); medians of %d runs, measured in turns\n",
              runs);
  std::printf("%-22s %-4s %8s %8s %12s %9s %13s %11s %9s\n", "capture", "time", "scale", "encode", "scale+encode",
              "request", "service part", "part/encode", "req/bare");
  for (bool gui : {true, false}) {
    const int64_t w = gui ? 2880 : 1280, h = gui ? 1800 : 800;
    const platform::CapturedImage& pixels = gui ? guiPixels() : compactPixels();
    BulkBuffer out;
    bareEncode(pixels, gui, out);
    const bool same = answerBytes(kWindow, gui) == std::string(reinterpret_cast<const char*>(out.data()), out.size());
    std::vector<Timing> t = bench::interleavedMediansMs(
        runs,
        {[&] { benchmark::DoNotOptimize(render(w, h)); }, [&] { bareEncode(pixels, gui, out); },
         [&] { bareScaleAndEncode(w, h, gui); }, [&] { runRequest(gui); }},
        serviceCpuMs);
    const Timing scaleT = t[0], encodeT = t[1], bareT = t[2], wholeT = t[3];
    for (bool cpu : {true, false}) {
      auto pick = [cpu](const Timing& t) { return cpu ? t.cpuMs : t.wallMs; };
      double part = pick(wholeT) - pick(bareT);
      std::printf("%-22s %-4s %8.2f %8.2f %12.2f %9.2f %13.2f %10.1f%% %8.3fx\n",
                  gui ? "GUI 2880x1800 PNG" : "compact 1280x800 JPEG", cpu ? "CPU" : "wall", pick(scaleT),
                  pick(encodeT), pick(bareT), pick(wholeT), part, 100 * part / pick(encodeT),
                  pick(wholeT) / pick(bareT));
    }
    std::printf("%-22s same bytes as the bare path: %s (%zu bytes)\n", "", same ? "yes" : "NO", out.size());
  }

  std::printf("\ncaptureWindow (GUI, PNG) against the window's size: time (medians of 7) and peak memory added\n");
  std::printf("%-11s %-11s %9s %9s %10s %10s %11s %10s\n", "window px", "image px", "MPixel", "PNG KiB", "CPU ms",
              "wall ms", "ns/pixel", "peak MiB");
  for (const WindowSize& size : kWindows) {
    double peak = peakMiB([&] { runRequest(size.id, true); });  // the first at this size: fresh blocks
    JsonValue result = fixture().handle(captureRequest(size.id, true).as_object());
    const int64_t iw = result.at("width").as_int64(), ih = result.at("height").as_int64();
    const double kib = static_cast<double>(result.at("dataBase64").as_string().size()) * 3 / 4 / 1024;
    Timing t = medianMs(7, [&] { runRequest(size.id, true); });
    const double pixels = static_cast<double>(iw) * static_cast<double>(ih);
    std::printf("%5dx%-5d %5ldx%-5ld %9.2f %9.0f %10.2f %10.2f %11.2f %10.1f\n", size.w * 2, size.h * 2,
                static_cast<long>(iw), static_cast<long>(ih), pixels / 1e6, kib, t.cpuMs, t.wallMs,
                t.cpuMs * 1e6 / pixels, peak);
  }
  BulkPoolStats stats = bulkPoolStats();
  std::printf("bulk pool: %zu blocks cached (%.1f MiB), %zu fresh allocations in all\n", stats.cachedBlocks,
              stats.cachedBytes / 1048576.0, stats.freshAllocations);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The first request of the process, with nothing warm yet.
  auto start = Clock::now();
  runRequest(true);
  std::printf("first GUI request of the process: %.2f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  std::printf("base64: %s encoder\n", base64_detail::avx2Supported() ? "AVX2" : "portable");
  benchmark::RunSpecifiedBenchmarks();
  summary();
  benchmark::Shutdown();
  return 0;
}
