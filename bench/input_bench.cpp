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
#include <thread>

#include <asio/io_context.hpp>
#include <boost/json.hpp>

#include "deskhand/app/composition.h"
#include "deskhand/core/dispatcher.h"
#include "deskhand/platform/sim/sim_platform.h"
#include "support/service_process.h"

namespace {

namespace json = boost::json;

// Runs each continuation at once on the calling thread: the pauses between events either return
// at once or really sleep, and the time they take is measured so that it can be taken out of
// the total.
class PauseMeasuringScheduler final : public deskhand::Scheduler {
 public:
  explicit PauseMeasuringScheduler(bool sleep) : sleep_(sleep) {}
  void runAfter(std::chrono::steady_clock::duration delay, deskhand::Task task) override {
    requestedMicros += std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
    if (sleep_) {
      auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(delay);
      sleptMicros += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    task();
  }
  void post(deskhand::Task task) override { task(); }
  int64_t requestedMicros = 0;
  double sleptMicros = 0;

 private:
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
  deskhand::platform::Platform& platform = sim.platform();
  PauseMeasuringScheduler pauses(withPauses);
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
        json::value result = deskhand::handle(composition.methods(), composition.service().mainThread(), request, pauses);
        benchmark::DoNotOptimize(result);
      }
      totalMicros += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    const double clicks = static_cast<double>(state.iterations()) * kClicks;
    const double events = clicks * kEventsPerClick;
    state.counters["work_us_per_event"] = (totalMicros - pauses.sleptMicros) / events;
    state.counters["pause_ms_per_click"] = static_cast<double>(pauses.requestedMicros) / 1000.0 / clicks;
    if (withPauses) {
      state.counters["oversleep_us_per_pause"] =
          (pauses.sleptMicros - static_cast<double>(pauses.requestedMicros)) / events;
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
