// Pipe-level driver: the round trip and the pipelined rate of "ping" through deskhand, against
// a minimal echo child over the same kind of pipes (the floor), and deskhand's idle memory.

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "support/service_process.h"

namespace {

using deskhand::testing::ServiceOptions;
using deskhand::testing::ServiceProcess;

const std::string kPing = R"({"id":"p","version":1,"method":"ping"})" "\n";

std::unique_ptr<ServiceProcess> start(bool echo) {
  ServiceOptions options;
  options.control = false;
  if (echo) options.executable = ECHO_CHILD_BINARY;
  return std::make_unique<ServiceProcess>(options);
}

double residentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

void roundTrip(benchmark::State& state, bool echo) {
  auto child = start(echo);
  child->writeRaw(kPing);
  child->readRawLine();  // warm up
  for (auto _ : state) {
    child->writeRaw(kPing);
    if (!child->readRawLine()) state.SkipWithError("no answer");
  }
  if (!echo) state.counters["idle_rss_KiB"] = residentKiB(child->pid());
}

void pipelined(benchmark::State& state, bool echo) {
  auto child = start(echo);
  const int batch = static_cast<int>(state.range(0));
  std::string lines;
  for (int i = 0; i < batch; ++i) lines += kPing;
  for (auto _ : state) {
    child->writeRaw(lines);
    for (int i = 0; i < batch; ++i) {
      if (!child->readRawLine()) {
        state.SkipWithError("no answer");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_PingRoundTrip_Deskhand(benchmark::State& state) { roundTrip(state, false); }
void BM_PingRoundTrip_EchoFloor(benchmark::State& state) { roundTrip(state, true); }
void BM_PipelinedPings_Deskhand(benchmark::State& state) { pipelined(state, false); }
void BM_PipelinedPings_EchoFloor(benchmark::State& state) { pipelined(state, true); }

// Idle memory right after start-up on the built-in desktop, before and after some traffic.
void BM_IdleResidentMemory(benchmark::State& state) {
  auto child = start(false);
  child->writeRaw(kPing);
  child->readRawLine();
  double before = residentKiB(child->pid());
  for (auto _ : state) {
    child->writeRaw(kPing);
    child->readRawLine();
  }
  state.counters["rss_start_KiB"] = before;
  state.counters["rss_after_KiB"] = residentKiB(child->pid());
}

BENCHMARK(BM_PingRoundTrip_EchoFloor)->UseRealTime();
BENCHMARK(BM_PingRoundTrip_Deskhand)->UseRealTime();
BENCHMARK(BM_PipelinedPings_EchoFloor)->Arg(1000)->UseRealTime();
BENCHMARK(BM_PipelinedPings_Deskhand)->Arg(1000)->UseRealTime();
BENCHMARK(BM_IdleResidentMemory)->Iterations(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
