// The service's own work per posted event, apart from the fixed pauses between events.
//
// InProcess: the dispatcher runs 100 "postMouse" clicks on the simulated desktop; the time
// spent in the pauses is measured and taken out, leaving the service's work (snapshot, window
// targeting, guard re-check, event creation, addressing, posting, receipt) per event posted.
// NoPauses makes the pauses return at once; RealPauses sleeps them and also reports how late
// the system wakes the sleeping worker.
// OverPipes: the built program runs a 100-click sequence over its pipes, with the simulated log
// kept; the fixed pauses (110 ms per click) are subtracted from the total, leaving the service's
// work plus the pipe round trips.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <boost/json.hpp>

#include "deskhand/app/composition.h"
#include "deskhand/platform/sim/sim_platform.h"
#include "support/service_process.h"

namespace {

namespace json = boost::json;

// Keeps the clock and the settings; pauses either return at once or really sleep, and the
// time they take is measured so that it can be taken out of the total.
class PauseMeasuringSystem final : public deskhand::platform::System {
 public:
  PauseMeasuringSystem(deskhand::platform::System& inner, bool sleep) : inner_(inner), sleep_(sleep) {}
  double nowMilliseconds() override { return inner_.nowMilliseconds(); }
  double uptimeSeconds() override { return inner_.uptimeSeconds(); }
  void sleepMicroseconds(int64_t micros) override {
    requestedMicros += micros;
    if (!sleep_) return;
    auto start = std::chrono::steady_clock::now();
    inner_.sleepMicroseconds(micros);
    sleptMicros += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }
  double doubleClickInterval() override { return inner_.doubleClickInterval(); }
  int32_t ownPid() override { return inner_.ownPid(); }
  deskhand::platform::OsVersion osVersion() override { return inner_.osVersion(); }
  int64_t requestedMicros = 0;
  double sleptMicros = 0;

 private:
  deskhand::platform::System& inner_;
  bool sleep_;
};

const char* kWorld = R"({
  "pointer": {"x": 5, "y": 5}, "frontmost": 202,
  "apps": [{"pid": 101, "bundleId": "com.example.editor", "name": "Editor"},
           {"pid": 202, "bundleId": "com.example.browser", "name": "Browser"}],
  "windows": [
    {"id": 900, "pid": 101, "layer": 0, "onScreen": true, "bounds": {"x": 150, "y": 150, "w": 100, "h": 100}},
    {"id": 1, "pid": 101, "layer": 0, "onScreen": true, "bounds": {"x": 100, "y": 100, "w": 800, "h": 600}},
    {"id": 2, "pid": 202, "layer": 0, "onScreen": true, "bounds": {"x": 0, "y": 0, "w": 1200, "h": 900}},
    {"id": 3, "pid": 303, "layer": 0, "onScreen": true, "bounds": {"x": 0, "y": 0, "w": 300, "h": 300}},
    {"id": 4, "pid": 303, "layer": 0, "onScreen": true, "bounds": {"x": 300, "y": 0, "w": 300, "h": 300}}
  ]})";

json::object clickParams(int step) {
  return json::object{{"pid", 101},
                      {"x", 200 + step % 50},
                      {"y", 300},
                      {"windowId", 1},
                      {"expectedWindow", {{"windowId", 1}, {"pid", 101}, {"x", 100}, {"y", 100}, {"w", 800}, {"h", 600}}}};
}

// One click posts three events: the move, the button down and the button up.
constexpr int kEventsPerClick = 3;
constexpr int kClicks = 100;

// withPauses false: pauses return at once. true: they sleep, and the time spent sleeping
// (including the scheduler's lateness in waking the thread) is subtracted.
void InProcess(benchmark::State& state, bool withPauses) {
  asio::io_context loop;
  deskhand::sim::SimPlatform sim(deskhand::sim::parseWorld(json::parse(kWorld), "bench"), loop);
  deskhand::platform::Platform& real = sim.platform();
  PauseMeasuringSystem system(real.system, withPauses);
  deskhand::platform::Platform platform{system, real.windowList, real.privateFunctions, real.accessibility,
                                        real.workspace, real.pasteboards, real.displays, real.inputMonitors,
                                        real.events, real.capture};
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  {
    deskhand::Composition composition(platform, loop, devNull);
    std::vector<json::object> requests;
    for (int i = 0; i < kClicks; ++i) {
      requests.push_back(json::object{{"method", "postMouse"}, {"params", clickParams(i)}});
    }
    double totalMicros = 0;
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      for (const json::object& request : requests) {
        json::value result = composition.service().handle(request);
        benchmark::DoNotOptimize(result);
      }
      totalMicros += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    const double clicks = static_cast<double>(state.iterations()) * kClicks;
    const double events = clicks * kEventsPerClick;
    state.counters["work_us_per_event"] = (totalMicros - system.sleptMicros) / events;
    state.counters["pause_ms_per_click"] = static_cast<double>(system.requestedMicros) / 1000.0 / clicks;
    if (withPauses) {
      state.counters["oversleep_us_per_pause"] =
          (system.sleptMicros - static_cast<double>(system.requestedMicros)) / events;
    }
  }
  ::close(devNull);
}
BENCHMARK_CAPTURE(InProcess, NoPauses, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(InProcess, RealPauses, true)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void OverPipes(benchmark::State& state) {
  deskhand::testing::ServiceOptions options;
  options.worldJson = kWorld;
  deskhand::testing::ServiceProcess service(options);  // --control: the simulated log is kept
  service.call("postMouse", clickParams(0));           // warm up
  constexpr double kPausesMsPerClick = 60 + 30 + 20;
  double overheadUs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kClicks; ++i) {
      json::object response = service.call("postMouse", clickParams(i));
      if (response["ok"] != true) state.SkipWithError("click failed");
    }
    double totalMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    overheadUs += (totalMs - kClicks * kPausesMsPerClick) * 1000.0;
  }
  const double events = static_cast<double>(state.iterations()) * kClicks * kEventsPerClick;
  // Includes the pipe round trip of each request and the scheduler's lateness after each pause.
  state.counters["overhead_us_per_event"] = overheadUs / events;
  state.counters["overhead_us_per_click"] = overheadUs / (events / kEventsPerClick);
}
BENCHMARK(OverPipes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
