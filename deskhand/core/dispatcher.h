#pragma once

// The method dispatcher: one table of every method the service answers.

#include <functional>
#include <span>
#include <string_view>

#include "deskhand/core/json.h"

namespace deskhand {

class Service;

enum class RunsOn {
  callingWorker,     // the worker that runs the request
  mainThread,        // the body runs on the main thread while the worker waits
  remoteInputQueue,  // the serial remote-input queue (chosen by the reader)
};

// A method body. Handlers of worker methods return the result. Handlers of main-thread
// methods run their parameter checks on the worker and return the body to run on the main
// thread.
using WorkerHandler = JsonValue (*)(Service& service, const JsonObject& params);
using MainBody = std::function<JsonValue()>;
using MainHandler = MainBody (*)(Service& service, const JsonObject& params);

struct MethodRow {
  std::string_view name;
  RunsOn runsOn;
  bool guarded;  // the window guard runs before anything else of the method
  WorkerHandler onWorker = nullptr;
  MainHandler onMain = nullptr;
};

// The method table, in the order names are tested.
std::span<const MethodRow> methodTable();

// Runs one request: the method named by "method" with the object "params". Throws
// ServiceError (or any exception whose what() is the message) on failure.
JsonValue handle(Service& service, const JsonObject& request);

// {"status": "stale-window", "posted": false, "windowChanged": true}
JsonObject staleWindowResult();

}  // namespace deskhand
