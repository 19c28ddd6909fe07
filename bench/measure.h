#pragma once

// Measuring helpers shared by the benchmarks: medians of repeated runs (wall and process CPU
// time) and the peak resident memory an operation adds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

namespace deskhand::bench {

inline double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Medians of wall time and of the CPU time of the whole process (every thread). The machines
// are shared, so CPU time is the steadier measure of the work itself.
struct Timing {
  double wallMs;
  double cpuMs;
};

// cpuClock: the CPU clock read around each run (milliseconds); by default the whole process.
template <class F, class Clock = double (*)()>
Timing medianMs(int runs, F&& f, Clock cpuClock = processCpuMs) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    double cpuStart = cpuClock();
    f();
    cpu.push_back(cpuClock() - cpuStart);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// Medians of several operations measured in turns (each run does every operation once, in
// order), so that all of them see the same load on a shared machine.
template <class Clock = double (*)()>
std::vector<Timing> interleavedMediansMs(int runs, const std::vector<std::function<void()>>& operations,
                                         Clock cpuClock = processCpuMs) {
  std::vector<std::vector<double>> wall(operations.size()), cpu(operations.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < operations.size(); ++k) {
      auto start = std::chrono::steady_clock::now();
      double cpuStart = cpuClock();
      operations[k]();
      cpu[k].push_back(cpuClock() - cpuStart);
      wall[k].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::vector<Timing> medians;
  for (size_t k = 0; k < operations.size(); ++k) {
    std::sort(wall[k].begin(), wall[k].end());
    std::sort(cpu[k].begin(), cpu[k].end());
    medians.push_back({wall[k][wall[k].size() / 2], cpu[k][cpu[k].size() / 2]});
  }
  return medians;
}

inline long statusKiB(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') value = std::atol(line + n + 1);
  }
  std::fclose(f);
  return value;
}

// Peak resident memory f adds, in MiB: the kernel's high-water mark is reset
// (/proc/self/clear_refs), f runs once, and the mark is read against the resident size before
// it. -1 where the kernel does not offer the reset. Memory the allocator kept from earlier work
// is reused without showing, so run the sizes in ascending order.
template <class F>
double peakMiB(F&& f) {
  std::FILE* reset = std::fopen("/proc/self/clear_refs", "w");
  bool ok = reset && std::fputs("5", reset) >= 0;
  if (reset) ok = std::fclose(reset) == 0 && ok;
  long before = statusKiB("VmRSS");
  f();
  long peak = statusKiB("VmHWM");
  if (!ok || before < 0 || peak < 0) return -1;
  return static_cast<double>(peak - before) / 1024;
}

}  // namespace deskhand::bench
