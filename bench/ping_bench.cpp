// Pipe-level driver: the round trip and the pipelined rate of "ping" through deskhand, against
// a minimal echo child over the same kind of pipes (the floor), also with a CPU-bound process
// beside them; the same for the smallest request a worker of the pool answers (ping is answered
// by the reader itself; every other method goes through the pool); the threads deskhand has
// under a burst; start-up to the first answer (and the echo child's, what starting any process
// costs through this harness); idle memory.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/service_process.h"

namespace {

using deskhand::testing::ServiceOptions;
using deskhand::testing::ServiceProcess;
using deskhand::testing::processStatus;

const std::string kPing = R"({"id":"p","version":1,"method":"ping"})" "\n";
// The smallest request a worker of the pool answers (ping is answered by the reader itself):
// the path every other method takes.
const std::string kWorkerRequest = R"({"id":"w","version":1,"method":"frontmostApp"})" "\n";

std::unique_ptr<ServiceProcess> start(bool echo) {
  ServiceOptions options;
  options.control = false;
  if (echo) options.executable = ECHO_CHILD_BINARY;
  return std::make_unique<ServiceProcess>(options);
}

double residentKiB(int pid) { return processStatus(pid, "VmRSS:"); }

// A process that spins on a core for as long as it lives.
class CpuHog {
 public:
  CpuHog() {
    pid_ = ::fork();
    if (pid_ == 0) {
      volatile unsigned long n = 0;
      for (;;) n = n + 1;
    }
  }
  ~CpuHog() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

void roundTrip(benchmark::State& state, bool echo, const std::string& request = kPing) {
  auto child = start(echo);
  child->writeRaw(request);
  child->readRawLine();  // warm up
  for (auto _ : state) {
    child->writeRaw(request);
    if (!child->readRawLine()) state.SkipWithError("no answer");
  }
  if (!echo) state.counters["idle_rss_KiB"] = residentKiB(child->pid());
}

void pipelined(benchmark::State& state, bool echo, bool hog, const std::string& request = kPing) {
  std::unique_ptr<CpuHog> busy;
  if (hog) busy = std::make_unique<CpuHog>();
  auto child = start(echo);
  double peakThreads = 0;
  const int batch = static_cast<int>(state.range(0));
  std::string lines;
  for (int i = 0; i < batch; ++i) lines += request;
  for (auto _ : state) {
    child->writeRaw(lines);
    for (int i = 0; i < batch; ++i) {
      if (!child->readRawLine()) {
        state.SkipWithError("no answer");
        break;
      }
      if (i == batch / 2) peakThreads = std::max(peakThreads, processStatus(child->pid(), "Threads:"));
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["threads_in_burst"] = peakThreads;
}

// exec to the first answered ping (the echo child: what starting any process costs here).
void startUpToFirstPing(benchmark::State& state, bool echo) {
  for (auto _ : state) {
    auto child = start(echo);
    child->writeRaw(kPing);
    if (!child->readRawLine()) state.SkipWithError("no answer");
    state.PauseTiming();
    child.reset();
    state.ResumeTiming();
  }
}

void BM_StartUpToFirstPing(benchmark::State& state) { startUpToFirstPing(state, false); }
void BM_StartUpToFirstPing_EchoFloor(benchmark::State& state) { startUpToFirstPing(state, true); }
void BM_PingRoundTrip_Deskhand(benchmark::State& state) { roundTrip(state, false); }
void BM_PingRoundTrip_EchoFloor(benchmark::State& state) { roundTrip(state, true); }
void BM_PipelinedPings_Deskhand(benchmark::State& state) { pipelined(state, false, false); }
void BM_WorkerRoundTrip_Deskhand(benchmark::State& state) { roundTrip(state, false, kWorkerRequest); }
void BM_PipelinedWorkerRequests_Deskhand(benchmark::State& state) { pipelined(state, false, false, kWorkerRequest); }
void BM_PipelinedWorkerRequestsBesideCpuHog_Deskhand(benchmark::State& state) {
  pipelined(state, false, true, kWorkerRequest);
}
void BM_PipelinedPings_EchoFloor(benchmark::State& state) { pipelined(state, true, false); }
void BM_PipelinedPingsBesideCpuHog_Deskhand(benchmark::State& state) { pipelined(state, false, true); }
void BM_PipelinedPingsBesideCpuHog_EchoFloor(benchmark::State& state) { pipelined(state, true, true); }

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
BENCHMARK(BM_PipelinedPingsBesideCpuHog_EchoFloor)->Arg(1000)->UseRealTime();
BENCHMARK(BM_PipelinedPingsBesideCpuHog_Deskhand)->Arg(1000)->UseRealTime();
BENCHMARK(BM_WorkerRoundTrip_Deskhand)->UseRealTime();
BENCHMARK(BM_PipelinedWorkerRequests_Deskhand)->Arg(1000)->UseRealTime();
BENCHMARK(BM_PipelinedWorkerRequestsBesideCpuHog_Deskhand)->Arg(1000)->UseRealTime();
BENCHMARK(BM_StartUpToFirstPing_EchoFloor)->Iterations(50)->UseRealTime();
BENCHMARK(BM_StartUpToFirstPing)->Iterations(50)->UseRealTime();
BENCHMARK(BM_IdleResidentMemory)->Iterations(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
