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
#include "deskhand/mcp/kernel_port.h"
#include "deskhand/platform/sim/sim_platform.h"

namespace {

[[noreturn]] void usageError(const std::string& problem) {
  std::string line =
      "deskhand: " + problem + " (usage: deskhand [mcp] [--world FILE] [--control SOCKET] [--log FILE])\n";
  (void)!::write(2, line.data(), line.size());
  _exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> worldFile;
  deskhand::sim::SimOptions options;
  // "deskhand mcp": the same service speaking the Model Context Protocol.
  const bool mcp = argc > 1 && std::string(argv[1]) == "mcp";
  for (int i = mcp ? 2 : 1; i < argc; ++i) {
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
  } catch (const std::exception& e) {  // the control socket or the log cannot be opened
    std::string line = std::string(e.what()) + "\n";
    (void)!::write(2, line.data(), line.size());
    _exit(2);
  }
  deskhand::Service service(sim->platform(), mainLoop);
  if (mcp) {
    deskhand::mcp::runMcpServer(service, STDIN_FILENO);
  } else {
    service.run(STDIN_FILENO);
  }

  // Requests still running are abandoned; the control socket goes away with us.
  sim->desktop().stopControlServer();
  _exit(0);
}
