// deskhand: the computer-use service. Reads JSON requests on standard input, answers on
// standard output, and runs on the simulated desktop on this platform.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

#include <asio/io_context.hpp>

#include "deskhand/core/service.h"
#include "deskhand/platform/sim/sim_platform.h"

namespace {

[[noreturn]] void usageError(const std::string& problem) {
  std::string line = deskhand::sim::oneLine("deskhand: " + problem +
                                            " (usage: deskhand [--world FILE] [--control SOCKET] [--log FILE])") +
                     "\n";
  (void)!::write(2, line.data(), line.size());
  _exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> worldFile;
  deskhand::sim::SimOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--world" && !worldFile) {
      worldFile = value();
    } else if (arg == "--control" && !options.controlSocket) {
      options.controlSocket = value();
    } else if (arg == "--log" && !options.logFile) {
      options.logFile = value();
    } else {
      usageError("unexpected argument: " + arg);
    }
  }

  deskhand::sim::World world;
  try {
    world = worldFile ? deskhand::sim::loadWorldFile(*worldFile) : deskhand::sim::demoWorld();
  } catch (const deskhand::sim::WorldError& e) {
    std::string line = e.message + "\n";
    (void)!::write(2, line.data(), line.size());
    _exit(2);
  }

  // A host that stops reading must not kill the service through SIGPIPE; writes then fail.
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context mainLoop;
  std::optional<deskhand::sim::SimPlatform> sim;
  try {
    sim.emplace(std::move(world), mainLoop, options);
  } catch (const deskhand::sim::WorldError& e) {  // the control socket or the log is refused
    std::string line = e.message + "\n";
    (void)!::write(2, line.data(), line.size());
    _exit(2);
  } catch (const std::exception& e) {
    std::string line = deskhand::sim::oneLine(e.what()) + "\n";
    (void)!::write(2, line.data(), line.size());
    _exit(2);
  }
  deskhand::Service service(sim->platform(), mainLoop);
  service.run(STDIN_FILENO);

  // Requests still running are abandoned; the control socket goes away with us.
  sim->desktop().stopControlServer();
  _exit(0);
}
