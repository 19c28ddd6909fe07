// "findElements" on the real desktop, side by side in one run: each query done with the
// application's help (Collection.GetMatches narrowing by role, then our own tests) and by the
// walk of every element, in
//
// - LibreOffice Writer with a document of 60 paragraphs (about 2,000 elements);
// - gtk3-demo's main window (about 190 elements);
// - FeatherPad (Qt 5, which has no Collection: both are the walk).
//
// The program runs itself on a private desktop (scripts/desktop.sh). Times are wall-clock: the
// work is done in the applications and the bus daemon.

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/atspi_apps.h"
#include "deskhand/testing/forwarding_accessibility.h"
#include "deskhand/accessibility/accessibility_errors.h"
#include "deskhand/accessibility/element_queries.h"
#include "deskhand/platform/atspi/atspi_accessibility.h"
#include "deskhand/platform/sim/sim_platform.h"
#include "deskhand/platform/sim/world_parser.h"
#include "deskhand/platform/x11/x11_window_system.h"

namespace {

using namespace deskhand;
using namespace std::chrono_literals;
using atspi::testing::ChildProcess;
using atspi::testing::waitFor;
using platform::Element;

// The facility without the application's help: every find walks.
class WalkOnly : public testing::ForwardingAccessibility {
 public:
  explicit WalkOnly(platform::Accessibility& inner) : ForwardingAccessibility(inner) {}
  platform::CandidateList matchCandidates(const Element&, const platform::CandidateFilter&) override { return {}; }
};

struct Desktop {
  asio::io_context loop;
  std::unique_ptr<sim::SimPlatform> sim;
  std::unique_ptr<platform::Accessibility> ax;
  std::unique_ptr<WalkOnly> walkAx;
  std::unique_ptr<platform::Platform> helped, walked;
  std::filesystem::path folder;
  std::vector<std::unique_ptr<ChildProcess>> apps;
  std::vector<int32_t> grandchildren;  // processes of theirs that show the windows
};
Desktop* desktop = nullptr;

std::vector<std::string> windowTitles(int32_t pid) {
  std::vector<std::string> titles;
  platform::Accessibility& ax = *desktop->ax;
  platform::AttributeResult r = ax.copyAttributeValue(ax.applicationElement(pid), "AXWindows");
  if (r.error) return titles;
  for (const Element& w : std::get<std::vector<Element>>(r.value)) {
    platform::AttributeResult t = ax.copyAttributeValue(w, "AXTitle");
    titles.push_back(t.error ? "" : std::get<std::string>(t.value));
  }
  return titles;
}

JsonObject find(platform::Platform& p, int32_t pid, const JsonObject& query) {
  platform::RunningApplication app;
  app.pid = pid;
  return nativeFindElements(p, app, query, kInvalidElementQuery);
}

// Starts an application; the pid of the process that shows a window whose title contains
// title, once its accessibility shows it too (LibreOffice's window belongs to a child of the
// process started).
int32_t start(std::vector<std::string> argv, const std::string& title) {
  desktop->apps.push_back(std::make_unique<ChildProcess>(std::move(argv)));
  const int32_t started = desktop->apps.back()->pid();
  std::shared_ptr<atspi::WindowSystem> windows = x11::makeX11WindowSystem();
  int32_t pid = 0;
  const bool shown = waitFor(
      [&] {
        for (const auto& top : windows->topLevels()) {
          if (top.title.find(title) == std::string::npos) continue;
          if (top.pid != started && title.empty()) continue;
          for (const std::string& t : windowTitles(top.pid)) {
            if (t.find(title) != std::string::npos) pid = top.pid;
          }
        }
        return pid != 0;
      },
      90s);
  if (shown && pid != started) desktop->grandchildren.push_back(pid);
  return shown ? pid : 0;
}

void findBenchmark(benchmark::State& state, int32_t pid, JsonObject query, bool helped) {
  platform::Platform& p = helped ? *desktop->helped : *desktop->walked;
  size_t found = 0;
  int64_t visited = 0;
  for (auto _ : state) {
    JsonObject result = find(p, pid, query);
    found = result.at("elements").as_array().size();
    visited = result.at("visited").to_number<int64_t>();
  }
  state.counters["found"] = static_cast<double>(found);
  state.counters["visited"] = static_cast<double>(visited);
}

std::string setUp() {
  desktop = new Desktop;
  Desktop& d = *desktop;
  d.sim = std::make_unique<sim::SimPlatform>(sim::parseWorld(boost::json::parse("{}"), "empty world"), d.loop);
  d.ax = atspi::makeAtspiAccessibility(d.loop, {.windowSystem = x11::makeX11WindowSystem()});
  d.walkAx = std::make_unique<WalkOnly>(*d.ax);
  platform::Platform& s = d.sim->platform();
  d.helped = std::make_unique<platform::Platform>(platform::Platform{
      s.system, s.windowList, s.privateFunctions, *d.ax, s.workspace, s.pasteboards, s.displays, s.inputMonitors,
      s.events, s.capture});
  d.walked = std::make_unique<platform::Platform>(platform::Platform{
      s.system, s.windowList, s.privateFunctions, *d.walkAx, s.workspace, s.pasteboards, s.displays,
      s.inputMonitors, s.events, s.capture});

  // LibreOffice keeps its profile in the home folder: a fresh one per run.
  d.folder = std::filesystem::temp_directory_path() / ("atspi-find-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(d.folder);
  setenv("HOME", d.folder.c_str(), 1);
  const std::filesystem::path document = d.folder / "letter.txt";
  {
    std::ofstream out(document);
    for (int i = 0; i < 60; ++i) {
      out << "Paragraph " << i << " of the letter, with enough words to fill a line or two of the page"
          << (i == 41 ? " and the needle" : "") << ".\n";
    }
  }

  const int32_t writer = start({"soffice", "--writer", "--norestore", "--nologo", document.string()}, "Writer");
  if (!writer) return "LibreOffice Writer did not show its window";
  const int32_t gtk = start({"gtk3-demo"}, "");
  if (!gtk) return "gtk3-demo did not show its window";
  const int32_t qt = start({"featherpad"}, "");
  if (!qt) return "FeatherPad did not show its window";
  // LibreOffice's window shows before its document is laid out.
  waitFor([&] { return find(*d.helped, writer, JsonObject{{"text", "needle"}}).at("elements").as_array().size() > 0; },
          60s);

  struct Case {
    const char* app;
    int32_t pid;
    const char* name;
    const char* query;
  };
  const Case cases[] = {
      {"Writer", writer, "text", R"({"text": "needle"})"},
      {"Writer", writer, "text+role", R"({"role": "AXStaticText", "text": "needle"})"},
      {"Writer", writer, "role", R"({"role": "AXButton", "maxResults": 2000})"},
      {"gtk3-demo", gtk, "text", R"({"text": "button"})"},
      {"gtk3-demo", gtk, "text+role", R"({"role": "AXCell", "text": "button"})"},
      {"gtk3-demo", gtk, "role", R"({"role": "AXButton"})"},
      {"FeatherPad", qt, "text", R"({"text": "save"})"},
      {"FeatherPad", qt, "text+role", R"({"role": "AXMenuItem", "text": "save"})"},
  };
  for (const Case& c : cases) {
    const JsonObject query = boost::json::parse(c.query).as_object();
    for (bool helped : {true, false}) {
      const std::string name = std::string("BM_Find/") + c.app + "/" + c.name + (helped ? "/helped" : "/walk");
      benchmark::RegisterBenchmark(name.c_str(), findBenchmark, c.pid, query, helped)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(2);
    }
  }
  return "";
}

void tearDown() {
  Desktop& d = *desktop;
  d.helped.reset();
  d.walked.reset();
  d.walkAx.reset();
  d.ax.reset();
  for (int32_t pid : d.grandchildren) kill(pid, SIGTERM);
  for (int32_t pid : d.grandchildren) {
    if (!waitFor([&] { return kill(pid, 0) != 0; }, 10s)) kill(pid, SIGKILL);
  }
  d.apps.clear();
  d.sim.reset();
  std::error_code ec;
  std::filesystem::remove_all(d.folder, ec);
  delete desktop;
}

}  // namespace

int main(int argc, char** argv) {
  atspi::testing::runOnPrivateDesktop(argc, argv, DESKHAND_DESKTOP_SCRIPT);
  if (!atspi::testing::onPrivateDesktop()) {
    std::fprintf(stderr, "atspi_find_bench: needs Xvfb and scripts/desktop.sh\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  const std::string problem = setUp();
  if (!problem.empty()) {
    std::fprintf(stderr, "atspi_find_bench: %s\n", problem.c_str());
    tearDown();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tearDown();
  return 0;
}
