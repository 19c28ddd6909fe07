// Remote desktop input end to end over the protocol: pipelined pointer moves through the
// serial remote-input queue to the HID tap of the simulated desktop, answered one line each.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "support/service_process.h"

namespace {

using deskhand::testing::ServiceOptions;
using deskhand::testing::ServiceProcess;

std::string moves(int count, int base) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    int x = (base + i) % 1920;
    lines += R"({"id":"m)" + std::to_string(i) + R"(","version":1,"method":"remoteDesktopInput","params":{"type":"pointer","phase":"move","button":0,"x":)" +
             std::to_string(x) + R"(.5,"y":)" + std::to_string(i % 1080) + "}}\n";
  }
  return lines;
}

// keptLog: the simulated desktop keeps its log (a control socket is open), as in tests.
void pipelinedMoves(benchmark::State& state, bool keptLog) {
  ServiceOptions options;
  options.control = keptLog;
  auto service = std::make_unique<ServiceProcess>(options);
  const int batch = static_cast<int>(state.range(0));
  const std::string lines = moves(batch, 0);
  service->writeRaw(moves(100, 7));
  for (int i = 0; i < 100; ++i) service->readRawLine();  // warm up
  for (auto _ : state) {
    service->writeRaw(lines);
    for (int i = 0; i < batch; ++i) {
      auto line = service->readRawLine();
      if (!line || line->find(R"("ok":true)") == std::string::npos) {
        state.SkipWithError("a move was not posted");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_PipelinedPointerMoves(benchmark::State& state) { pipelinedMoves(state, false); }
void BM_PipelinedPointerMoves_LogKept(benchmark::State& state) { pipelinedMoves(state, true); }

BENCHMARK(BM_PipelinedPointerMoves)->Arg(1000)->UseRealTime();
BENCHMARK(BM_PipelinedPointerMoves_LogKept)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
