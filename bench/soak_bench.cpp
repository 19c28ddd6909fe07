// A long run of mixed load against the built deskhand (not a google-benchmark): several
// writers, the world changing through the control socket, a host that pauses reading now and
// then, hung captures; then the service left idle while its memory is watched; then the end of
// input with requests in flight. Also the ping latency with many hung captures in flight.
//
//   soak_bench [seconds of load, default 120]
//
// Prints requests per second, ping latency percentiles, peak threads and resident memory,
// resident memory at 0/5/10/15 s after the load, and whether every id was answered once.

#include <sstream>
#include <cctype>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.h"

namespace {

namespace json = boost::json;
using deskhand::testing::ServiceOptions;
using deskhand::testing::ServiceProcess;
using deskhand::testing::processStatus;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kWorld = R"({
  "apps": [{"pid": 300, "bundleId": "com.example.Editor", "name": "Editor",
     "ax": {"title": "Editor", "focusedWindow": "main", "windows": [
       {"id": "main", "role": "AXWindow", "title": "Draft", "windowNumber": 31, "position": [0, 0], "size": [1280, 800],
        "children": [{"role": "AXButton", "title": "Send", "position": [10, 10], "size": [80, 30]}]}]}}],
  "windows": [
    {"id": 31, "pid": 300, "owner": "Editor", "title": "Draft", "layer": 0, "onScreen": true, "bounds": {"x": 0, "y": 0, "w": 1280, "h": 800}},
    {"id": 32, "pid": 300, "owner": "Editor", "title": "Stuck", "layer": 0, "onScreen": true, "bounds": {"x": 0, "y": 0, "w": 300, "h": 200}, "capture": {"hang": true}}]})";

std::string line(const std::string& id, const std::string& method, const json::object& params = {}) {
  return json::serialize(json::object{{"id", id}, {"version", 1}, {"method", method}, {"params", params}}) + "\n";
}

struct Host {
  explicit Host(ServiceProcess& s) : service(s) {}
  ServiceProcess& service;
  std::mutex writeLock;
  std::mutex lock;
  std::map<std::string, Clock::time_point> pingsSent;  // guarded by lock
  std::vector<double> pingMicros;                      // guarded by lock
  std::map<std::string, int> answers;                  // reader thread only
  size_t broken = 0;                                   // reader thread only
  std::atomic<bool> pauseReading{false};
  std::atomic<uint64_t> sent{0};

  void send(const std::string& text) {
    std::lock_guard<std::mutex> hold(writeLock);
    service.writeRaw(text);
    ++sent;
  }
  void ping(const std::string& id) {
    {
      std::lock_guard<std::mutex> hold(lock);
      pingsSent[id] = Clock::now();
    }
    send("{\"id\":\"" + id + "\",\"version\":1,\"method\":\"ping\"}\n");
  }
  // Reads until the output ends or `until` answers have come.
  void read(size_t until, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (answers.size() < until && Clock::now() < deadline) {
      if (pauseReading) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      auto text = service.readRawLine(1s);
      if (!text) continue;
      json::error_code ec;
      json::value v = json::parse(*text, ec);
      if (ec || !v.is_object()) {
        ++broken;
        continue;
      }
      if (!v.as_object().contains("ok")) continue;
      std::string id(v.at("id").as_string());
      ++answers[id];
      if (id[0] == 'p') {
        std::lock_guard<std::mutex> hold(lock);
        auto it = pingsSent.find(id);
        if (it != pingsSent.end()) {
          pingMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - it->second).count());
          pingsSent.erase(it);
        }
      }
    }
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Ping latency with `hung` captures that never complete in flight.
void pingsBesideHungCaptures(int hung) {
  ServiceOptions options;
  options.worldJson = kWorld;
  ServiceProcess service(options);
  Host host{service};
  std::string burst;
  for (int i = 0; i < hung; ++i) burst += line("h" + std::to_string(i), "captureWindow", {{"windowId", 32}});
  host.send(burst);
  std::thread reader([&] { host.read(static_cast<size_t>(hung) + 200, 60s); });
  for (int i = 0; i < 200; ++i) {
    host.ping("p" + std::to_string(i));
    std::this_thread::sleep_for(5ms);
  }
  double threads = processStatus(service.pid(), "Threads:");
  reader.join();
  std::lock_guard<std::mutex> hold(host.lock);
  std::printf("with %d hung captures in flight: ping p50 %.0f us, p99 %.0f us (%zu answered), threads %.0f\n", hung,
              percentile(host.pingMicros, 0.5), percentile(host.pingMicros, 0.99), host.pingMicros.size(), threads);
  service.closeAndWait(20s);
}

// Where the resident memory of a process is, from /proc/PID/smaps: the program and its
// libraries, the main heap, anonymous mappings (the heap arenas of other threads, thread stacks,
// cached buffers), the largest of those one by one.
void printResidentBreakdown(int pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, double> byKind;
  std::vector<std::pair<double, std::string>> anonymous;
  std::string line, current, kind;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(' ') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      current = line;
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, path);
      kind = path.empty() ? "anonymous" : path[0] == '[' ? path : "files (program, libraries)";
      continue;
    }
    if (line.rfind("Rss:", 0) != 0) continue;
    const double kib = std::stod(line.substr(4));
    byKind[kind] += kib;
    if (kind == "anonymous" && kib >= 512) anonymous.emplace_back(kib, current.substr(0, current.find(' ')) +
                                                                        " " + current.substr(current.find(' ') + 1, 4));
  }
  std::printf("resident after 15 s idle, by kind:");
  for (const auto& [name, kib] : byKind) {
    if (kib >= 64) std::printf(" %s %.1f MiB;", name.c_str(), kib / 1024);
  }
  std::sort(anonymous.rbegin(), anonymous.rend());
  std::printf("\n  largest anonymous mappings:");
  for (size_t i = 0; i < anonymous.size() && i < 8; ++i) std::printf(" %.1f MiB (%s);", anonymous[i].first / 1024, anonymous[i].second.c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  pingsBesideHungCaptures(1000);

  ServiceOptions options;
  options.worldJson = kWorld;
  ServiceProcess service(options);
  Host host{service};
  std::atomic<bool> loading{true};
  double peakThreads = 0;
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; loading; ++i) {
        std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        switch (i % 10) {
          case 0: host.send(line(id, "captureWindow", {{"windowId", 31}, {"guiCapture", true}})); break;
          case 1: host.send(line(id, "windowServerWindows", {{"pid", 300}})); break;
          case 2: host.send(line(id, "axTree", {{"app", "Editor"}})); break;
          case 3: host.send(line(id, i % 100 == 3 ? "captureWindow" : "windowCatalog", {{"windowId", 32}})); break;
          case 4: host.send(line(id, "remoteDesktopInput", {{"type", "key"}, {"keyCode", w}, {"down", i % 20 == 4}})); break;
          default: host.send("{\"id\":\"" + id + "\",\"version\":1,\"method\":\"ping\"}\n"); break;
        }
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; loading; ++n) {
      service.control({{"op", "setTitle"}, {"element", "main"}, {"title", "Draft " + std::to_string(n)}});
      // The simulated desktop keeps its last 100,000 log entries for the control socket's "log"
      // (the record tests read, not the service's memory): take them as a test would.
      if (n % 20 == 0) service.control({{"op", "log"}, {"clear", true}});
      std::this_thread::sleep_for(5ms);
    }
  });
  threads.emplace_back([&] {
    for (int n = 0; loading; ++n) {
      host.ping("p" + std::to_string(n));
      peakThreads = std::max(peakThreads, processStatus(service.pid(), "Threads:"));
      std::this_thread::sleep_for(10ms);
      if (n % 2000 == 1000) host.pauseReading = true;  // every 20 s the host stops reading for 2 s
      if (n % 2000 == 1200) host.pauseReading = false;
    }
  });
  std::thread reader([&] { host.read(SIZE_MAX, std::chrono::seconds(seconds)); });
  const auto started = Clock::now();
  reader.join();
  loading = false;
  host.pauseReading = false;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const uint64_t sentDuringLoad = host.sent.load();
  const double peakKiB = processStatus(service.pid(), "VmHWM:");
  // Drain what is still coming, then watch the memory of the idle service.
  host.read(sentDuringLoad, 30s);
  std::printf("load: %.0f s, %llu requests sent, %zu answered (%.0f/s), %zu broken lines\n", elapsed,
              static_cast<unsigned long long>(sentDuringLoad), host.answers.size(),
              static_cast<double>(host.answers.size()) / elapsed, host.broken);
  {
    std::lock_guard<std::mutex> hold(host.lock);
    std::printf("ping under load: p50 %.0f us, p99 %.0f us, max %.0f us (%zu pings)\n", percentile(host.pingMicros, 0.5),
                percentile(host.pingMicros, 0.99), percentile(host.pingMicros, 1.0), host.pingMicros.size());
  }
  std::printf("peak: %.0f threads, %.1f MiB resident\n", peakThreads, peakKiB / 1024);
  for (int s = 0; s <= 15; ++s) {
    if (s % 5 == 0) std::printf("idle %2d s after the load: %.1f MiB resident, %.0f threads\n", s,
                                processStatus(service.pid(), "VmRSS:") / 1024, processStatus(service.pid(), "Threads:"));
    std::this_thread::sleep_for(1s);
  }
  printResidentBreakdown(service.pid());
  // The end of input with requests in flight (a hung capture among them).
  for (int i = 0; i < 50; ++i) host.send(line("e" + std::to_string(i), i == 0 ? "captureWindow" : "ping", {{"windowId", 32}}));
  service.closeInput();
  host.read(host.sent.load(), 30s);
  size_t twice = 0;
  for (auto& [id, n] : host.answers) twice += n > 1;
  std::printf("end: %zu of %llu ids answered, %zu answered twice, exit status %d\n", host.answers.size(),
              static_cast<unsigned long long>(host.sent.load()), twice, service.closeAndWait(20s));
  return 0;
}
