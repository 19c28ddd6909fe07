// The ping round trip while a burst of clicks is in flight, measured by one client thread that
// does nothing else (a plain program, not a google-benchmark): each round writes 1,000
// "postMouse" clicks in one piece (each click pauses 110 ms between its events), then sends a
// ping every interval until the last click is answered; a ping's round trip runs from just
// before its line is written to the read that brings its answer line. The first pings of a
// round wait behind the burst's lines still being read: they count, as a host would see them.
// The same rounds then run beside CPU hogs (two processes spinning).
//
//   clicks_ping_bench [clicks, default 1000] [rounds, default 5] [interval us, default 500]
//
// Prints p50/p99/max of the pings of all rounds, how long the first ping behind each burst
// took, how long each round's clicks took to be answered, and the same percentiles for the pings
// sent once the burst had been taken in (the first ping behind it answered).

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/service_process.h"

namespace {

using deskhand::testing::ServiceOptions;
using deskhand::testing::ServiceProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kWorld = R"({
  "apps": [{"pid": 300, "bundleId": "com.example.Editor", "name": "Editor",
     "ax": {"title": "Editor", "focusedWindow": "main", "windows": [
       {"id": "main", "role": "AXWindow", "title": "Draft", "windowNumber": 31, "position": [0, 0], "size": [1280, 800],
        "children": [{"role": "AXButton", "title": "Send", "position": [10, 10], "size": [80, 30]}]}]}}],
  "windows": [
    {"id": 31, "pid": 300, "owner": "Editor", "title": "Draft", "layer": 0, "onScreen": true, "bounds": {"x": 0, "y": 0, "w": 1280, "h": 800}}]})";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

class CpuHogs {
 public:
  explicit CpuHogs(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      pids_.push_back(pid);
    }
  }
  ~CpuHogs() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  CpuHogs(const CpuHogs&) = delete;
  CpuHogs& operator=(const CpuHogs&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Reads the service's answers as they come; only the id of each line is looked at.
class Answers {
 public:
  explicit Answers(int fd) : fd_(fd) {}
  // Waits up to `until` for output and hands each whole line read to onLine(id, when read).
  template <class OnLine>
  bool readUntil(Clock::time_point until, OnLine&& onLine) {
    const auto left = std::max(Clock::duration::zero(), until - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::ppoll(&p, 1, &timeout, nullptr);
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return true;
    char chunk[1 << 16];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    const auto when = Clock::now();
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer_.data() + start, nl - start);
      constexpr std::string_view kId = "{\"id\":\"";
      if (line.starts_with(kId)) {
        line.remove_prefix(kId.size());
        onLine(line.substr(0, line.find('"')), when);
      }
    }
    buffer_.erase(0, start);
    return true;
  }

 private:
  int fd_;
  std::string buffer_;
};

std::string clickLine(int round, int i) {
  return "{\"id\":\"k" + std::to_string(round) + "-" + std::to_string(i) +
         "\",\"version\":1,\"method\":\"postMouse\",\"params\":{\"pid\":300,\"x\":" + std::to_string(20 + i % 50) +
         ",\"y\":20}}\n";
}

std::string pingLine(size_t n) { return "{\"id\":\"p" + std::to_string(n) + "\",\"version\":1,\"method\":\"ping\"}\n"; }

void measure(const char* label, int clicks, int rounds, std::chrono::microseconds interval) {
  ServiceOptions options;
  options.worldJson = kWorld;
  options.control = false;
  ServiceProcess service(options);
  service.call("ping", {});
  service.call("postMouse", {{"pid", 300}, {"x", 20}, {"y", 20}});  // warm up
  Answers answers(service.outputFd());

  std::vector<double> pings, firstPings, roundMs;
  std::vector<double> afterTakeIn;  // pings sent once the first ping behind the burst was answered
  std::vector<Clock::time_point> sent;  // by ping number
  std::vector<bool> pingAnswered;
  bool broken = false;
  for (int round = 0; round < rounds && !broken; ++round) {
    std::string burst;
    for (int i = 0; i < clicks; ++i) burst += clickLine(round, i);
    const auto started = Clock::now();
    service.writeRaw(burst);
    const size_t firstPing = sent.size();
    std::optional<Clock::time_point> takenIn;  // when the first ping behind the burst was answered
    int clicksAnswered = 0;
    size_t pingsOpen = 0;
    auto next = Clock::now();
    auto onLine = [&](std::string_view id, Clock::time_point when) {
      if (id.starts_with("k")) {
        ++clicksAnswered;
      } else if (id.starts_with("p")) {
        const size_t n = std::strtoul(std::string(id.substr(1)).c_str(), nullptr, 10);
        if (n < sent.size() && !pingAnswered[n]) {
          pingAnswered[n] = true;
          --pingsOpen;
          pings.push_back(micros(when - sent[n]));
          if (takenIn && sent[n] >= *takenIn) afterTakeIn.push_back(pings.back());
          if (n == firstPing) {
            firstPings.push_back(pings.back());
            takenIn = when;
          }
        }
      }
    };
    const auto giveUp = started + std::chrono::seconds(30);
    while ((clicksAnswered < clicks || pingsOpen > 0) && Clock::now() < giveUp) {
      if (clicksAnswered < clicks && Clock::now() >= next) {
        const std::string line = pingLine(sent.size());
        sent.push_back(Clock::now());
        pingAnswered.push_back(false);
        ++pingsOpen;
        service.writeRaw(line);
        next += interval;
      }
      if (!answers.readUntil(clicksAnswered < clicks ? next : giveUp, onLine)) {
        broken = true;
        break;
      }
    }
    roundMs.push_back(micros(Clock::now() - started) / 1000.0);
    if (clicksAnswered < clicks || pingsOpen > 0) {
      std::printf("  round %d: %d of %d clicks and all but %zu pings answered in time\n", round, clicksAnswered, clicks,
                  pingsOpen);
      broken = true;
    }
  }
  std::string firsts, lasted;
  for (double t : firstPings) firsts += (firsts.empty() ? "" : ", ") + std::to_string(static_cast<int>(t));
  for (double t : roundMs) lasted += (lasted.empty() ? "" : ", ") + std::to_string(static_cast<int>(t));
  std::printf("%s: ping while %d clicks are in flight: p50 %.0f us  p99 %.0f us  max %.0f us  (%zu pings)\n", label,
              clicks, percentile(pings, 0.5), percentile(pings, 0.99), percentile(pings, 1.0), pings.size());
  std::printf("  first ping behind each burst: %s us; rounds lasted %s ms\n", firsts.c_str(), lasted.c_str());
  std::printf("  pings sent after the first one was answered (the burst taken in): p50 %.0f us  p99 %.0f us  max %.0f us"
              "  (%zu pings)\n",
              percentile(afterTakeIn, 0.5), percentile(afterTakeIn, 0.99), percentile(afterTakeIn, 1.0),
              afterTakeIn.size());
  service.closeAndWait(std::chrono::seconds(20));
}

}  // namespace

int main(int argc, char** argv) {
  const int clicks = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::chrono::microseconds interval(argc > 3 ? std::atoi(argv[3]) : 500);
  measure("quiet", clicks, rounds, interval);
  {
    CpuHogs hogs(2);
    measure("beside 2 CPU hogs", clicks, rounds, interval);
  }
  return 0;
}
