// Requests that wait hold no thread (a pipe-level driver, not a google-benchmark): the built
// deskhand gets a burst of captures that never complete, then rounds of clicks (each pauses
// 110 ms between its events); a ping every millisecond while they are in flight, from when the
// service has taken the round in (a marker ping behind the burst is answered) until its last
// click is answered. Then the same burst followed at once by the end of input: how long until
// every request is answered.
//
//   waits_bench [hung captures, default 1000] [clicks, default 1000]
//
// Prints how long taking in each round took, the ping latency percentiles while the clicks are
// in flight and while only the hung captures are, the threads of the service, and at the end of
// input the time until the last answer (a hung capture ends at its 7-second deadline) and the
// exit status.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <sstream>
#include <thread>
#include <unistd.h>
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

std::string burst(int hung, int clicks) {
  std::string text;
  for (int i = 0; i < hung; ++i) text += line("h" + std::to_string(i), "captureWindow", {{"windowId", 32}});
  for (int i = 0; i < clicks; ++i) {
    text += line("k" + std::to_string(i), "postMouse", {{"pid", 300}, {"x", 20 + i % 50}, {"y", 20}});
  }
  return text;
}

// User + system CPU time of a process, in milliseconds.
double cpuMs(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Answers by id, with when each came.
struct Reader {
  explicit Reader(ServiceProcess& s) : service(s) {}
  ServiceProcess& service;
  std::mutex lock;
  std::map<std::string, Clock::time_point> answered;  // guarded by lock
  std::map<std::string, std::string> errors;          // guarded by lock
  size_t broken = 0;                                  // guarded by lock
  std::atomic<bool> stop{false};
  std::thread thread;

  void start(size_t until, std::chrono::seconds timeout) {
    thread = std::thread([this, until, timeout] {
      const auto deadline = Clock::now() + timeout;
      for (;;) {
        {
          std::lock_guard<std::mutex> hold(lock);
          if (answered.size() >= until) return;
        }
        if (Clock::now() >= deadline || stop) return;
        auto text = service.readRawLine(1s);
        if (!text) continue;
        const auto now = Clock::now();
        json::error_code ec;
        json::value v = json::parse(*text, ec);
        std::lock_guard<std::mutex> hold(lock);
        if (ec || !v.is_object()) {
          ++broken;
          continue;
        }
        const json::object& o = v.as_object();
        if (!o.contains("ok")) continue;
        std::string id(o.at("id").as_string());
        answered.emplace(id, now);
        if (o.at("ok") == false) errors[id] = std::string(o.at("error").as_string());
      }
    });
  }
  size_t count(char prefix) {
    std::lock_guard<std::mutex> hold(lock);
    size_t n = 0;
    for (auto& [id, when] : answered) n += id[0] == prefix;
    return n;
  }
};

// Pings every millisecond from when a marker ping (sent right behind a burst) is answered,
// that is from when every request of the burst has been taken in and started, until `until`
// holds. Returns the round trips.
template <class Until>
std::vector<double> pingUntil(ServiceProcess& service, Reader& reader, int& nextPing, Until until,
                              std::chrono::milliseconds limit) {
  std::map<std::string, Clock::time_point> sent;
  const auto started = Clock::now();
  while (!until() && Clock::now() - started < limit) {
    const std::string id = "p" + std::to_string(nextPing++);
    sent[id] = Clock::now();
    service.writeRaw("{\"id\":\"" + id + "\",\"version\":1,\"method\":\"ping\"}\n");
    std::this_thread::sleep_for(1ms);
  }
  std::vector<double> micros;
  const auto deadline = Clock::now() + 5s;
  for (auto& [id, when] : sent) {
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(reader.lock);
        auto it = reader.answered.find(id);
        if (it != reader.answered.end()) {
          micros.push_back(std::chrono::duration<double, std::micro>(it->second - when).count());
          break;
        }
      }
      if (Clock::now() > deadline) break;
      std::this_thread::sleep_for(1ms);
    }
  }
  return micros;
}

bool answeredId(Reader& reader, const std::string& id) {
  std::lock_guard<std::mutex> hold(reader.lock);
  return reader.answered.contains(id);
}

void report(const char* what, const std::vector<double>& micros) {
  std::printf("  %-44s p50 %6.0f us  p99 %6.0f us  max %6.0f us  (%zu pings)\n", what, percentile(micros, 0.5),
              percentile(micros, 0.99), percentile(micros, 1.0), micros.size());
}

void pingsBesideWaits(int hung, int clicks) {
  ServiceOptions options;
  options.worldJson = kWorld;
  options.control = false;
  ServiceProcess service(options);
  service.call("ping", {});  // started
  Reader reader(service);
  constexpr int kRounds = 3;
  reader.start(SIZE_MAX, 30s);
  const auto started = Clock::now();
  // The hung captures, then rounds of clicks: each round's pings go from when the round's
  // burst has been taken in until its last click is answered.
  std::string hungBurst;
  for (int i = 0; i < hung; ++i) hungBurst += line("h" + std::to_string(i), "captureWindow", {{"windowId", 32}});
  service.writeRaw(hungBurst);
  int nextPing = 0;
  const double cpuBeforeClicks = cpuMs(service.pid());
  std::vector<double> takeIn, duringClicks;
  double peakThreads = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string clickBurst;
    for (int i = 0; i < clicks; ++i) {
      clickBurst += line("k" + std::to_string(round) + "-" + std::to_string(i), "postMouse",
                         {{"pid", 300}, {"x", 20 + i % 50}, {"y", 20}});
    }
    const std::string marker = "m" + std::to_string(round);
    const auto sent = Clock::now();
    service.writeRaw(clickBurst + line(marker, "ping"));
    while (!answeredId(reader, marker) && Clock::now() - sent < 10s) std::this_thread::sleep_for(100us);
    takeIn.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    const std::string last = "k" + std::to_string(round) + "-";
    auto clicksDone = [&] {
      std::lock_guard<std::mutex> hold(reader.lock);
      size_t n = 0;
      for (auto it = reader.answered.lower_bound(last); it != reader.answered.end() && it->first.starts_with(last); ++it) ++n;
      return n == static_cast<size_t>(clicks);
    };
    std::vector<double> round_ = pingUntil(service, reader, nextPing, clicksDone, 5000ms);
    duringClicks.insert(duringClicks.end(), round_.begin(), round_.end());
    peakThreads = std::max(peakThreads, processStatus(service.pid(), "Threads:"));
  }
  const auto clicksEnded = Clock::now();
  const double clicksCpu = cpuMs(service.pid()) - cpuBeforeClicks;
  // Then the hung captures alone, until shortly before their deadline.
  std::vector<double> hungOnly =
      pingUntil(service, reader, nextPing, [&] { return Clock::now() - started > 6s; }, 6000ms);
  peakThreads = std::max(peakThreads, processStatus(service.pid(), "Threads:"));
  // Their deadline.
  while (reader.count('h') < static_cast<size_t>(hung) && Clock::now() - started < 20s) std::this_thread::sleep_for(10ms);
  size_t timedOut = 0;
  {
    std::lock_guard<std::mutex> hold(reader.lock);
    for (auto& [id, error] : reader.errors) timedOut += id[0] == 'h' && error == "ScreenCaptureKit window capture timed out";
  }
  std::printf("%d hung captures in flight, and %d rounds of %d clicks (110 ms of pauses each):\n", hung, kRounds,
              clicks);
  std::printf("  taking in a round of clicks (a ping behind it): %s us\n",
              [&] {
                std::string out;
                for (double t : takeIn) out += (out.empty() ? "" : ", ") + std::to_string(static_cast<int>(t));
                return out;
              }()
                  .c_str());
  report("ping while the clicks are in flight:", duringClicks);
  report("ping beside the hung captures alone:", hungOnly);
  std::printf("  service CPU while the clicks ran: %.0f ms (%.0f us a click, pings included)\n", clicksCpu,
              clicksCpu * 1000 / (kRounds * clicks));
  std::printf("  clicks lasted %.2f s in all; peak threads %.0f; hung captures timed out at their deadline: %zu of "
              "%d; broken lines %zu\n",
              std::chrono::duration<double>(clicksEnded - started).count(), peakThreads, timedOut, hung,
              reader.broken);
  reader.stop = true;
  reader.thread.join();
  service.closeAndWait(20s);
}

void endOfInputBesideWaits(int hung, int clicks) {
  ServiceOptions options;
  options.worldJson = kWorld;
  options.control = false;
  ServiceProcess service(options);
  service.call("ping", {});
  Reader reader(service);
  const size_t total = static_cast<size_t>(hung + clicks + 1);
  reader.start(total, 60s);
  const auto started = Clock::now();
  service.writeRaw(burst(hung, clicks) + line("last", "ping"));
  service.closeInput();
  reader.thread.join();
  const int status = service.closeAndWait(20s);
  const auto exited = Clock::now();
  std::lock_guard<std::mutex> hold(reader.lock);
  Clock::time_point last = started;
  for (auto& [id, when] : reader.answered) last = std::max(last, when);
  std::printf("end of input right after %d hung captures + %d clicks + a ping: %zu of %zu answered, the last after "
              "%.2f s, exit status %d after %.2f s\n",
              hung, clicks, reader.answered.size(), total, std::chrono::duration<double>(last - started).count(), status,
              std::chrono::duration<double>(exited - started).count());
}

}  // namespace

int main(int argc, char** argv) {
  const int hung = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int clicks = argc > 2 ? std::atoi(argv[2]) : 1000;
  pingsBesideWaits(hung, clicks);
  endOfInputBesideWaits(hung, clicks);
  return 0;
}
