#pragma once

// The Model Context Protocol over HTTP (the Streamable HTTP transport) for a desktop reached
// over the network: POST /mcp carries one JSON-RPC message and gets its answer as JSON, GET /mcp
// opens the event stream the session's notifications go to, DELETE /mcp ends the session, and
// GET /healthz says the service is up. One session at a time per desktop.
//
// Secure by default: every /mcp request needs the bearer token when one is configured (and one
// is required unless the service listens on a loopback address only), a browser's Origin must
// be one of the allowed origins, and a request body larger than the limit is refused unread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deskhand/core/service.h"
#include "deskhand/mcp/mcp_server.h"
#include "deskhand/mcp/tools.h"

namespace deskhand::mcp {

struct HttpOptions {
  std::string host;  // an address or "localhost"
  uint16_t port = 0;  // 0: any free port
  std::optional<std::string> token;  // the bearer token every /mcp request must carry
  // Origins a browser may send besides the loopback ones ("http://localhost:PORT", ...).
  std::vector<std::string> allowedOrigins;
  size_t maxBodyBytes = size_t{16} << 20;
  // A session with no request and no open event stream for this long may be taken over by a
  // new initialize (a client that went away without ending its session).
  std::chrono::seconds idleSessionTakeover{300};
};

// "HOST:PORT" ("127.0.0.1:8080", "[::1]:0", "0.0.0.0:3000"); nullopt when malformed.
std::optional<std::pair<std::string, uint16_t>> parseListenAddress(std::string_view text);
// Whether a host names this machine's loopback interface only.
bool isLoopbackHost(std::string_view host);
// Two tokens compared in time that does not depend on where they differ.
bool sameToken(std::string_view a, std::string_view b);

// Listens (throws std::runtime_error with a one-line reason when it cannot), writes the
// endpoint's address ("http://HOST:PORT/mcp") as one line on standard output, then serves until
// the process ends (a termination signal ends it as it ends the JSON-lines service).
[[noreturn]] void runMcpHttpServer(Service& service, const HttpOptions& options, ServerDetails details);

}  // namespace deskhand::mcp
