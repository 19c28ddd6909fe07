#pragma once

// What the MCP front needs of the service kernel: run a method the way a JSON-lines request
// runs (its queue, the window guard, its handler), write whole lines, and a run loop for timers.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "deskhand/core/cancellation.h"
#include "deskhand/core/json.h"

namespace deskhand::mcp {

// The outcome of one method: its result, or the text a JSON-lines response would carry as
// "error".
struct CallOutcome {
  std::optional<JsonValue> result;
  std::string error;

  bool ok() const { return result.has_value(); }
};

class ServicePort {
 public:
  virtual ~ServicePort() = default;

  // Runs one method with params and calls done exactly once, from any thread, with its
  // outcome. A method that waits ends early (and answers) when cancel is cancelled.
  virtual void call(const std::string& method, JsonObject params, std::shared_ptr<CancelSignal> cancel,
                    std::function<void(CallOutcome)> done) = 0;

  // Writes one message as one line of standard output, whole, from any thread. Long strings
  // that need no escaping (image data) may be written in place.
  virtual void writeMessage(JsonObject message) = 0;

  // The main thread's run loop: timers of the front run there.
  virtual asio::io_context& mainLoop() = 0;
};

}  // namespace deskhand::mcp
