// "captureWindow" of a 1440x900-point window at scale 2: GUI mode (a 2880x1800 PNG) and compact
// mode with maxWidth 1280 (a 1280x800 JPEG).
//
// Stages, each on its own: the simulated desktop's rendering of the window, the encoder alone
// on the rendered pixels (plain libpng / TurboJPEG calls into a warm buffer: the reference),
// base64, and serialising plus writing the response line into a pipe that another thread
// drains. Then the whole request as a worker runs it (the method, then the response written),
// warm and on a freshly started thread; the summary printed at the end gives the service's part
// (the whole request minus the rendering) as a ratio to the bare encoder. The PNG table compares
// zlib levels, filters and strategies on the same pixels (time and size).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <ctime>
#include <vector>

#include <asio/io_context.hpp>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>

#include "deskhand/app/composition.h"
#include "deskhand/base/base64.h"
#include "deskhand/base/bulk_buffer.h"
#include "deskhand/core/protocol.h"
#include "deskhand/core/service.h"
#include "deskhand/platform/sim/sim_capture.h"
#include "deskhand/platform/sim/sim_platform.h"
#include "deskhand/windows/image_encoding.h"

namespace {

using namespace deskhand;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kWindow = 900;

// A window as an editor shows it: a toolbar of buttons, a sidebar list, a document of lines of
// text, a status bar.
std::string worldJson() {
  std::string children;
  auto add = [&](const std::string& role, const std::string& title, double x, double y, double w, double h) {
    if (!children.empty()) children += ",";
    children += R"({"role": ")" + role + R"(", "title": ")" + title + R"(", "position": [)" + std::to_string(x) + "," +
                std::to_string(y) + R"(], "size": [)" + std::to_string(w) + "," + std::to_string(h) + "]}";
  };
  const char* tools[] = {"New", "Open", "Save", "Undo", "Redo", "Cut", "Copy", "Paste", "Find", "Share"};
  for (int i = 0; i < 10; ++i) add("AXButton", tools[i], 100 + 20 + i * 70, 50 + 34, 62, 26);
  for (int i = 0; i < 24; ++i) add("AXStaticText", "Chapter " + std::to_string(i + 1), 100 + 8, 50 + 70 + i * 30, 220, 24);
  const char* words[] = {"The quick brown fox jumps over the lazy dog", "Quarterly revenue grew by 12 percent",
                         "Meeting notes: ship the release on Friday", "TODO: check the window capture budget"};
  for (int i = 0; i < 40; ++i) add("AXStaticText", words[i % 4], 100 + 250, 50 + 70 + i * 19, 1100, 17);
  add("AXStaticText", "Ready  |  Line 12, Column 4  |  UTF-8", 100, 50 + 876, 1440, 24);
  return R"({"apps": [{"pid": 900, "bundleId": "com.example.Editor", "name": "Editor", "ax": {"windows": [
    {"id": "doc", "role": "AXWindow", "title": "Report.txt", "windowNumber": 900, "position": [100, 50],
     "size": [1440, 900], "children": [)" +
         children + R"(]}]}}],
    "windows": [{"id": 900, "pid": 900, "title": "Report.txt", "onScreen": true,
                 "bounds": {"x": 100, "y": 50, "w": 1440, "h": 900}, "capture": {"scale": 2}}]})";
}

// A pipe whose reading end another thread drains, like a host reading the service's output.
struct DrainedPipe {
  int fds[2];
  std::thread reader;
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

// ---- the reference encoders: the libraries called directly into a warm buffer

struct VectorSink {
  std::vector<uint8_t> bytes;
};

size_t barePng(const platform::CapturedImage& image, const PngSettings& settings, std::vector<uint8_t>& out) {
  out.clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + n);
      },
      [](png_structp) {});
  png_set_compression_level(png, settings.level);
  png_set_compression_strategy(png, settings.strategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, settings.filters);
  png_set_compression_buffer_size(png, 256 * 1024);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  const uint8_t* row = image.pixels.data();
  for (uint32_t y = 0; y < image.height; ++y, row += image.bytesPerRow) png_write_row(png, const_cast<png_bytep>(row));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out.size();
}

size_t bareJpeg(const platform::CapturedImage& image, std::vector<uint8_t>& out) {
  static tjhandle handle = tjInitCompress();
  out.resize(tjBufSize(image.width, image.height, TJSAMP_420));
  unsigned char* buffer = out.data();
  unsigned long size = out.size();
  if (tjCompress2(handle, image.pixels.data(), image.width, image.bytesPerRow, image.height, TJPF_RGBX, &buffer, &size,
                  TJSAMP_420, 85, TJFLAG_NOREALLOC) != 0) {
    std::abort();
  }
  return size;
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
  std::vector<uint8_t> out;
  out.reserve(32 << 20);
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
  std::vector<uint8_t> out;
  size_t size = 0;
  for (auto _ : state) size = bareJpeg(compactPixels(), out);
  state.counters["KiB"] = static_cast<double>(size) / 1024;
}
BENCHMARK(BM_BareJpeg)->Unit(benchmark::kMillisecond);

void BM_Base64(benchmark::State& state) {
  std::vector<uint8_t> input(static_cast<size_t>(state.range(0)));
  uint32_t x = 12345;
  for (auto& b : input) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  std::vector<char> out(base64Length(input.size()));
  for (auto _ : state) {
    base64Encode(input.data(), input.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_Base64)->Arg(256 << 10)->Arg(6 << 20)->Unit(benchmark::kMicrosecond);

JsonValue captureRequest(bool gui) {
  return JsonObject{{"id", "c"},
                    {"version", 1},
                    {"method", "captureWindow"},
                    {"params", gui ? JsonObject{{"windowId", kWindow}, {"guiCapture", true}}
                                   : JsonObject{{"windowId", kWindow}, {"maxWidth", 1280}}}};
}

void BM_SerialiseAndWrite(benchmark::State& state) {
  Fixture& f = fixture();
  JsonValue result = f.service.handle(captureRequest(state.range(0) != 0).as_object());
  for (auto _ : state) f.service.output().response("c", &result, nullptr);
  state.counters["base64KiB"] = static_cast<double>(result.at("dataBase64").as_string().size()) / 1024;
}
BENCHMARK(BM_SerialiseAndWrite)->ArgName("gui")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// What a worker does for one request: the method, then its response line.
void runRequest(bool gui) {
  Fixture& f = fixture();
  JsonValue result = f.service.handle(captureRequest(gui).as_object());
  f.service.output().response("c", &result, nullptr);
}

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

// ---- summary: medians of repeated runs, the service's part against the bare encoder

double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Medians of wall time and of the CPU time of the whole process (every thread: the worker, the
// capture threads, the reader of the pipe). The machines are shared, so CPU time is the steadier
// measure of the work itself.
struct Timing {
  double wallMs;
  double cpuMs;
};

template <class F>
Timing medianMs(int runs, F&& f) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    double cpuStart = processCpuMs();
    f();
    cpu.push_back(processCpuMs() - cpuStart);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

void summary() {
  const int runs = 15;
  std::vector<uint8_t> scratch;
  scratch.reserve(32 << 20);
  for (bool gui : {true, false}) {
    const int64_t w = gui ? 2880 : 1280, h = gui ? 1800 : 800;
    Timing renderT = medianMs(runs, [&] { benchmark::DoNotOptimize(render(w, h)); });
    Timing bareT = gui ? medianMs(runs, [&] { barePng(guiPixels(), PngSettings{}, scratch); })
                       : medianMs(runs, [&] { bareJpeg(compactPixels(), scratch); });
    Timing warmT = medianMs(runs, [&] { runRequest(gui); });
    Timing coldT = medianMs(runs, [&] {
      std::thread t([gui] { runRequest(gui); });
      t.join();
    });
    for (bool cpu : {true, false}) {
      auto pick = [cpu](const Timing& t) { return cpu ? t.cpuMs : t.wallMs; };
      std::printf("%s (%s): render %.2f ms, bare encoder %.2f ms, whole request %.2f ms (cold thread %.2f ms); "
                  "service part %.2f ms = %.3fx the encoder (cold thread %.3fx)\n",
                  gui ? "GUI 2880x1800 PNG" : "compact 1280x800 JPEG", cpu ? "CPU" : "wall", pick(renderT),
                  pick(bareT), pick(warmT), pick(coldT), pick(warmT) - pick(renderT),
                  (pick(warmT) - pick(renderT)) / pick(bareT), (pick(coldT) - pick(renderT)) / pick(bareT));
    }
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
  benchmark::RunSpecifiedBenchmarks();
  summary();
  benchmark::Shutdown();
  return 0;
}
