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

namespace {

[[noreturn]] void usageError(const std::string& problem) {
  std::string line = "deskhand: " + problem +
                     " (usage: deskhand [--desktop sim|x11] [--world FILE] [--control SOCKET] [--log FILE])\n";
  (void)!::write(2, line.data(), line.size());
  _exit(2);
}

[[noreturn]] void startFailed(const std::string& message) {
  std::string line = message + "\n";
  (void)!::write(2, line.data(), line.size());
  _exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  deskhand::DesktopOptions options;
  bool desktopGiven = false;
  for (int i = 1; i < argc; ++i) {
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
  composition.service().run(STDIN_FILENO);

  // Requests still running are abandoned.
  desktop->shutDown();
  _exit(0);
}
