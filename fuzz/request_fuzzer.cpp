// libFuzzer target: arbitrary bytes as request lines, through the reader's envelope checks,
// the dispatcher and every method, on the built-in demo desktop. Every line must be answered
// without a crash, a hang or a sanitizer report.

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <string_view>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "deskhand/app/composition.h"
#include "deskhand/platform/sim/sim_platform.h"

namespace {

struct Harness {
  asio::io_context loop;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(loop);
  deskhand::sim::SimPlatform sim{deskhand::sim::demoWorld(), loop};
  deskhand::Composition composition{sim.platform(), loop, ::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  deskhand::Service& service = composition.service();
  std::thread mainThread;

  Harness() {
    std::promise<void> adopted;
    mainThread = std::thread([this, &adopted] {
      service.mainThread().adoptCurrentThread();
      adopted.set_value();
      loop.run();
    });
    adopted.get_future().wait();
  }
};

Harness& harness() {
  // Lives for the whole fuzzing run; never destroyed (the process exits under it).
  static Harness* h = new Harness;
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    h.service.acceptLine(line);
    start = end + 1;
  }
  // A wait would hold its input for up to a minute: end them as the end of input does.
  h.service.cancelRequests();
  h.service.waitForAnswers();
  return 0;
}
