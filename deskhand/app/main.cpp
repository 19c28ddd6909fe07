// deskhand: the computer-use service. Reads JSON requests on standard input, answers on
// standard output, on the desktop chosen with --desktop (the simulated one by default).

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include <asio/io_context.hpp>

#include "deskhand/app/composition.h"
#include "deskhand/app/desktop.h"
#include "deskhand/core/service.h"
#include "deskhand/core/service_error.h"
#include "deskhand/base/utf8.h"
#include "deskhand/mcp/kernel_port.h"

namespace {

[[noreturn]] void usageError(const std::string& problem) {
  // An argument may hold any byte: the line stays one line.
  std::string line = deskhand::oneLine("deskhand: " + problem +
                                       " (usage: deskhand [mcp] [--desktop sim|x11] [--world FILE] [--control SOCKET] "
                                       "[--log FILE])") +
                     "\n";
  (void)!::write(2, line.data(), line.size());
  _exit(2);
}

// The exit status when the desktop goes away under the running service.
constexpr int kDesktopLostStatus = 3;

[[noreturn]] void startFailed(const std::string& message) {
  std::string line = message + "\n";
  (void)!::write(2, line.data(), line.size());
  _exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Termination signals are taken on the service's main loop (never in a handler): blocked
  // here, before any thread starts, so that every thread inherits the mask.
  deskhand::blockTerminationSignals();
  deskhand::DesktopOptions options;
  bool desktopGiven = false;
  // "deskhand mcp": the same service speaking the Model Context Protocol.
  const bool mcp = argc > 1 && std::string(argv[1]) == "mcp";
  for (int i = mcp ? 2 : 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--desktop" && !desktopGiven) {
      options.desktop = value();
      desktopGiven = true;
    } else if (arg == "--world" && !options.worldFile) {
      options.worldFile = value();
    } else if (arg == "--control" && !options.controlSocket) {
      options.controlSocket = value();
    } else if (arg == "--log" && !options.logFile) {
      options.logFile = value();
    } else {
      usageError("unexpected argument: " + arg);
    }
  }

  asio::io_context mainLoop;
  std::unique_ptr<deskhand::Desktop> desktop;
  try {
    desktop = deskhand::openDesktop(options, mainLoop);
  } catch (const deskhand::DesktopError& e) {
    startFailed(e.what());
  }

  // A host that stops reading must not kill the service through SIGPIPE; writes then fail.
  std::signal(SIGPIPE, SIG_IGN);

  deskhand::Composition composition(desktop->platform(), mainLoop);
  // On SIGTERM, SIGINT or SIGHUP, after held input is released: what the desktop still holds
  // is let go of (confirmed by the X server) and the control socket goes.
  composition.service().addShutdownHook([&desktop] { desktop->shutDown(); });
  // Without its desktop the service can do nothing: what is in flight is answered with the
  // reason, one line goes to standard error, and the process exits with status 3.
  try {
    desktop->watchForLoss([&composition](const std::string& why) {
      composition.service().abandon(
          deskhand::ServiceError(deskhand::ComputerUseError::desktopGone, "The desktop is gone: " + why),
          deskhand::oneLine("deskhand: the desktop is gone (" + why + "); exiting"), kDesktopLostStatus);
    });
  } catch (const std::exception& e) {
    startFailed(deskhand::oneLine(std::string("deskhand: ") + e.what()));
  }
  if (mcp) {
    deskhand::mcp::runMcpServer(composition.service(), STDIN_FILENO);
  } else {
    composition.service().run(STDIN_FILENO);
  }

  // Requests still running are abandoned; held input is released, confirmed by the server.
  desktop->shutDown();
  _exit(0);
}
