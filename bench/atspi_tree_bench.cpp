// "axTree" on the real desktop, side by side in one run:
//
// - gtk3-demo's main window (about 190 elements, every attribute a snapshot row shows): the
//   service's snapshot over the AT-SPI facility, the same without the prefetch hint, and a
//   plain synchronous libatspi walk reading the same attributes, its cache cleared first;
// - a 2,000-row snapshot of gtk3-demo's icon view showing a folder of 2,500 files;
// - LibreOffice Writer on a text document of 60 paragraphs, and FeatherPad (Qt 5) on a short
//   file, each read whole (maxElements 2000, maxDepth 30), where they are installed;
// - first reads (a facility that has not met the application yet) beside the repeated ones;
// - both snapshots as first reads (a facility without its tree cache) and as repeated reads of
//   an unchanged application (answered from the tree cache);
// - one D-Bus call (Component.GetExtents) through each client the facility could have used:
//   libatspi, GDBus and sd-bus, one call at a time and 100 in flight.
//
// The program runs itself on a private desktop (scripts/desktop.sh). Times are wall-clock: the
// work is done in the application and the bus daemon.

#include <benchmark/benchmark.h>

#include <atspi/atspi.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>
#include <systemd/sd-bus.h>

#include <asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "support/atspi_apps.h"
#include "deskhand/testing/forwarding_accessibility.h"
#include "deskhand/accessibility/element_paths.h"
#include "deskhand/accessibility/tree_snapshot.h"
#include "deskhand/platform/logging/logging_platform.h"
#include "deskhand/platform/sim/sim_platform.h"
#include "deskhand/platform/sim/world_parser.h"
#include "deskhand/platform/atspi/atspi_accessibility.h"
#include "deskhand/platform/x11/x11_window_system.h"
#include "deskhand/platform/atspi/dbus_connection.h"

namespace {

using namespace deskhand;
using namespace std::chrono_literals;
using atspi::testing::ChildProcess;
using atspi::testing::waitFor;
using platform::Element;

// --- The plain walk: libatspi, one synchronous call after the other, nothing cached ---

int naiveWalk(AtspiAccessible* e, int depth, int maxDepth) {
  int elements = 1;
  GError* error = nullptr;
  auto clear = [&] { g_clear_error(&error); };
  if (AtspiComponent* component = atspi_accessible_get_component_iface(e)) {
    g_free(atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error));
    clear();
    g_object_unref(component);
  }
  g_free(atspi_accessible_get_name(e, &error));
  clear();
  g_free(atspi_accessible_get_description(e, &error));
  clear();
  const AtspiRole role = atspi_accessible_get_role(e, &error);
  clear();
  if (role != ATSPI_ROLE_PASSWORD_TEXT) {
    if (AtspiValue* value = atspi_accessible_get_value_iface(e)) {
      atspi_value_get_current_value(value, &error);
      clear();
      g_object_unref(value);
    } else if (AtspiText* text = atspi_accessible_get_text_iface(e)) {
      g_free(atspi_text_get_text(text, 0, -1, &error));
      clear();
      g_object_unref(text);
    }
  }
  if (AtspiAction* action = atspi_accessible_get_action_iface(e)) {
    const int n = atspi_action_get_n_actions(action, &error);
    clear();
    for (int i = 0; i < n; ++i) {
      g_free(atspi_action_get_action_name(action, i, &error));
      clear();
    }
    g_object_unref(action);
  }
  if (depth >= maxDepth) return elements;
  const int children = atspi_accessible_get_child_count(e, &error);
  clear();
  for (int i = 0; i < children; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(e, i, &error);
    clear();
    if (!child) continue;
    elements += naiveWalk(child, depth + 1, maxDepth);
    g_object_unref(child);
  }
  return elements;
}

// The facility with the prefetch hint ignored: every read is its own round trip.
class WithoutPrefetch : public testing::ForwardingAccessibility {
 public:
  explicit WithoutPrefetch(platform::Accessibility& inner) : ForwardingAccessibility(inner) {}
  void prefetchAttributes(std::span<const Element>, std::span<const std::string_view>, bool, platform::PrefetchReach) override {}
  platform::CandidateList matchCandidates(const Element&, const platform::CandidateFilter&) override { return {}; }
};

// --- --log ---

// For reference: the log as it was written before its entries were gathered, one write per
// entry, each entry a JSON object serialised on its own.
class WriteEachEntry final : public logging::LogSink {
 public:
  explicit WriteEachEntry(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {}
  ~WriteEachEntry() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(const boost::json::object& entry) override {
    std::string line = boost::json::serialize(entry) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    if (::write(fd_, line.data(), line.size()) < 0) std::perror("write");
  }
  void writeText(std::string_view entry) override { write(boost::json::parse(entry).as_object()); }

 private:
  int fd_;
  std::mutex mutex_;
};

// A trace file of its own, emptied between runs.
struct Trace {
  explicit Trace(const std::string& name) : path(std::filesystem::temp_directory_path() / (name + std::to_string(getpid()))) {}
  ~Trace() { ::unlink(path.c_str()); }
  void empty() {
    if (::truncate(path.c_str(), 0) != 0) std::perror("truncate");
  }
  std::string path;
};

// --- The desktop ---

struct Desktop {
  asio::io_context loop;
  std::unique_ptr<sim::SimPlatform> sim;
  std::unique_ptr<platform::Accessibility> ax, cachedAx;
  std::unique_ptr<WithoutPrefetch> plainAx;
  std::unique_ptr<platform::Platform> platform, plainPlatform, cachedPlatform;
  // The facility with --log on: as the service writes it, and one write per entry.
  std::unique_ptr<Trace> trace, eachTrace;
  std::unique_ptr<logging::FileLogSink> sink;
  std::unique_ptr<WriteEachEntry> eachSink;
  std::unique_ptr<logging::LoggingPlatform> logged, loggedEach;
  std::filesystem::path folder;
  std::unique_ptr<ChildProcess> demo;  // gtk3-demo: its main window and its icon view
  std::string mainTitle, iconTitle;
  AtspiAccessible* mainWindow = nullptr;  // libatspi's object of the main window
  std::string bus, windowPath;            // the same on the bus
  std::unique_ptr<atspi::DBusConnection> sdbus;
  GDBusConnection* gdbus = nullptr;
  // Other toolkits: the launcher, the process whose tree is read, its window's title.
  struct OtherApp {
    std::unique_ptr<ChildProcess> launcher;
    int32_t pid = 0;
    std::string title;
  };
  OtherApp writer, featherpad;
  std::filesystem::path officeProfile;
};
Desktop* desktop = nullptr;

JsonObject snapshot(platform::Platform& p, const std::string& title, int maxElements, int32_t pid = 0) {
  platform::RunningApplication app;
  app.pid = pid ? pid : desktop->demo->pid();
  return nativeAXTree(p, app,
                      JsonObject{{"maxElements", maxElements}, {"maxDepth", 30}, {"window", JsonObject{{"title", title}}}});
}

std::vector<std::string> windowTitles(int32_t pid = 0) {
  std::vector<std::string> titles;
  platform::Accessibility& ax = *desktop->ax;
  platform::AttributeResult r = ax.copyAttributeValue(ax.applicationElement(pid ? pid : desktop->demo->pid()), "AXWindows");
  if (r.error) return titles;
  for (const Element& w : std::get<std::vector<Element>>(r.value)) {
    platform::AttributeResult t = ax.copyAttributeValue(w, "AXTitle");
    titles.push_back(t.error ? "" : std::get<std::string>(t.value));
  }
  return titles;
}

// A snapshot for the set-up, where an application still busy building its rows may not answer
// in time: an empty one then (the caller waits for what it needs).
JsonObject setUpSnapshot(platform::Platform& p, const std::string& title, int maxElements, int32_t pid = 0) {
  try {
    return snapshot(p, title, maxElements, pid);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "set-up snapshot of \"%s\": %s\n", title.c_str(), e.what());
    return JsonObject{{"elements", boost::json::array()}};
  }
}

std::optional<JsonObject> rowLabelled(const JsonObject& snapshot, std::string_view label) {
  for (const auto& row : snapshot.at("elements").as_array()) {
    if (row.as_object().at("label").as_string() == label) return row.as_object();
  }
  return std::nullopt;
}

void startOthers();

std::string setUp() {
  desktop = new Desktop;
  Desktop& d = *desktop;
  d.sim = std::make_unique<sim::SimPlatform>(sim::parseWorld(boost::json::parse("{}"), "empty world"), d.loop);
  d.ax = atspi::makeAtspiAccessibility(d.loop, {.callTimeout = 10s, .windowSystem = x11::makeX11WindowSystem()});
  d.cachedAx = atspi::makeAtspiAccessibility(d.loop, {.callTimeout = 10s, .windowSystem = x11::makeX11WindowSystem(), .treeCache = true});
  d.plainAx = std::make_unique<WithoutPrefetch>(*d.ax);
  platform::Platform& s = d.sim->platform();
  d.platform = std::make_unique<platform::Platform>(platform::Platform{
      s.system, s.windowList, s.privateFunctions, *d.ax, s.workspace, s.pasteboards, s.displays, s.inputMonitors,
      s.events, s.capture});
  d.plainPlatform = std::make_unique<platform::Platform>(platform::Platform{
      s.system, s.windowList, s.privateFunctions, *d.plainAx, s.workspace, s.pasteboards, s.displays,
      s.inputMonitors, s.events, s.capture});
  d.cachedPlatform = std::make_unique<platform::Platform>(platform::Platform{
      s.system, s.windowList, s.privateFunctions, *d.cachedAx, s.workspace, s.pasteboards, s.displays,
      s.inputMonitors, s.events, s.capture});

  d.trace = std::make_unique<Trace>("atspi-bench-log-");
  d.eachTrace = std::make_unique<Trace>("atspi-bench-log-each-");
  d.sink = std::make_unique<logging::FileLogSink>(d.trace->path);
  d.eachSink = std::make_unique<WriteEachEntry>(d.eachTrace->path);
  d.logged = std::make_unique<logging::LoggingPlatform>(*d.platform, *d.sink, nullptr);
  d.loggedEach = std::make_unique<logging::LoggingPlatform>(*d.platform, *d.eachSink, nullptr);

  // The icon view opens on the home folder: 2,500 files.
  d.folder = std::filesystem::temp_directory_path() / ("atspi-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(d.folder);
  for (int i = 0; i < 2500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file%04d.txt", i);
    if (std::FILE* f = std::fopen((d.folder / name).c_str(), "w")) std::fclose(f);
  }
  setenv("HOME", d.folder.c_str(), 1);
  d.demo = std::make_unique<ChildProcess>(std::vector<std::string>{"gtk3-demo", "--run=iconview"});
  if (!waitFor([&] { return windowTitles().size() == 2; }, 60s)) return "gtk3-demo did not show two windows";
  std::fprintf(stderr, "windows up\n");
  std::optional<JsonObject> home;
  waitFor([&] {
    d.iconTitle.clear();
    d.mainTitle.clear();
    for (const std::string& title : windowTitles()) {
      if (rowLabelled(setUpSnapshot(*d.platform, title, 2000), "Home")) {
        d.iconTitle = title;
      } else {
        d.mainTitle = title;
      }
    }
    if (d.iconTitle.empty() || d.mainTitle.empty()) return false;
    home = rowLabelled(setUpSnapshot(*d.platform, d.iconTitle, 2000), "Home");
    return home.has_value();
  }, 60s);
  if (!home) return "no icon view";
  JsonObject pressed = performNativeAXAction(*d.platform, d.demo->pid(), JsonObject{{"path", home->at("path")}, {"action", "AXPress"}});
  if (pressed.at("status") != "ok") return "cannot press Home";
  if (!waitFor([&] { return setUpSnapshot(*d.platform, d.iconTitle, 2000).at("elements").as_array().size() == 2000; }, 60s)) {
    return "the icon view did not fill";
  }

  std::fprintf(stderr, "icon view filled\n");
  // libatspi's view of the main window. (Its cache stays on: with it off, libatspi's own event
  // handling makes calls inside its dispatch and deadlocks; the walk clears it instead.)
  atspi_init();
  AtspiAccessible* root = atspi_get_desktop(0);
  const int apps = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < apps && !d.mainWindow; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(root, i, nullptr);
    if (!app) continue;
    if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(d.demo->pid())) {
      const int windows = atspi_accessible_get_child_count(app, nullptr);
      for (int w = 0; w < windows; ++w) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
        gchar* name = window ? atspi_accessible_get_name(window, nullptr) : nullptr;
        if (name && d.mainTitle == name) {
          d.mainWindow = window;
        } else if (window) {
          g_object_unref(window);
        }
        g_free(name);
      }
    }
    g_object_unref(app);
  }
  if (!d.mainWindow) return "libatspi does not see the main window";
  std::optional<atspi::AtspiObjectName> name = atspi::atspiObjectName(
      std::get<std::vector<Element>>(d.ax->copyAttributeValue(d.ax->applicationElement(d.demo->pid()), "AXWindows").value)[0]);
  d.bus = name->bus;
  d.windowPath = name->path;

  std::fprintf(stderr, "libatspi ready\n");
  // The raw clients, on the accessibility bus.
  const char* address = std::getenv("AT_SPI_BUS_ADDRESS");
  std::string busAddress = address ? address : "";
  if (busAddress.empty()) {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return "no accessibility bus";
    const char* a = nullptr;
    g_variant_get(reply, "(&s)", &a);
    busAddress = a;
    g_variant_unref(reply);
    g_object_unref(session);
  }
  std::string error;
  d.sdbus = atspi::DBusConnection::connect(busAddress, error);
  d.gdbus = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!d.sdbus || !d.gdbus) return "cannot connect the raw clients";
  startOthers();
  return "";
}

bool haveProgram(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts an application of another toolkit and waits for a window whose title ends with
// titleEnd in some process on the accessibility bus (the launcher may start it as a child), or
// with an empty titleEnd for any window of the launcher itself; pid 0 when none shows up.
void startOther(Desktop::OtherApp& other, std::vector<std::string> argv, const std::string& titleEnd) {
  other.launcher = std::make_unique<ChildProcess>(std::move(argv));
  waitFor([&] {
    for (int32_t pid : atspi::atspiApplicationPids(*desktop->ax)) {
      for (const std::string& title : windowTitles(pid)) {
        if (titleEnd.empty() ? pid == other.launcher->pid() : title.ends_with(titleEnd)) {
          other.pid = pid;
          other.title = title;
        }
      }
    }
    return other.pid != 0;
  }, 90s);
  if (other.pid == 0) {
    std::fprintf(stderr, "no window \"...%s\"\n", titleEnd.c_str());
    return;
  }
  // Read once whole: the toolkits build their objects on the first read.
  waitFor([&] { return !setUpSnapshot(*desktop->platform, other.title, 2000, other.pid).at("elements").as_array().empty(); }, 60s);
  std::fprintf(stderr, "%s up\n", other.title.c_str());
}

void startOthers() {
  Desktop& d = *desktop;
  const std::filesystem::path text = d.folder / "bench-text.txt";
  if (std::FILE* f = std::fopen(text.c_str(), "w")) {
    for (int i = 0; i < 60; ++i) {
      std::fprintf(f, "Paragraph %d: the quick brown fox jumps over the lazy dog, again and again.\n", i);
    }
    std::fclose(f);
  }
  if (haveProgram("soffice")) {
    d.officeProfile = d.folder / "office-profile";
    startOther(d.writer,
               {"soffice", "--writer", "--norestore", "--nologo", "-env:UserInstallation=file://" + d.officeProfile.string(),
                text.string()},
               "LibreOffice Writer");
  }
  if (haveProgram("featherpad")) startOther(d.featherpad, {"featherpad", text.string()}, "");
}

void stopOther(Desktop::OtherApp& other) {
  if (other.pid > 0 && (!other.launcher || other.pid != other.launcher->pid())) {
    kill(other.pid, SIGTERM);
    waitFor([&] { return kill(other.pid, 0) != 0; }, 5s);
    if (kill(other.pid, 0) == 0) kill(other.pid, SIGKILL);
  }
  other.launcher.reset();
}

void tearDown() {
  Desktop& d = *desktop;
  stopOther(d.writer);
  stopOther(d.featherpad);
  if (d.mainWindow) g_object_unref(d.mainWindow);
  if (d.gdbus) g_object_unref(d.gdbus);
  d.sdbus.reset();
  d.logged.reset();
  d.loggedEach.reset();
  d.sink.reset();
  d.eachSink.reset();
  d.trace.reset();
  d.eachTrace.reset();
  d.platform.reset();
  d.plainPlatform.reset();
  d.cachedPlatform.reset();
  d.plainAx.reset();
  d.cachedAx.reset();
  d.ax.reset();
  d.demo.reset();
  d.sim.reset();
  std::error_code ec;
  std::filesystem::remove_all(d.folder, ec);
  delete desktop;
}

// --- Snapshots ---

void BM_MainWindowTree_NaiveLibatspiWalk(benchmark::State& state) {
  int elements = 0;
  for (auto _ : state) {
    atspi_accessible_clear_cache(desktop->mainWindow);
    elements = naiveWalk(desktop->mainWindow, 0, 30);
  }
  state.counters["elements"] = elements;
}
BENCHMARK(BM_MainWindowTree_NaiveLibatspiWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The CPU time a process has used, in milliseconds (its own threads, user and system).
double processCpuMs(int32_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char line[2048] = {};
  const size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = 0;
  const char* p = std::strrchr(line, ')');
  unsigned long utime = 0, stime = 0;
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A snapshot per iteration; appCpuMs: the application's CPU time per snapshot (what answering
// costs it: the floor when it is the one that is busy).
void treeBenchmark(benchmark::State& state, platform::Platform& p, const std::string& title, int maxElements,
                   int32_t pid = 0) {
  const int32_t app = pid ? pid : desktop->demo->pid();
  size_t rows = 0;
  const double cpuBefore = processCpuMs(app);
  for (auto _ : state) {
    JsonObject result = snapshot(p, title, maxElements, pid);
    rows = result.at("elements").as_array().size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["elements"] = static_cast<double>(rows);
  state.counters["appCpuMs"] = (processCpuMs(app) - cpuBefore) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

void BM_MainWindowTree_Facility(benchmark::State& state) {
  treeBenchmark(state, *desktop->platform, desktop->mainTitle, 2000);
}
BENCHMARK(BM_MainWindowTree_Facility)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_MainWindowTree_FacilityWithoutPrefetch(benchmark::State& state) {
  treeBenchmark(state, *desktop->plainPlatform, desktop->mainTitle, 2000);
}
BENCHMARK(BM_MainWindowTree_FacilityWithoutPrefetch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// With --log: the trace emptied between runs, outside the timing.
void loggedTreeBenchmark(benchmark::State& state, platform::Platform& p, Trace& trace, const std::string& title,
                         int maxElements) {
  size_t rows = 0;
  for (auto _ : state) {
    JsonObject result = snapshot(p, title, maxElements);
    rows = result.at("elements").as_array().size();
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    desktop->sink->flush();
    trace.empty();
    state.ResumeTiming();
  }
  state.counters["elements"] = static_cast<double>(rows);
}

void BM_MainWindowTree_FacilityWithLog(benchmark::State& state) {
  loggedTreeBenchmark(state, desktop->logged->platform(), *desktop->trace, desktop->mainTitle, 2000);
}
BENCHMARK(BM_MainWindowTree_FacilityWithLog)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_MainWindowTree_FacilityWithLogWrittenEachEntry(benchmark::State& state) {
  loggedTreeBenchmark(state, desktop->loggedEach->platform(), *desktop->eachTrace, desktop->mainTitle, 2000);
}
BENCHMARK(BM_MainWindowTree_FacilityWithLogWrittenEachEntry)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_IconViewTree2000_Facility(benchmark::State& state) {
  treeBenchmark(state, *desktop->platform, desktop->iconTitle, 2000);
}
BENCHMARK(BM_IconViewTree2000_Facility)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_IconViewTree2000_FacilityWithLog(benchmark::State& state) {
  loggedTreeBenchmark(state, desktop->logged->platform(), *desktop->trace, desktop->iconTitle, 2000);
}
BENCHMARK(BM_IconViewTree2000_FacilityWithLog)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_IconViewTree2000_FacilityWithLogWrittenEachEntry(benchmark::State& state) {
  loggedTreeBenchmark(state, desktop->loggedEach->platform(), *desktop->eachTrace, desktop->iconTitle, 2000);
}
BENCHMARK(BM_IconViewTree2000_FacilityWithLogWrittenEachEntry)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void otherTreeBenchmark(benchmark::State& state, const Desktop::OtherApp& other) {
  if (other.pid == 0) {
    state.SkipWithError("not installed or not started");
    return;
  }
  treeBenchmark(state, *desktop->platform, other.title, 2000, other.pid);
}

void BM_WriterTree_Facility(benchmark::State& state) { otherTreeBenchmark(state, desktop->writer); }
BENCHMARK(BM_WriterTree_Facility)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// A first read: a facility of its own per snapshot, which knows nothing of the application yet
// (its connection to the bus is made outside the time).
void firstReadBenchmark(benchmark::State& state, const std::string& title, int32_t pid) {
  if (pid == 0) {
    state.SkipWithError("not installed or not started");
    return;
  }
  Desktop& d = *desktop;
  platform::Platform& s = d.sim->platform();
  size_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto ax = atspi::makeAtspiAccessibility(d.loop, {.windowSystem = x11::makeX11WindowSystem()});
    ax->copyAttributeValue(ax->applicationElement(pid), "AXRole");  // connects and meets the application
    platform::Platform fresh{s.system, s.windowList, s.privateFunctions, *ax, s.workspace, s.pasteboards, s.displays,
                             s.inputMonitors, s.events, s.capture};
    state.ResumeTiming();
    JsonObject result = snapshot(fresh, title, 2000, pid);
    rows = result.at("elements").as_array().size();
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    ax.reset();
    state.ResumeTiming();
  }
  state.counters["elements"] = static_cast<double>(rows);
}

void BM_MainWindowTree_FirstRead(benchmark::State& state) {
  firstReadBenchmark(state, desktop->mainTitle, desktop->demo->pid());
}
BENCHMARK(BM_MainWindowTree_FirstRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_IconViewTree2000_FirstRead(benchmark::State& state) {
  firstReadBenchmark(state, desktop->iconTitle, desktop->demo->pid());
}
BENCHMARK(BM_IconViewTree2000_FirstRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_WriterTree_FirstRead(benchmark::State& state) {
  firstReadBenchmark(state, desktop->writer.title, desktop->writer.pid);
}
BENCHMARK(BM_WriterTree_FirstRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_QtFeatherPadTree_Facility(benchmark::State& state) { otherTreeBenchmark(state, desktop->featherpad); }
BENCHMARK(BM_QtFeatherPadTree_Facility)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_MainWindowTree_Cached(benchmark::State& state) {
  snapshot(*desktop->cachedPlatform, desktop->mainTitle, 2000);  // the first read
  treeBenchmark(state, *desktop->cachedPlatform, desktop->mainTitle, 2000);
}
BENCHMARK(BM_MainWindowTree_Cached)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_IconViewTree2000_Cached(benchmark::State& state) {
  snapshot(*desktop->cachedPlatform, desktop->iconTitle, 2000);
  treeBenchmark(state, *desktop->cachedPlatform, desktop->iconTitle, 2000);
}
BENCHMARK(BM_IconViewTree2000_Cached)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// --- One call through each client ---

constexpr int kInFlight = 100;

void BM_Call_Libatspi(benchmark::State& state) {
  AtspiComponent* component = atspi_accessible_get_component_iface(desktop->mainWindow);
  for (auto _ : state) g_free(atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr));
  g_object_unref(component);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Call_Libatspi)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);

void gdbusCall(GAsyncReadyCallback done, gpointer data) {
  g_dbus_connection_call(desktop->gdbus, desktop->bus.c_str(), desktop->windowPath.c_str(), "org.a11y.atspi.Component",
                         "GetExtents", g_variant_new("(u)", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 1500, nullptr, done,
                         data);
}

void BM_Call_GDBus(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  for (auto _ : state) {
    int answered = 0;
    for (int i = 0; i < batch; ++i) {
      gdbusCall(
          [](GObject* source, GAsyncResult* result, gpointer data) {
            if (GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) g_variant_unref(r);
            ++*static_cast<int*>(data);
          },
          &answered);
    }
    while (answered < batch) g_main_context_iteration(context, TRUE);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Call_GDBus)->Arg(1)->Arg(kInFlight)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);

void BM_Call_SdBus(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    int answered = 0;
  };
  auto shared = std::make_shared<Shared>();
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->answered = 0;
    }
    std::vector<atspi::MethodCall> calls;
    for (int i = 0; i < batch; ++i) {
      atspi::MethodCall call;
      call.destination = desktop->bus;
      call.path = desktop->windowPath;
      call.interface = "org.a11y.atspi.Component";
      call.member = "GetExtents";
      call.args = [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 0u); };
      call.onReply = [shared](sd_bus_message*, const atspi::CallFailure*) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (++shared->answered) shared->done.notify_all();
      };
      calls.push_back(std::move(call));
    }
    desktop->sdbus->call(std::move(calls));
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->done.wait(lock, [&] { return shared->answered == batch; });
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Call_SdBus)->Arg(1)->Arg(kInFlight)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
  atspi::testing::runOnPrivateDesktop(argc, argv, DESKHAND_DESKTOP_SCRIPT);
  if (!atspi::testing::onPrivateDesktop()) {
    std::fprintf(stderr, "atspi_tree_bench: needs Xvfb and scripts/desktop.sh\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  const std::string problem = setUp();
  if (!problem.empty()) {
    std::fprintf(stderr, "atspi_tree_bench: %s\n", problem.c_str());
    tearDown();
    return 1;
  }
  std::fprintf(stderr, "main window \"%s\", icon view \"%s\"\n", desktop->mainTitle.c_str(), desktop->iconTitle.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tearDown();
  return 0;
}
