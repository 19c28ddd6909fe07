// "axTree" over an application of 5,000 elements (maxElements 2000, maxDepth 30).
//
// The service's own work (the walk, redaction, value cuts, row building and serialisation) is
// measured against an in-process accessibility backend whose reads cost next to nothing, and
// the cost of those reads alone (the same reads, in the same order, without the walk) is
// measured separately so that it can be subtracted. For reference, the same snapshot against
// the simulated desktop in this process, and through the built program over pipes (the time
// until the whole answer has left the process).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "deskhand/accessibility/tree_snapshot.h"
#include "deskhand/core/json.h"
#include "deskhand/platform/logging/logging_platform.h"
#include "deskhand/platform/sim/sim_platform.h"
#include "support/service_process.h"

#include <unistd.h>

namespace {

using namespace deskhand;
using platform::AttributeResult;
using platform::AttributeValue;
using platform::Element;

constexpr int32_t kPid = 700;
const JsonObject kParams{{"pid", kPid}, {"maxElements", 2000}, {"maxDepth", 30}};

// One element of the synthetic application.
struct Node {
  std::string role, subrole, title, description, help;
  std::optional<AttributeValue> value;
  platform::Point position;
  platform::Size size;
  std::vector<std::string> actions;
  std::vector<uint32_t> children;
};

// A mix as an editor shows it: groups, static texts, buttons, text fields (some of them
// secure or labelled as one-time codes), and now and then a long document whose value is cut.
std::vector<Node> buildApplication(size_t total, std::vector<uint32_t>& windows) {
  std::vector<Node> nodes;
  nodes.reserve(total + 8);
  std::string document;
  for (int i = 0; i < 60; ++i) document += "Quarterly revenue grew by 12 % \u2014 caf\u00e9 r\u00e9sum\u00e9 \U0001F4C8. ";
  auto make = [&](size_t n, size_t depth) {
    Node node;
    node.position = {10.5 + static_cast<double>(n % 300), 20.25 + static_cast<double>(depth * 3)};
    node.size = {120.5, 22.49};
    switch (n % 10) {
      case 0: case 1: case 2:
        node.role = "AXGroup";
        break;
      case 3: case 4:
        node.role = "AXStaticText";
        node.value = AttributeValue(std::string("Item number ") + std::to_string(n) + " of the list");
        break;
      case 5: case 6:
        node.role = "AXButton";
        node.title = "Button " + std::to_string(n);
        node.actions = {"AXPress", "AXShowMenu"};
        break;
      case 7:
        node.role = "AXTextField";
        node.title = n % 20 == 7 ? "One-time code" : "Full name";
        node.value = AttributeValue(std::string("Alex Example"));
        node.actions = {"AXConfirm"};
        break;
      case 8:
        node.role = n % 40 == 8 ? "AXTextArea" : "AXTextField";
        node.subrole = n % 40 == 8 ? "" : "AXSecureTextField";
        node.description = n % 40 == 8 ? "Document body" : "Password";
        node.value = AttributeValue(n % 40 == 8 ? document : std::string("hunter2"));
        break;
      default:
        node.role = "AXCheckBox";
        node.help = "Toggles the option";
        node.value = AttributeValue(int64_t{1});
        node.actions = {"AXPress"};
    }
    return node;
  };
  // Four windows, each a tree four wide; one deep chain below the first.
  std::vector<std::pair<uint32_t, size_t>> frontier;
  for (int w = 0; w < 4; ++w) {
    Node window;
    window.role = "AXWindow";
    window.subrole = "AXStandardWindow";
    window.title = "Window " + std::to_string(w);
    window.position = {100, 100};
    window.size = {1000, 700};
    window.actions = {"AXRaise"};
    windows.push_back(static_cast<uint32_t>(nodes.size()));
    frontier.emplace_back(static_cast<uint32_t>(nodes.size()), 0);
    nodes.push_back(window);
  }
  uint32_t chainParent = windows[0];
  for (int d = 1; d <= 40; ++d) {
    nodes[chainParent].children.push_back(static_cast<uint32_t>(nodes.size()));
    chainParent = static_cast<uint32_t>(nodes.size());
    nodes.push_back(make(nodes.size(), d));
  }
  for (size_t next = 0; nodes.size() < total && next < frontier.size(); ++next) {
    auto [parent, depth] = frontier[next];
    for (int c = 0; c < 4 && nodes.size() < total; ++c) {
      nodes[parent].children.push_back(static_cast<uint32_t>(nodes.size()));
      frontier.emplace_back(static_cast<uint32_t>(nodes.size()), depth + 1);
      nodes.push_back(make(nodes.size(), depth + 1));
    }
  }
  return nodes;
}

class FakeHandle : public platform::ElementHandle {
 public:
  explicit FakeHandle(uint32_t index) : index(index) {}
  bool sameAs(const platform::ElementHandle& other) const override {
    auto* o = dynamic_cast<const FakeHandle*>(&other);
    return o && o->index == index;
  }
  size_t hashValue() const override { return index; }
  uint32_t index;
};

constexpr uint32_t kApplication = UINT32_MAX;

// Answers from memory: no locks, no log, no look-ups beyond a comparison of names.
class FreeReads : public platform::Accessibility {
 public:
  explicit FreeReads(size_t total) : nodes(buildApplication(total, windows)) {
    for (size_t i = 0; i < nodes.size(); ++i) handles.emplace_back(std::make_shared<FakeHandle>(static_cast<uint32_t>(i)));
    application = Element(std::make_shared<FakeHandle>(kApplication));
  }

  bool isProcessTrusted() override { return true; }
  Element applicationElement(int32_t) override { return application; }
  Element systemWideElement() override { return {}; }
  platform::PidResult elementPid(const Element&) override { return {0, kPid}; }

  AttributeResult copyAttributeValue(const Element& element, const std::string& attribute) override {
    const uint32_t index = static_cast<const FakeHandle*>(element.handle())->index;
    if (index == kApplication) {
      if (attribute == "AXWindows") return {0, list(windows)};
      return {};
    }
    const Node& n = nodes[index];
    auto text = [](const std::string& s) { return s.empty() ? AttributeResult{} : AttributeResult{0, s}; };
    switch (attribute[2]) {
      case 'P': return attribute == "AXPosition" ? AttributeResult{0, n.position} : AttributeResult{};
      case 'S':
        if (attribute == "AXSize") return {0, n.size};
        return attribute == "AXSubrole" ? text(n.subrole) : AttributeResult{};
      case 'T': return text(n.title);
      case 'D': return text(n.description);
      case 'H': return text(n.help);
      case 'R': return text(n.role);
      case 'V': return n.value ? AttributeResult{0, *n.value} : AttributeResult{};
      case 'C': return n.children.empty() ? AttributeResult{} : AttributeResult{0, list(n.children)};
      default: return {};
    }
  }
  platform::SettableResult isAttributeSettable(const Element&, const std::string&) override { return {}; }
  int32_t setAttributeValue(const Element&, const std::string&, const AttributeValue&) override { return -1; }
  platform::ActionNamesResult copyActionNames(const Element& element) override {
    return {0, nodes[static_cast<const FakeHandle*>(element.handle())->index].actions};
  }
  int32_t performAction(const Element&, const std::string&) override { return -1; }
  platform::HitTestResult elementAtPosition(const Element&, float, float) override { return {}; }
  platform::ObserverResult createObserver(int32_t, platform::ObserverCallback) override { return {}; }
  // A name as long as an AT-SPI object's (bus and path): the --log entries carry it.
  std::string describeElement(const Element& element) override {
    return ":1.42 /org/a11y/atspi/accessible/" + std::to_string(static_cast<const FakeHandle*>(element.handle())->index);
  }
  platform::RedactionFacts redactionFacts(const Element&) override { return {}; }
  platform::RedactionFacts focusedRedactionFacts(int32_t) override { return {}; }
  void prefetchAttributes(std::span<const Element>, std::span<const std::string_view>, bool, platform::PrefetchReach) override {}

  std::vector<Element> list(const std::vector<uint32_t>& indexes) const {
    std::vector<Element> out;
    out.reserve(indexes.size());
    for (uint32_t i : indexes) out.push_back(handles[i]);
    return out;
  }

  std::vector<uint32_t> windows;
  std::vector<Node> nodes;
  std::vector<Element> handles;
  Element application;
};

// The free backend plugged into an otherwise simulated (and empty) desktop.
struct FreeDesktop {
  asio::io_context loop;
  sim::SimPlatform sim{sim::parseWorld(boost::json::parse(R"({"apps": [{"pid": 700, "name": "Big"}]})"), "bench"),
                       loop};
  FreeReads reads{5000};
  platform::Platform platform{sim.platform().system, sim.platform().windowList, sim.platform().privateFunctions,
                              reads, sim.platform().workspace, sim.platform().pasteboards,
                              sim.platform().displays, sim.platform().inputMonitors, sim.platform().events,
                              sim.platform().capture};
  platform::RunningApplication app = *sim.platform().workspace.applicationWithPid(kPid);
};

// The machine is shared: the fastest of several runs is the best estimate of the work itself.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void reportRows(benchmark::State& state, size_t rows) {
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["per_row"] = benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The whole snapshot (walk, redaction, cuts, rows) and its serialisation, reads nearly free.
void BM_AxTreeFreeReads(benchmark::State& state) {
  FreeDesktop desktop;
  size_t rows = 0, bytes = 0;
  for (auto _ : state) {
    JsonObject result = nativeAXTree(desktop.platform, desktop.app, kParams);
    std::string line = toJson(result);
    rows = result.at("elements").as_array().size();
    bytes = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  reportRows(state, rows);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AxTreeFreeReads)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);

// A --log file of its own, emptied between runs (outside the timing).
struct TraceFile {
  std::string path = "/tmp/ax-tree-bench-" + std::to_string(::getpid()) + ".jsonl";
  std::unique_ptr<logging::FileLogSink> sink = std::make_unique<logging::FileLogSink>(path);
  ~TraceFile() {
    sink.reset();
    ::unlink(path.c_str());
  }
  void empty() {
    if (::truncate(path.c_str(), 0) != 0) std::perror("truncate");
  }
};

// The same walk with --log on: every read is one entry of the file.
void BM_AxTreeFreeReadsWithLog(benchmark::State& state) {
  FreeDesktop desktop;
  TraceFile trace;
  logging::LoggingPlatform logged(desktop.platform, *trace.sink, nullptr);
  size_t rows = 0;
  for (auto _ : state) {
    JsonObject result = nativeAXTree(logged.platform(), desktop.app, kParams);
    std::string line = toJson(result);
    rows = result.at("elements").as_array().size();
    benchmark::DoNotOptimize(line.data());
    state.PauseTiming();
    trace.empty();
    state.ResumeTiming();
  }
  reportRows(state, rows);
}
BENCHMARK(BM_AxTreeFreeReadsWithLog)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);

// Only the reads the snapshot makes, in its order: the cost to subtract from the above.
void BM_FreeReadsAlone(benchmark::State& state) {
  FreeDesktop desktop;
  FreeReads& ax = desktop.reads;
  static const std::string kRowReads[] = {"AXPosition", "AXSize", "AXTitle", "AXDescription", "AXHelp",
                                          "AXRole", "AXSubrole", "AXValue"};
  size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    std::vector<std::pair<Element, int>> stack;
    auto windows = ax.copyAttributeValue(ax.application, "AXWindows");
    const auto& list = std::get<std::vector<Element>>(windows.value);
    for (auto it = list.rbegin(); it != list.rend(); ++it) stack.emplace_back(*it, 0);
    while (!stack.empty() && rows < 2000) {
      auto [element, depth] = stack.back();
      stack.pop_back();
      for (const std::string& attribute : kRowReads) benchmark::DoNotOptimize(ax.copyAttributeValue(element, attribute));
      benchmark::DoNotOptimize(ax.copyActionNames(element));
      ++rows;
      if (depth >= 30) continue;
      auto children = ax.copyAttributeValue(element, "AXChildren");
      if (auto* c = std::get_if<std::vector<Element>>(&children.value)) {
        for (auto it = c->rbegin(); it != c->rend(); ++it) stack.emplace_back(*it, depth + 1);
      }
    }
  }
  reportRows(state, rows);
}
BENCHMARK(BM_FreeReadsAlone)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);

// Serialisation alone, of a finished 2000-row answer.
void BM_AxTreeSerialiseOnly(benchmark::State& state) {
  FreeDesktop desktop;
  JsonObject result = nativeAXTree(desktop.platform, desktop.app, kParams);
  for (auto _ : state) {
    std::string line = toJson(result);
    benchmark::DoNotOptimize(line.data());
  }
  reportRows(state, result.at("elements").as_array().size());
}
BENCHMARK(BM_AxTreeSerialiseOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);

// The same application as a world file of the simulated desktop.
std::string worldJson() {
  FreeReads source(5000);
  std::function<boost::json::object(uint32_t)> element = [&](uint32_t i) {
    const Node& n = source.nodes[i];
    boost::json::object e{{"role", n.role}, {"position", {n.position.x, n.position.y}},
                          {"size", {n.size.width, n.size.height}}};
    if (!n.subrole.empty()) e["subrole"] = n.subrole;
    if (!n.title.empty()) e["title"] = n.title;
    if (!n.description.empty()) e["description"] = n.description;
    if (!n.help.empty()) e["help"] = n.help;
    if (n.value) {
      if (auto* s = std::get_if<std::string>(&*n.value)) e["value"] = *s;
      if (auto* v = std::get_if<int64_t>(&*n.value)) e["value"] = *v;
    }
    if (!n.actions.empty()) {
      boost::json::array actions;
      for (const auto& a : n.actions) actions.emplace_back(a);
      e["actions"] = std::move(actions);
    }
    if (!n.children.empty()) {
      boost::json::array children;
      for (uint32_t c : n.children) children.push_back(element(c));
      e["children"] = std::move(children);
    }
    return e;
  };
  boost::json::array windows;
  for (uint32_t w : source.windows) windows.push_back(element(w));
  boost::json::object app{{"pid", kPid}, {"name", "Big"}, {"ax", {{"windows", std::move(windows)}}}};
  return boost::json::serialize(boost::json::object{{"apps", {app}}});
}

// Against the simulated desktop in this process (its reads take its lock and look names up).
void BM_AxTreeSimulatedDesktop(benchmark::State& state) {
  asio::io_context loop;
  boost::json::parse_options deep;
  deep.max_depth = 1000;
  sim::SimPlatform sim(sim::parseWorld(boost::json::parse(worldJson(), {}, deep), "bench"), loop);
  auto app = *sim.platform().workspace.applicationWithPid(kPid);
  size_t rows = 0;
  for (auto _ : state) {
    JsonObject result = nativeAXTree(sim.platform(), app, kParams);
    std::string line = toJson(result);
    rows = result.at("elements").as_array().size();
    benchmark::DoNotOptimize(line.data());
  }
  reportRows(state, rows);
}
BENCHMARK(BM_AxTreeSimulatedDesktop)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);

// The same with --log on.
void BM_AxTreeSimulatedDesktopWithLog(benchmark::State& state) {
  asio::io_context loop;
  boost::json::parse_options deep;
  deep.max_depth = 1000;
  sim::SimPlatform sim(sim::parseWorld(boost::json::parse(worldJson(), {}, deep), "bench"), loop);
  TraceFile trace;
  logging::LoggingPlatform logged(sim.platform(), *trace.sink, nullptr);
  auto app = *sim.platform().workspace.applicationWithPid(kPid);
  size_t rows = 0;
  for (auto _ : state) {
    JsonObject result = nativeAXTree(logged.platform(), app, kParams);
    std::string line = toJson(result);
    rows = result.at("elements").as_array().size();
    benchmark::DoNotOptimize(line.data());
    state.PauseTiming();
    trace.empty();
    state.ResumeTiming();
  }
  reportRows(state, rows);
}
BENCHMARK(BM_AxTreeSimulatedDesktopWithLog)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);

// Through the built program: request written until the whole answer line has been read; with
// log, --log is on (the file emptied between runs, outside the timing).
void axTreeOverPipes(benchmark::State& state, bool log) {
  testing::ServiceOptions options;
  options.control = false;
  options.log = log;
  options.worldJson = worldJson();
  testing::ServiceProcess service(options);
  const std::string request =
      R"({"id":"t","version":1,"method":"axTree","params":{"pid":700,"maxElements":2000,"maxDepth":30}})" "\n";
  service.writeRaw(request);
  size_t bytes = service.readRawLine().value_or("").size();  // warm up
  for (auto _ : state) {
    service.writeRaw(request);
    auto line = service.readRawLine();
    if (!line) state.SkipWithError("no answer");
    bytes = line ? line->size() : 0;
    if (log) {
      state.PauseTiming();
      if (::truncate(service.logPath().c_str(), 0) != 0) std::perror("truncate");
      state.ResumeTiming();
    }
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_AxTreeOverPipes(benchmark::State& state) { axTreeOverPipes(state, false); }
BENCHMARK(BM_AxTreeOverPipes)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true)->UseRealTime();

void BM_AxTreeOverPipesWithLog(benchmark::State& state) { axTreeOverPipes(state, true); }
BENCHMARK(BM_AxTreeOverPipesWithLog)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
