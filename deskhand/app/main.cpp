// deskhand: the computer-use service. Reads JSON requests on standard input, answers on
// standard output, on the desktop chosen with --desktop (the simulated one by default).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <memory>
#include <optional>
#include <vector>
#include <cctype>
#include <string>
#include <unistd.h>

#include <asio/io_context.hpp>

#include "deskhand/app/composition.h"
#include "deskhand/app/desktop.h"
#include "deskhand/core/service.h"
#include "deskhand/core/service_error.h"
#include "deskhand/base/utf8.h"
#include "deskhand/mcp/http_transport.h"
#include "deskhand/mcp/kernel_port.h"
#include "deskhand/mcp/key_codes.h"
#include "deskhand/mcp/stop_switch.h"

namespace {

[[noreturn]] void usageError(const std::string& problem) {
  // An argument may hold any byte: the line stays one line.
  std::string line = deskhand::oneLine("deskhand: " + problem +
                                       " (usage: deskhand [mcp] [--desktop sim|x11|gnome] [--world FILE] [--control SOCKET] "
                                       "[--log FILE] [mcp: [--stop-chord CHORD] [--listen HOST:PORT [--token-file FILE] [--allow-origin ORIGIN]...]])") +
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
  deskhand::limitHeapArenas();
  deskhand::DesktopOptions options;
  bool desktopGiven = false;
  std::optional<std::string> listen, tokenFile, stopChord;
  std::vector<std::string> allowedOrigins;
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
    } else if (mcp && arg == "--listen" && !listen) {
      listen = value();
    } else if (mcp && arg == "--token-file" && !tokenFile) {
      tokenFile = value();
    } else if (mcp && arg == "--stop-chord" && !stopChord) {
      stopChord = value();
    } else if (mcp && arg == "--allow-origin") {
      allowedOrigins.push_back(value());
    } else {
      usageError("unexpected argument: " + arg);
    }
  }

  // The person's stop switch: a chord that names no key is refused before anything starts.
  std::shared_ptr<deskhand::mcp::StopSwitch> stopSwitch;
  if (mcp) {
    try {
      stopSwitch = std::make_shared<deskhand::mcp::StopSwitch>(stopChord.value_or("ctrl+alt+Escape"));
    } catch (const std::invalid_argument& e) {
      usageError(e.what());
    }
  }

  // MCP over HTTP: the address, the token (from a file, else DESKHAND_MCP_TOKEN) and the
  // origins, all checked before the desktop opens.
  deskhand::mcp::HttpOptions http;
  if (listen) {
    auto address = deskhand::mcp::parseListenAddress(*listen);
    if (!address) usageError("--listen needs HOST:PORT, not " + *listen);
    http.host = address->first;
    http.port = address->second;
    http.allowedOrigins = allowedOrigins;
    if (tokenFile) {
      std::ifstream in(*tokenFile);
      std::stringstream text;
      text << in.rdbuf();
      std::string token = text.str();
      while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
      if (!in || token.empty()) startFailed(deskhand::oneLine("deskhand: --token-file " + *tokenFile + ": no token in it"));
      http.token = std::move(token);
    } else if (const char* token = std::getenv("DESKHAND_MCP_TOKEN"); token && *token) {
      http.token = token;
    }
    if (!http.token && !deskhand::mcp::isLoopbackHost(http.host)) {
      startFailed("deskhand: --listen " + *listen +
                  ": a bearer token is required to listen beyond this machine (--token-file or DESKHAND_MCP_TOKEN)");
    }
  } else if (tokenFile || !allowedOrigins.empty()) {
    usageError("--token-file and --allow-origin belong to --listen");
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
  // A line the host reads names work whose --log entries are in the file already.
  if (options.logFile) composition.service().output().setBeforeLine([&desktop] { desktop->flushLog(); });
  // Without its desktop the service can do nothing: what is in flight is answered with the
  // reason, one line goes to standard error, and the process exits with status 3.
  try {
    desktop->watchForLoss([&composition](const std::string& why) {
      composition.service().abandon(
          deskhand::ServiceError(deskhand::kDesktopGone, "The desktop is gone: " + why),
          deskhand::oneLine("deskhand: the desktop is gone (" + why + "); exiting"), kDesktopLostStatus);
    });
  } catch (const std::exception& e) {
    startFailed(deskhand::oneLine(std::string("deskhand: ") + e.what()));
  }
  if (mcp) {
    // The simulated desktop imitates the home platform, whose shortcuts use Command.
    deskhand::mcp::ServerDetails details;
    details.words.primaryModifier =
        options.desktop == "sim" ? deskhand::mcp::kCommandFlag : deskhand::mcp::kControlFlag;
    stopSwitch->watch(desktop->platform().inputMonitors, composition.service().mainThread().loop());
    details.stopSwitch = stopSwitch;
    if (listen) {
      try {
        deskhand::mcp::runMcpHttpServer(composition.service(), http, details);
      } catch (const std::runtime_error& e) {
        startFailed(deskhand::oneLine(e.what()));
      }
    }
    deskhand::mcp::runMcpServer(composition.service(), STDIN_FILENO, details);
  } else {
    composition.service().run(STDIN_FILENO);
  }

  // Requests still running are abandoned; held input is released, confirmed by the server.
  desktop->shutDown();
  _exit(0);
}
