// Pipe-level driver: the same work asked of deskhand as a JSON-lines request and as an MCP tool
// call (`deskhand mcp`), side by side: each iteration sends one request to each process, in
// turn, so that both meet the same machine load. The MCP figure includes what the front adds:
// JSON-RPC framing, the argument check against the tool's schema, and the text it writes for
// a model beside the structured result.
//
// Counters per workload: the median round trip of each protocol (us), their ratio, and the
// CPU time each service process spent per call (from /proc, user + system) with its ratio, which
// the load of other processes on the machine does not inflate.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/service_process.h"

namespace {

using deskhand::testing::ServiceOptions;
using deskhand::testing::ServiceProcess;
using Clock = std::chrono::steady_clock;

struct Work {
  const char* method;     // JSON-lines method
  const char* params;     // its params
  const char* tool;       // the MCP tool doing the same
  const char* arguments;  // its arguments
};

const Work kFind{"findElements", R"({"app":"Text Editor","role":"AXMenuItem"})", "find_elements",
                 R"({"app":"Text Editor","role":"AXMenuItem"})"};
const Work kTree{"axTree", R"({"app":"Finder","maxElements":300,"maxDepth":15})", "read_tree",
                 R"({"app":"Finder","maxElements":300,"maxDepth":15})"};
const Work kSetValue{"setAXValue", R"({"pid":303,"path":"w0.1","value":"sam@example.com"})", "set_value",
                     R"({"pid":303,"path":"w0.1","value":"sam@example.com"})"};
const Work kCapture{"captureWindow", R"({"windowId":201,"maxWidth":1280})", "screenshot",
                    R"({"windowId":201,"maxWidth":1280})"};
const Work kGuiCapture{"captureWindow", R"({"windowId":201,"guiCapture":true})", "screenshot",
                       R"({"windowId":201,"format":"png"})"};

std::unique_ptr<ServiceProcess> start(bool mcp) {
  ServiceOptions options;
  options.control = false;
  if (mcp) options.subcommand = "mcp";
  auto child = std::make_unique<ServiceProcess>(options);
  if (mcp) {
    child->writeRaw(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
                    "\n"
                    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                    "\n");
    child->readRawLine();
  }
  return child;
}

// User + system CPU time of a process, in microseconds.
double cpuMicros(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void sideBySide(benchmark::State& state, const Work& work) {
  auto lines = start(false);
  auto mcp = start(true);
  const std::string jsonLine = std::string(R"({"id":"1","version":1,"method":")") + work.method +
      R"(","params":)" + work.params + "}\n";
  const std::string mcpLine = std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
      work.tool + R"(","arguments":)" + work.arguments + "}}\n";

  auto roundTrip = [&](ServiceProcess& child, const std::string& line, size_t& bytes) {
    const Clock::time_point t0 = Clock::now();
    child.writeRaw(line);
    std::optional<std::string> answer = child.readRawLine();
    if (!answer) state.SkipWithError("no answer");
    bytes = answer ? answer->size() : 0;
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };

  size_t jsonBytes = 0, mcpBytes = 0;
  for (int i = 0; i < 3; ++i) {  // warm up
    roundTrip(*lines, jsonLine, jsonBytes);
    roundTrip(*mcp, mcpLine, mcpBytes);
  }
  std::vector<double> jsonTimes, mcpTimes;
  const double jsonCpu0 = cpuMicros(lines->pid()), mcpCpu0 = cpuMicros(mcp->pid());
  // Which one goes first alternates: an idle worker watches for work for a moment after an
  // answer, which would otherwise always slow the second one down on a small machine.
  bool mcpFirst = false;
  for (auto _ : state) {
    if (mcpFirst) mcpTimes.push_back(roundTrip(*mcp, mcpLine, mcpBytes));
    jsonTimes.push_back(roundTrip(*lines, jsonLine, jsonBytes));
    if (!mcpFirst) mcpTimes.push_back(roundTrip(*mcp, mcpLine, mcpBytes));
    mcpFirst = !mcpFirst;
  }
  const double calls = static_cast<double>(state.iterations());
  const double jsonCpu = (cpuMicros(lines->pid()) - jsonCpu0) / calls;
  const double mcpCpu = (cpuMicros(mcp->pid()) - mcpCpu0) / calls;
  const double jsonMedian = median(jsonTimes), mcpMedian = median(mcpTimes);
  state.counters["jsonlines_us"] = jsonMedian;
  state.counters["mcp_us"] = mcpMedian;
  state.counters["ratio"] = jsonMedian > 0 ? mcpMedian / jsonMedian : 0;
  state.counters["jsonlines_cpu_us"] = jsonCpu;
  state.counters["mcp_cpu_us"] = mcpCpu;
  state.counters["cpu_ratio"] = jsonCpu > 0 ? mcpCpu / jsonCpu : 0;
  state.counters["jsonlines_bytes"] = static_cast<double>(jsonBytes);
  state.counters["mcp_bytes"] = static_cast<double>(mcpBytes);
}

void BM_FindElements(benchmark::State& state) { sideBySide(state, kFind); }
void BM_ReadTree(benchmark::State& state) { sideBySide(state, kTree); }
void BM_SetValue(benchmark::State& state) { sideBySide(state, kSetValue); }
void BM_Screenshot(benchmark::State& state) { sideBySide(state, kCapture); }
void BM_ScreenshotPng(benchmark::State& state) { sideBySide(state, kGuiCapture); }

BENCHMARK(BM_FindElements)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadTree)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetValue)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Screenshot)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScreenshotPng)->Iterations(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
