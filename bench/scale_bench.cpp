// Cost as the work grows, each operation at four sizes, on worlds generated here and loaded
// into the simulated desktop in this process:
//  - "axTree" over one application of 1k, 10k, 30k and 100k elements with the element and
//    depth ceilings lifted (the walk, redaction, rows and the answer serialised);
//  - "windowServerWindows" with 10, 100, 1,000 and 5,000 windows, ten to an application, the
//    answer serialised;
//  - "watchApp" on 1, 10, 25 and 50 applications while their windows change 1,000 times a second
//    in all (titles set through the simulated desktop's own command, round robin over the
//    applications): each event line is read from the service's output pipe by another thread,
//    which checks the order and measures the delay from the change to the line.
// For each size: the median time (process CPU and wall), the time per item (flat when the cost
// is linear), and the peak resident memory the first run adds.
//
// Run without arguments; prints tables.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <asio/io_context.hpp>
#include <boost/json.hpp>

#include "deskhand/accessibility/tree_snapshot.h"
#include "deskhand/app/composition.h"
#include "deskhand/base/json_writer.h"
#include "deskhand/core/service.h"
#include "deskhand/platform/sim/sim_desktop.h"
#include "deskhand/platform/sim/sim_platform.h"
#include "measure.h"

namespace {

using namespace deskhand;
namespace json = boost::json;

// ---- axTree

constexpr int32_t kTreePid = 700;

// An application window holding `total` elements in a tree of fan-out 10 (groups down to
// texts, buttons and fields; every tenth field a password field, whose value is never read).
json::object treeElement(size_t& made, size_t total, int depth, size_t index) {
  size_t n = made++;
  json::object e{{"position", {10 + static_cast<double>(n % 500), 20 + depth * 3}}, {"size", {120, 22}}};
  if (made < total && depth < 6) {
    e["role"] = "AXGroup";
    e["title"] = "Group " + std::to_string(n);
    json::array children;
    for (size_t i = 0; i < 10 && made < total; ++i) children.push_back(treeElement(made, total, depth + 1, i));
    e["children"] = std::move(children);
    return e;
  }
  switch (n % 4) {
    case 0: e["role"] = "AXStaticText"; e["value"] = "Line " + std::to_string(n) + " of the document"; break;
    case 1: e["role"] = "AXButton"; e["title"] = "Button " + std::to_string(n); e["actions"] = {"AXPress"}; break;
    case 2:
      e["role"] = "AXTextField";
      if (n % 40 == 2) e["subrole"] = "AXSecureTextField";
      e["value"] = "field " + std::to_string(n);
      break;
    default: e["role"] = "AXImage"; e["description"] = "Picture " + std::to_string(index); break;
  }
  return e;
}

json::value treeWorld(size_t total) {
  json::array windows;
  size_t made = 1;  // the window
  json::object window{{"role", "AXWindow"}, {"title", "Big"}, {"position", {0, 0}}, {"size", {1200, 800}}};
  json::array children;
  while (made < total) children.push_back(treeElement(made, total, 1, children.size()));
  window["children"] = std::move(children);
  windows.push_back(std::move(window));
  return json::object{{"apps", {json::object{{"pid", kTreePid}, {"name", "Big"}, {"ax", {{"windows", windows}}}}}}};
}

void axTreeCurve() {
  std::printf("axTree, ceilings lifted (medians of 5)\n%9s %9s %10s %10s %12s %10s %11s\n", "elements", "rows",
              "CPU ms", "wall ms", "us/element", "answer MiB", "peak MiB");
  for (size_t total : {1000, 10000, 30000, 100000}) {
    asio::io_context loop;
    sim::SimPlatform sim(sim::parseWorld(treeWorld(total), "bench"), loop);
    auto app = *sim.platform().workspace.applicationWithPid(kTreePid);
    const JsonObject params{{"pid", kTreePid}, {"maxElements", 1000000}, {"maxDepth", 1000}};
    const TreeLimits lifted{1000000, 1000};
    size_t rows = 0, bytes = 0;
    auto once = [&] {
      JsonObject result = nativeAXTree(sim.platform(), app, params, lifted);
      rows = result.at("elements").as_array().size();
      bytes = toJson(result).size();
    };
    double peak = bench::peakMiB(once);
    bench::Timing t = bench::medianMs(5, once);
    std::printf("%9zu %9zu %10.2f %10.2f %12.3f %10.2f %11.1f\n", total, rows, t.cpuMs, t.wallMs,
                t.cpuMs * 1000 / static_cast<double>(rows), static_cast<double>(bytes) / 1048576, peak);
  }
}

// ---- windowServerWindows

json::value windowsWorld(size_t count) {
  json::array apps, windows;
  const size_t appCount = (count + 9) / 10;
  for (size_t a = 0; a < appCount; ++a) {
    const int64_t pid = 1000 + static_cast<int64_t>(a);
    const std::string name = "App" + std::to_string(a);
    apps.push_back(json::object{{"pid", pid}, {"name", name}, {"bundleId", "com.example." + name},
                                {"bundlePath", "/Applications/" + name + ".app"},
                                {"executablePath", "/Applications/" + name + ".app/Contents/MacOS/" + name}});
  }
  for (size_t w = 0; w < count; ++w) {
    const int64_t pid = 1000 + static_cast<int64_t>(w / 10);
    windows.push_back(json::object{{"id", 10 + static_cast<int64_t>(w)}, {"pid", pid},
                                   {"owner", "App" + std::to_string(w / 10)}, {"title", "Window " + std::to_string(w)},
                                   {"layer", 0}, {"onScreen", true},
                                   {"bounds", {{"x", static_cast<double>(w % 50) * 10}, {"y", 40}, {"w", 800}, {"h", 600}}}});
  }
  return json::object{{"apps", std::move(apps)}, {"windows", std::move(windows)}};
}

void windowServerCurve() {
  std::printf("\nwindowServerWindows, ten windows to an application (medians of 9)\n%9s %6s %10s %10s %11s %11s\n",
              "windows", "apps", "CPU ms", "wall ms", "us/window", "peak MiB");
  for (size_t count : {10, 100, 1000, 5000}) {
    asio::io_context loop;
    sim::SimPlatform sim(sim::parseWorld(windowsWorld(count), "bench"), loop);
    Composition composition(sim.platform(), loop, -1);
    const JsonObject request{{"id", "w"}, {"version", 1}, {"method", "windowServerWindows"},
                             {"params", JsonObject{{"pid", 1000}}}};
    size_t rows = 0;
    auto once = [&] {
      JsonValue result = composition.service().handle(request);
      const JsonObject* object = result.if_object();
      if (object && object->contains("windows")) rows = object->at("windows").as_array().size();
      std::string line = toJson(result);
      if (line.empty()) std::abort();
    };
    double peak = bench::peakMiB(once);
    if (rows != 10) std::printf("(unexpected: %zu rows)\n", rows);
    bench::Timing t = bench::medianMs(9, once);
    std::printf("%9zu %6zu %10.3f %10.3f %11.3f %11.2f\n", count, (count + 9) / 10, t.cpuMs, t.wallMs,
                t.cpuMs * 1000 / static_cast<double>(count), peak);
  }
}

// ---- watchApp

json::value watchWorld(size_t apps) {
  json::array appList, windows;
  for (size_t a = 0; a < apps; ++a) {
    const int64_t pid = 2000 + static_cast<int64_t>(a), number = 5000 + static_cast<int64_t>(a);
    const std::string name = "Watched" + std::to_string(a);
    json::object window{{"id", "w" + std::to_string(a)}, {"role", "AXWindow"}, {"title", "start"},
                        {"windowNumber", number}, {"position", {100, 100}}, {"size", {800, 600}}};
    appList.push_back(json::object{{"pid", pid}, {"name", name}, {"bundleId", "com.example." + name},
                                   {"ax", {{"windows", {std::move(window)}}}}});
    windows.push_back(json::object{{"id", number}, {"pid", pid}, {"title", "start"}, {"onScreen", true},
                                   {"bounds", {{"x", 100}, {"y", 100}, {"w", 800}, {"h", 600}}}});
  }
  return json::object{{"apps", std::move(appList)}, {"windows", std::move(windows)}};
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void watchCurve() {
  constexpr size_t kChanges = 3000;  // three seconds at 1,000 a second
  std::printf("\nwatchApp, 1,000 title changes a second in all for 3 s; delay from the change to the event line read\n"
              "%5s %8s %9s %8s %8s %9s %9s %9s %10s %10s\n", "apps", "events", "in order", "repeats", "lost", "p50 ms", "p99 ms",
              "max ms", "CPU ms/s", "peak MiB");
  for (size_t apps : {1, 10, 25, 50}) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    std::vector<std::atomic<int64_t>> sent(kChanges);
    std::vector<double> delays;
    delays.reserve(kChanges);
    std::atomic<size_t> received{0};
    std::atomic<size_t> repeats{0};
    bool inOrder = true;
    // The host: reads lines, keeps the title-change events in arrival order.
    std::thread reader([&, fd = fds[0]] {
      std::string pending;
      char buffer[65536];
      long last = -1;
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        const int64_t at = nowNs();
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
          json::value line = json::parse(std::string_view(pending).substr(start, end - start));
          const json::object& o = line.as_object();
          if (!o.contains("event") || o.at("notification") != "AXTitleChanged") continue;
          const json::string& title = o.at("title").as_string();
          if (title.empty() || title[0] != 't') continue;
          long seq = std::stol(std::string(title.subview(1)));
          // The title is read when the event is built, so a change that follows before then
          // gives its title to both events: a repeat, not a reordering.
          if (seq < last) inOrder = false;
          if (seq == last) repeats.fetch_add(1);
          last = seq;
          delays.push_back(static_cast<double>(at - sent[static_cast<size_t>(seq)].load()) / 1e6);
          received.fetch_add(1);
        }
        pending.erase(0, start);
      }
    });
    double cpuPerSecond = 0;
    double peak = bench::peakMiB([&] {
      asio::io_context loop;
      auto work = asio::make_work_guard(loop);
      sim::SimPlatform sim(sim::parseWorld(watchWorld(apps), "bench"), loop);
      Composition composition(sim.platform(), loop, fds[1]);
      std::thread mainLoop([&] { loop.run(); });
      for (size_t a = 0; a < apps; ++a) {
        JsonValue answer = composition.service().handle(JsonObject{
            {"id", "w"}, {"version", 1}, {"method", "watchApp"}, {"params", JsonObject{{"pid", 2000 + static_cast<int64_t>(a)}}}});
        if (!answer.as_object().at("watching").as_bool()) std::abort();
      }
      const double cpuStart = bench::processCpuMs();
      const auto start = std::chrono::steady_clock::now();
      for (size_t seq = 0; seq < kChanges; ++seq) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * seq));
        json::object command{{"op", "setTitle"}, {"element", "w" + std::to_string(seq % apps)},
                             {"title", "t" + std::to_string(seq)}};
        sent[seq].store(nowNs());
        sim.desktop().runCommand(command);
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (received.load() < kChanges && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      cpuPerSecond = (bench::processCpuMs() - cpuStart) / seconds;
      loop.stop();
      mainLoop.join();
    });
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    std::sort(delays.begin(), delays.end());
    auto at = [&](double q) { return delays.empty() ? -1.0 : delays[static_cast<size_t>(q * (delays.size() - 1))]; };
    std::printf("%5zu %8zu %9s %8zu %8zu %9.3f %9.3f %9.3f %10.1f %10.1f\n", apps, delays.size(),
                inOrder ? "yes" : "NO", repeats.load(), kChanges - delays.size(), at(0.5), at(0.99), at(1.0), cpuPerSecond, peak);
  }
}

}  // namespace

int main() {
  axTreeCurve();
  windowServerCurve();
  watchCurve();
  return 0;
}
