#pragma once

// The service kernel: the reader of standard input, the worker pool, the serial queue, the
// main loop, the output and the end-of-input sequence. What a request does is the method
// table's business (MethodRegistry); each feature's process-wide state is owned by the
// composition root, next to that feature's code.

#include <condition_variable>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "deskhand/base/mutex.h"
#include "deskhand/core/json.h"
#include "deskhand/core/method_registry.h"
#include "deskhand/core/protocol.h"
#include "deskhand/core/queues.h"

namespace deskhand {

class Service {
 public:
  // The loop is the main thread's run loop; it must be run by the thread that calls run().
  // The method table is filled before run() and read-only afterwards. The table, the loop and
  // the output outlive the service; so does every feature whose handlers are in the table (the
  // destructor finishes queued requests).
  Service(const MethodRegistry& methods, asio::io_context& mainLoop, ProtocolOutput& output);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the reader on inputFd and runs the main loop on the calling thread until input
  // ends and the end-of-input hooks have run. The caller then exits with status 0.
  void run(int inputFd);

  MainThread& mainThread() { return mainThread_; }
  ProtocolOutput& output() { return output_; }
  // The serial queue ("OrvaleAI.RemoteDesktopInput"): rows that run on RunsOn::serialQueue.
  SerialQueue& serialQueue() { return serialQueue_; }

  // A step of the end-of-input sequence, run on the given queue (the calling worker means the
  // reader thread itself) and waited for, in the order the hooks were added. Added before
  // run().
  void addEndOfInputHook(RunsOn queue, Task hook);

  // Runs one request as a worker does (for tests and benchmarks).
  JsonValue handle(const JsonObject& request);
  // Handles one request line as the reader does: envelope checks, then submission.
  void acceptLine(std::string_view line);
  // Waits until every accepted request has been answered.
  void waitForAnswers() EXCLUDES(inFlightMutex_);

 private:
  void submitRequest(JsonValue request, std::string id, RunsOn queue);
  void readerLoop(int inputFd);
  void endOfInput();
  void requestFinished() EXCLUDES(inFlightMutex_);

  const MethodRegistry& methods_;
  asio::io_context& mainLoop_;
  MainThread mainThread_;
  ProtocolOutput& output_;
  SerialQueue serialQueue_;
  WorkerPool workers_;
  std::vector<std::pair<RunsOn, Task>> endOfInputHooks_;  // fixed before run()
  std::thread reader_;
  Mutex inFlightMutex_;
  std::condition_variable allAnswered_;
  size_t inFlight_ GUARDED_BY(inFlightMutex_) = 0;  // accepted requests not yet answered
};

}  // namespace deskhand
