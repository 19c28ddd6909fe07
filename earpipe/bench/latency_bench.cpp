// Latency from a sample played by the sound server to the same sample on
// earpipe's standard output.
//
// Starts a private PulseAudio server with one null sink, runs the built earpipe
// on it, plays 10 ms blocks of silence into the sink and, every 250 ms, a block
// whose first sample is an impulse. The impulse is played when the server
// renders it: at the time its block was written plus the stream's playback
// latency, less the block's length; it cannot be played before it was handed
// to the server, so the time from the hand-over is an upper bound. The reader
// notes when the impulse shows up on earpipe's stdout. Prints the median, 90th
// percentile and maximum of both.
//
//   earpipe_bench [impulses [player-buffer-ms]]   (defaults 40, about 10 seconds, and 20 ms)
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/pulse_test_server.h"

using namespace earpipe::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 480;  // 10 ms
constexpr float kImpulse = 0.9f;

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

}  // namespace

int main(int argc, char* argv[]) {
  const int impulses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const int playerBufferMs = argc > 2 ? std::max(5, std::atoi(argv[2])) : 20;
  if (!PulseTestServer::serverProgram()) {
    std::fprintf(stderr, "pulseaudio is not installed\n");
    return 2;
  }
  PulseTestServer server({{"speakers", kRate, 2, "s16le"}});

  ChildProcess::Options options;
  options.arguments = {EARPIPE_BINARY, std::to_string(server.sinkIndex("speakers"))};
  options.environment = environmentWith(server.clientEnvironment());
  ChildProcess earpipe(options);
  if (ChildProcess::readLine(earpipe.stderrFd(), 10s) != "READY\n") {
    std::fprintf(stderr, "earpipe did not become ready\n%s", server.log().c_str());
    return 1;
  }

  // The reader: timestamps every impulse as it arrives.
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
  std::atomic<bool> streaming{false};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<char> bytes;
    float previous = 0;
    while (!stop.load()) {
      const std::string chunk = ChildProcess::readAvailable(earpipe.stdoutFd(), 65536, 100ms);
      const Clock::time_point now = Clock::now();
      if (chunk.empty()) continue;
      streaming.store(true);
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      const std::size_t whole = bytes.size() / sizeof(float) * sizeof(float);
      for (std::size_t at = 0; at < whole; at += sizeof(float)) {
        float sample;
        std::memcpy(&sample, bytes.data() + at, sizeof sample);
        if (sample > kImpulse / 2 && previous <= kImpulse / 2) {
          std::lock_guard<std::mutex> lock(mutex);
          arrivals.push_back(now);
        }
        previous = sample;
      }
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole));
    }
  });

  // The player: a low-latency playback stream, as a real-time application uses.
  pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, kRate, 1};
  pa_buffer_attr attributes{UINT32_MAX, static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(playerBufferMs) * 1000, &sampleFormat)),
                            UINT32_MAX, UINT32_MAX, UINT32_MAX};
  int error = 0;
  pa_simple* player = pa_simple_new(server.address().c_str(), "earpipe-bench", PA_STREAM_PLAYBACK,
                                    "speakers", "impulses", &sampleFormat, nullptr, &attributes, &error);
  if (player == nullptr) {
    std::fprintf(stderr, "cannot play: %s\n", pa_strerror(error));
    stop.store(true);
    reader.join();
    return 1;
  }

  std::vector<float> silence(kBlock, 0.0f);
  std::vector<float> click(kBlock, 0.0f);
  click[0] = kImpulse;
  std::vector<Clock::time_point> handedOver;
  std::vector<Clock::time_point> played;
  std::vector<double> playbackLatencies;
  const auto write = [&](const std::vector<float>& block) {
    return pa_simple_write(player, block.data(), block.size() * sizeof(float), &error) == 0;
  };

  // Let the server settle on the low latency before measuring.
  const Clock::time_point warmUpEnd = Clock::now() + 1s;
  while (Clock::now() < warmUpEnd || !streaming.load()) {
    if (!write(silence)) break;
  }
  for (int i = 0; i < impulses; ++i) {
    if (!write(click)) break;
    const Clock::time_point written = Clock::now();
    handedOver.push_back(written);
    const pa_usec_t latency = pa_simple_get_latency(player, &error);
    played.push_back(written + std::chrono::microseconds(latency) - 10ms);
    playbackLatencies.push_back(static_cast<double>(latency) / 1000.0);
    for (int j = 0; j < 24; ++j) write(silence);  // 240 ms between impulses
  }
  std::this_thread::sleep_for(300ms);
  stop.store(true);
  reader.join();
  pa_simple_free(player);
  earpipe.closeStdin();
  earpipe.waitForExit(5s);

  std::vector<double> latencies;
  std::vector<double> endToEnd;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (arrivals.size() != played.size()) {
      std::fprintf(stderr, "played %zu impulses, earpipe delivered %zu\n", played.size(),
                   arrivals.size());
      return 1;
    }
    for (std::size_t i = 0; i < played.size(); ++i) {
      latencies.push_back(milliseconds(arrivals[i] - played[i]));
      endToEnd.push_back(milliseconds(arrivals[i] - handedOver[i]));
    }
  }
  std::printf("earpipe latency, %zu impulses into a 48 kHz null sink:\n", latencies.size());
  std::printf("  sample handed to the server -> on earpipe's stdout (upper bound, includes the\n"
              "  player's side):  median %.1f ms   p90 %.1f ms   max %.1f ms\n",
              percentile(endToEnd, 0.5), percentile(endToEnd, 0.9),
              *std::max_element(endToEnd.begin(), endToEnd.end()));
  std::printf("  sample played by the sink (write + reported playback latency %.1f ms) -> stdout:\n"
              "  median %.1f ms   p90 %.1f ms   max %.1f ms\n",
              percentile(playbackLatencies, 0.5), percentile(latencies, 0.5),
              percentile(latencies, 0.9), *std::max_element(latencies.begin(), latencies.end()));
  return 0;
}
