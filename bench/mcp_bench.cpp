// Pipe-level driver: the same work asked of deskhand as a JSON-lines request and as an MCP tool
// call (`deskhand mcp`), side by side, round trip by round trip. The MCP figure includes what
// the front adds: JSON-RPC framing, argument checks against the tool's schema, and the text it
// writes for a model beside the structured result.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "support/service_process.h"

namespace {

using deskhand::testing::ServiceOptions;
using deskhand::testing::ServiceProcess;

struct Work {
  const char* method;     // JSON-lines method
  const char* params;     // its params
  const char* tool;       // the MCP tool doing the same
  const char* arguments;  // its arguments
};

const Work kFind{"findElements", R"({"app":"Text Editor","role":"AXMenuItem"})", "find_elements",
                 R"({"app":"Text Editor","role":"AXMenuItem"})"};
const Work kTree{"axTree", R"({"app":"Text Editor","maxElements":300,"maxDepth":15})", "read_tree",
                 R"({"app":"Text Editor","maxElements":300,"maxDepth":15})"};
const Work kCapture{"captureWindow", R"({"windowId":301,"maxWidth":1280})", "screenshot",
                    R"({"windowId":301,"maxWidth":1280})"};
const Work kSetValue{"setAXValue", R"({"pid":303,"path":"w0.1","value":"sam@example.com"})", "set_value",
                     R"({"pid":303,"path":"w0.1","value":"sam@example.com"})"};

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

void run(benchmark::State& state, const Work& work, bool mcp) {
  auto child = start(mcp);
  const std::string line = mcp ? std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
                                     work.tool + R"(","arguments":)" + work.arguments + "}}\n"
                               : std::string(R"({"id":"1","version":1,"method":")") + work.method +
                                     R"(","params":)" + work.params + "}\n";
  child->writeRaw(line);
  size_t bytes = child->readRawLine().value_or("").size();  // warm up
  for (auto _ : state) {
    child->writeRaw(line);
    std::optional<std::string> answer = child->readRawLine();
    if (!answer) {
      state.SkipWithError("no answer");
      break;
    }
    bytes = answer->size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

#define DESKHAND_SIDE_BY_SIDE(name, work)                                              \
  void BM_##name##_JsonLines(benchmark::State& state) { run(state, work, false); }    \
  void BM_##name##_Mcp(benchmark::State& state) { run(state, work, true); }           \
  BENCHMARK(BM_##name##_JsonLines)->UseRealTime()->Unit(benchmark::kMicrosecond);     \
  BENCHMARK(BM_##name##_Mcp)->UseRealTime()->Unit(benchmark::kMicrosecond)

DESKHAND_SIDE_BY_SIDE(FindElements, kFind);
DESKHAND_SIDE_BY_SIDE(ReadTree, kTree);
DESKHAND_SIDE_BY_SIDE(SetValue, kSetValue);
DESKHAND_SIDE_BY_SIDE(Screenshot, kCapture);

}  // namespace

BENCHMARK_MAIN();
