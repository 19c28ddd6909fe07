#pragma once

// The MCP front on the service kernel: tool calls run as requests of the kernel, messages go
// out through its output, events of the features become MCP notifications.

#include "deskhand/core/service.h"
#include "deskhand/mcp/service_port.h"
#include "deskhand/mcp/mcp_server.h"
#include "deskhand/mcp/tools.h"

namespace deskhand::mcp {

// Runs one method on the service as a request runs (its queue, the window guard, its
// handler) and hands its outcome to done.
void callService(Service& service, const std::string& method, JsonObject params, std::shared_ptr<CancelSignal> cancel,
                 std::function<void(CallOutcome)> done);

class KernelPort final : public ServicePort {
 public:
  explicit KernelPort(Service& service) : service_(service) {}

  void call(const std::string& method, JsonObject params, std::shared_ptr<CancelSignal> cancel,
            std::function<void(CallOutcome)> done) override;
  void writeMessage(JsonObject message) override;
  asio::io_context& mainLoop() override;

 private:
  Service& service_;
};

// Serves the Model Context Protocol on inputFd (and the service's output) until input ends,
// as Service::run does for the JSON-lines protocol.
void runMcpServer(Service& service, int inputFd, ServerDetails details = {});

}  // namespace deskhand::mcp
