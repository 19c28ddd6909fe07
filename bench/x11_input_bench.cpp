// The X11 input facilities on a private desktop (run it inside scripts/desktop.sh):
//
// RemoteTextIntoGtk3: "remoteDesktopInput" "text" requests (4,000 characters, no pauses) typed
//   into mousepad, a GTK 3 text view; the clock stops when the view holds every character in
//   order (the same input stream then selects and copies it, and the clipboard is read until
//   it matches). chars/s = characters arrived per second. Mixed: ASCII with é, 中 and an emoji
//   mixed in; Ascii: ASCII only.
// RemoteTextIntoGtk3OverPipes: the same through the built deskhand --desktop x11, requests
//   written to its standard input one after the other without waiting for the answers.
// XdotoolTypeIntoGtk3: the same texts typed by xdotool (XTest, --delay 0) and measured the same
//   way, side by side: the application's own pace on this machine at this moment.
// RemoteTextIntoGtk3OverPipesAfterTreeRead: the same after an "axTree" of mousepad.
// RemoteTextIntoGtk3AfterTreeCacheLetGo: after a facility kept mousepad's tree and let it go
//   (as input posted by the service makes it do).
// RemoteTextIntoGtk3WithTreeCache, XdotoolTypeIntoGtk3WithTreeCache: the same while an AT-SPI facility keeps mousepad's tree
//   (the events its tree cache follows registered); beside XdotoolTypeIntoGtk3, the cost of
//   listening to the application that is typed into.
// PostKeyWork: "postKey" to a GTK 3 application in the background (keys sent to its window)
//   and in front (XTest under a server grab); own_work_us = the time per key beyond its fixed
//   40 ms of pauses (interaction snapshot, posting, receipt).
// ServerRoundTrip: one request answered by the X server (GetInputFocus), for scale: the
//   figures above are mostly round trips to a server that shares the machine's cores.
// FrontSwitchConfirmed: _NET_ACTIVE_WINDOW switches between a GTK 3 and a Qt 5 application,
//   each until the window manager reports it done; median and 90th percentile.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "deskhand/core/reply.h"
#include "deskhand/platform/atspi/atspi_accessibility.h"
#include "deskhand/platform/x11/input/x11_front_switch.h"
#include "support/service_process.h"
#include "x11/x11_input_desktop.h"

namespace {

using namespace deskhand;
using namespace deskhand::x11test;
using Clock = std::chrono::steady_clock;

// The apps, started once for all benchmarks.
struct Desktop {
  x11::X11Connection x;
  TextApp gtk = startTextApp(x, "mousepad", {"mousepad"});
  TextApp qt = startTextApp(x, "featherpad", {"featherpad"});
};

Desktop* desktop() {
  static Desktop* d = std::getenv("DESKHAND_DESKTOP_DIR") ? new Desktop() : nullptr;
  return d;
}

std::string benchText(size_t length, bool mixed) {
  const std::string pieces[] = {"The quick brown fox ", "jumps over ", mixed ? "déjà vu " : "deja vu ",
                                mixed ? "中文 " : "zh ", mixed ? "😀 " : ":) ", "lazy dogs.\n"};
  std::string text;
  size_t chars = 0;
  for (size_t i = 0; chars < length; ++i) {
    const std::string& piece = pieces[i % 6];
    text += piece;
    for (unsigned char c : piece) chars += (c & 0xC0) != 0x80;
  }
  return text;
}

size_t characters(const std::string& utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// Types `text` and then selects and copies it, in one input stream.
using Typist = std::function<void(const std::string& text)>;

void typeIntoGtk3(benchmark::State& state, const Typist& type, bool mixed) {
  Desktop* d = desktop();
  if (!d || d->gtk.window == XCB_WINDOW_NONE) return state.SkipWithError("run inside scripts/desktop.sh");
  const std::string text = benchText(4000, mixed);
  size_t arrived = 0;
  double seconds = 0;
  for (auto _ : state) {
    clearText(d->x, d->gtk);
    const auto start = Clock::now();
    type(text);
    const bool complete = waitUntil([&] { return clipboardText() == text; }, std::chrono::seconds(120));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    if (!complete) return state.SkipWithError("the text did not arrive complete and in order");
    arrived += characters(text);
    seconds += elapsed;
  }
  state.counters["chars/s"] = static_cast<double>(arrived) / seconds;
}

void BM_RemoteTextIntoGtk3(benchmark::State& state, bool mixed) {
  InputHarness service;
  auto remote = [&](JsonObject params) { service.remote(params); };
  auto key = [&](int code, bool down) { remote({{"type", "key"}, {"keyCode", code}, {"down", down}}); };
  typeIntoGtk3(
      state,
      [&](const std::string& text) {
        // Requests of up to 4,096 UTF-16 units, cut between characters.
        for (size_t start = 0; start < text.size();) {
          size_t end = std::min(text.size(), start + 3000);
          while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
          remote({{"type", "text"}, {"text", text.substr(start, end - start)}});
          start = end;
        }
        key(59, true);  // control: select all, copy
        key(0, true);
        key(0, false);
        key(8, true);
        key(8, false);
        key(59, false);
      },
      mixed);
}

void BM_RemoteTextIntoGtk3OverPipes(benchmark::State& state, bool mixed, bool treeReadFirst = false) {
  deskhand::testing::ServiceOptions options;
  options.control = false;
  options.extraArgs = {"--desktop", "x11"};
  deskhand::testing::ServiceProcess service(options);
  // A tree read of the text view's application first: its tree cache is on until the input.
  if (treeReadFirst && desktop()) service.call("axTree", {{"pid", desktop()->gtk.pid()}});
  typeIntoGtk3(
      state,
      [&](const std::string& text) {
        std::vector<JsonObject> params;
        for (size_t start = 0; start < text.size();) {
          size_t end = std::min(text.size(), start + 3000);
          while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
          params.push_back({{"type", "text"}, {"text", text.substr(start, end - start)}});
          start = end;
        }
        for (auto [code, down] : {std::pair{59, true}, {0, true}, {0, false}, {8, true}, {8, false}, {59, false}}) {
          params.push_back({{"type", "key"}, {"keyCode", code}, {"down", down}});
        }
        int id = 0;
        for (const JsonObject& p : params) {
          service.send(JsonObject{{"id", std::to_string(id++)}, {"version", 1}, {"method", "remoteDesktopInput"}, {"params", p}});
        }
        for (int i = 0; i < id; ++i) service.responseFor(std::to_string(i));
      },
      mixed);
}

void BM_XdotoolTypeIntoGtk3(benchmark::State& state, bool mixed) {
  typeIntoGtk3(
      state,
      [](const std::string& text) {
        run({"xdotool", "type", "--delay", "0", text, "key", "ctrl+a", "ctrl+c"}, "", std::chrono::seconds(120));
      },
      mixed);
}

// Runs a typing benchmark while an AT-SPI facility keeps mousepad's tree (letGo: after the
// facility let the cache and its events go again, as input posted by the service does).
void withTreeCache(benchmark::State& state, const std::function<void()>& typing, bool letGo = false) {
  Desktop* d = desktop();
  if (!d || d->gtk.window == XCB_WINDOW_NONE) return state.SkipWithError("run inside scripts/desktop.sh");
  asio::io_context loop;
  std::unique_ptr<platform::Accessibility> ax = atspi::makeAtspiAccessibility(loop, {.treeCache = true});
  // A tree read of the application starts its cache.
  const platform::AttributeResult windows = ax->copyAttributeValue(ax->applicationElement(d->gtk.pid()), "AXWindows");
  const auto* list = windows.error ? nullptr : std::get_if<std::vector<platform::Element>>(&windows.value);
  if (!list || list->empty()) return state.SkipWithError("mousepad has no window on the accessibility bus");
  const std::string_view attributes[] = {"AXRole", "AXTitle", "AXChildren"};
  ax->prefetchAttributes(*list, attributes, false, {});
  for (const platform::Element& window : *list) ax->copyAttributeValue(window, "AXChildren");
  if (letGo) {
    atspi::atspiInputPosted(*ax, std::nullopt);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // part of the set-up, not measured
  }
  typing();
  ax->copyAttributeValue(list->front(), "AXChildren");  // answered from memory while the cache holds
  state.counters["cacheHits"] = static_cast<double>(atspi::atspiTreeCacheHits(*ax));
}

void BM_RemoteTextIntoGtk3OverPipesAfterTreeRead(benchmark::State& state, bool mixed) {
  BM_RemoteTextIntoGtk3OverPipes(state, mixed, true);
}
void BM_RemoteTextIntoGtk3WithTreeCache(benchmark::State& state, bool mixed) {
  withTreeCache(state, [&] { BM_RemoteTextIntoGtk3(state, mixed); });
}
void BM_RemoteTextIntoGtk3AfterTreeCacheLetGo(benchmark::State& state, bool mixed) {
  withTreeCache(state, [&] { BM_RemoteTextIntoGtk3(state, mixed); }, true);
}
void BM_XdotoolTypeIntoGtk3WithTreeCache(benchmark::State& state, bool mixed) {
  withTreeCache(state, [&] { BM_XdotoolTypeIntoGtk3(state, mixed); });
}

// A System whose pauses really sleep, and which measures how long they took.
// Runs each continuation on the calling thread after really sleeping its pause, and measures
// the time slept so that it can be taken out of the total.
class PauseMeasuringScheduler final : public Scheduler {
 public:
  void runAfter(std::chrono::steady_clock::duration delay, Task task) override {
    const auto start = Clock::now();
    std::this_thread::sleep_for(delay);
    paused += Clock::now() - start;
    task();
  }
  void post(Task task) override { task(); }
  Clock::duration paused{};
};

void BM_PostKeyWork(benchmark::State& state, bool inFront) {
  Desktop* d = desktop();
  if (!d || d->gtk.window == XCB_WINDOW_NONE) return state.SkipWithError("run inside scripts/desktop.sh");
  InputHarness base;
  PauseMeasuringScheduler pauses;
  InputContext& input = base.input();
  clearText(d->x, d->gtk);
  activate(d->x, inFront ? d->gtk.window : d->qt.window);
  const JsonObject params{{"pid", d->gtk.pid()}, {"keyCode", 49}};  // space
  int64_t keys = 0;
  Clock::duration total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(awaitAnswer(pauses, [&](Reply reply) { postKey(input, params, reply); }));
    total += Clock::now() - start;
    ++keys;
  }
  state.counters["own_work_us"] =
      std::chrono::duration<double, std::micro>(total - pauses.paused).count() / static_cast<double>(keys);
}

// The events facility alone: one key (press and release) posted to the process, no pauses.
void BM_KeyToProcess(benchmark::State& state, bool inFront) {
  Desktop* d = desktop();
  if (!d || d->gtk.window == XCB_WINDOW_NONE) return state.SkipWithError("run inside scripts/desktop.sh");
  std::unique_ptr<platform::Events> events = x11::makeX11Events();
  clearText(d->x, d->gtk);
  activate(d->x, inFront ? d->gtk.window : d->qt.window);
  for (auto _ : state) {
    for (bool down : {true, false}) {
      std::unique_ptr<platform::Event> key = events->createKeyboardEvent(49, down);  // space
      events->postToPid(d->gtk.pid(), *key);
    }
  }
}

void BM_PostKeyWork_Behind(benchmark::State& state) { BM_PostKeyWork(state, false); }
void BM_PostKeyWork_InFront(benchmark::State& state) { BM_PostKeyWork(state, true); }

void BM_FrontSwitchConfirmed(benchmark::State& state) {
  Desktop* d = desktop();
  if (!d || d->gtk.window == XCB_WINDOW_NONE) return state.SkipWithError("run inside scripts/desktop.sh");
  std::unique_ptr<x11::X11FrontSwitcher> switcher = x11::makeX11FrontSwitcher();
  std::vector<double> ms;
  bool toGtk = true;
  for (auto _ : state) {
    const int pid = toGtk ? d->gtk.pid() : d->qt.pid();
    toGtk = !toGtk;
    const auto start = Clock::now();
    auto outcome = switcher->activate(pid, 0, std::chrono::seconds(2));
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(elapsed / 1000);
    if (outcome != x11::X11FrontSwitcher::Outcome::confirmed) {
      const std::string error = "switch " + std::to_string(ms.size()) + " to pid " + std::to_string(pid) +
                                (outcome == x11::X11FrontSwitcher::Outcome::refused ? " refused" : " not confirmed") +
                                "; active pid " + std::to_string(switcher->activePid());
      return state.SkipWithError(error.c_str());
    }
    ms.push_back(elapsed);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

void BM_ServerRoundTrip(benchmark::State& state) {
  Desktop* d = desktop();
  if (!d) return state.SkipWithError("run inside scripts/desktop.sh");
  for (auto _ : state) {
    x11::Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(d->x.xcb(), xcb_get_input_focus(d->x.xcb()), nullptr));
    benchmark::DoNotOptimize(reply);
  }
}

// xdotool goes last: what it leaves behind (keyboard mappings, a stray modifier) stays out of
// the other figures.
BENCHMARK(BM_ServerRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrontSwitchConfirmed)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KeyToProcess, Behind, false)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KeyToProcess, InFront, true)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PostKeyWork_Behind)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostKeyWork_InFront)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RemoteTextIntoGtk3, Mixed, true)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RemoteTextIntoGtk3, Ascii, false)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RemoteTextIntoGtk3AfterTreeCacheLetGo, Ascii, false)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RemoteTextIntoGtk3WithTreeCache, Ascii, false)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RemoteTextIntoGtk3OverPipes, Mixed, true)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RemoteTextIntoGtk3OverPipes, Ascii, false)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RemoteTextIntoGtk3OverPipesAfterTreeRead, Ascii, false)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_XdotoolTypeIntoGtk3, Mixed, true)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_XdotoolTypeIntoGtk3, Ascii, false)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_XdotoolTypeIntoGtk3WithTreeCache, Ascii, false)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete desktop();  // the apps go with it
  return 0;
}
