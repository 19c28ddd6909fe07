/*
 * Connects the MCP server to the service kernel. callService wraps a method and its parameters as
 * a request, submits it and passes the result and error on to the caller's callback; KernelPort
 * offers that, the output and the main loop to McpServer. runMcpServer feeds input lines and
 * feature events to one server while service.run lasts.
 */
#include "deskhand/mcp/kernel_port.h"

#include "deskhand/mcp/mcp_server.h"

namespace deskhand::mcp {

void callService(Service& service, const std::string& method, JsonObject params, std::shared_ptr<CancelSignal> cancel,
                 std::function<void(CallOutcome)> done) {
  JsonObject request;
  request.emplace("method", method);
  request.emplace("params", std::move(params));
  service.submit(
      std::move(request),
      [done = std::move(done)](RequestOutcome outcome) {
        done(CallOutcome{std::move(outcome.result), std::move(outcome.error)});
      },
      std::move(cancel));
}

void KernelPort::call(const std::string& method, JsonObject params, std::shared_ptr<CancelSignal> cancel,
                      std::function<void(CallOutcome)> done) {
  callService(service_, method, std::move(params), std::move(cancel), std::move(done));
}

void KernelPort::writeMessage(JsonObject message) { service_.output().writeObject(std::move(message)); }

asio::io_context& KernelPort::mainLoop() { return service_.mainThread().loop(); }

void runMcpServer(Service& service, int inputFd, ServerDetails details) {
  KernelPort port(service);
  McpServer server(port, std::move(details));
  service.output().setEventSink([&server](const JsonObject& event) { server.deliverEvent(event); });
  service.run(
      inputFd, [&server](std::string_view line) { server.acceptLine(line); }, [&server] { server.oversizedMessage(); });
  // Comes after run has returned: no further line can start a call, so the calls cancelled here
  // are the last ones.
  server.endOfInput();
}

}  // namespace deskhand::mcp
