#pragma once

// The service kernel: the reader of standard input, the worker pool, the serial queue, the
// main loop, the output and the end-of-input sequence. What a request does is the method
// table's business (MethodRegistry); each feature's process-wide state is owned by the
// composition root, next to that feature's code.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "deskhand/base/mutex.h"
#include "deskhand/core/json.h"
#include "deskhand/core/method_registry.h"
#include "deskhand/core/protocol.h"
#include "deskhand/core/queues.h"
#include "deskhand/core/reply.h"
#include "deskhand/core/service_error.h"

namespace deskhand {

class Service final : private Scheduler {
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
  // ends, the end-of-input sequence is over (below) and every answer is written. The caller
  // then exits with status 0. Each line read goes to lineHandler (without its line end), by
  // default acceptLine: another front speaks its own protocol on the same kernel.
  //
  // At the end of input the end-of-input hooks run (the release of held input), every request
  // that waits is cancelled (a wait answers at once), and every accepted request is answered
  // before run returns, unless one is stuck for good.
  //
  // When the calling thread blocks SIGTERM, SIGINT and SIGHUP (blockTerminationSignals(),
  // called before any thread starts), the main loop watches for them: on the first, a thread
  // of its own runs the end-of-input hooks (the release of held input), then the shutdown
  // hooks, and the process ends with the signal's own status (default disposition, raised
  // again). Nothing is done inside a signal handler.
  //
  // A line longer than kMaxRequestLineBytes is not buffered: the reader drops it up to its
  // line end and calls oversizedLine instead (by default the envelope error "Invalid JSON
  // request", with an empty id), and serving goes on with the next line.
  using LineHandler = std::function<void(std::string_view line)>;
  void run(int inputFd, LineHandler lineHandler = {}, std::function<void()> oversizedLine = {});

  MainThread& mainThread() { return mainThread_; }
  ProtocolOutput& output() { return output_; }
  // The serial queue ("OrvaleAI.RemoteDesktopInput"): rows that run on RunsOn::serialQueue.
  SerialQueue& serialQueue() { return serialQueue_; }

  // A step of the end-of-input sequence, run on the given queue (the calling worker means the
  // reader thread itself) and waited for, in the order the hooks were added. Added before
  // run().
  void addEndOfInputHook(RunsOn queue, Task hook);
  // Removes what the service created outside the process (the control socket...), run before
  // the process ends on a termination signal, in the order added. Added before run().
  void addShutdownHook(Task hook);

  // Runs one request as a worker does (for tests and benchmarks).
  JsonValue handle(const JsonObject& request);
  // Handles one request line as the reader does: envelope checks, then submission (a quick
  // row is answered at once).
  void acceptLine(std::string_view line);
  // Waits until every accepted request has been answered.
  void waitForAnswers() EXCLUDES(inFlightMutex_);

  // Runs one request (an object with "method" and "params") on the queue its row runs on and
  // hands its outcome to done, on whatever thread it ends. cancel, when given, is the request's
  // cancellation; the end of input cancels every request still running (a wait then answers
  // at once).
  void submit(JsonValue request, RequestCompletion done, std::shared_ptr<CancelSignal> cancel = nullptr)
      EXCLUDES(inFlightMutex_);
  // Ends every request that waits.
  void cancelRequests() EXCLUDES(inFlightMutex_);

  // Ends the service because what it serves is gone for good (the desktop's display died):
  // every request in flight is answered at once with `error`, and so is every request read
  // from then on (their own answers, should they come, are dropped); the answers are written
  // (for at most kAbandonFlushPatience), `line` goes to standard error as one line, the
  // shutdown hooks run and the process exits with `status`. The first call counts; it returns
  // at once, from any thread (the ending runs on a thread of its own).
  void abandon(ServiceError error, std::string line, int status) EXCLUDES(inFlightMutex_);

 private:
  void readerLoop(int inputFd, const LineHandler& lineHandler, const std::function<void()>& oversizedLine);
  // acceptLine, with the answers given at once (envelope faults, quick rows) appended to
  // answers instead of written: the reader writes those of a whole read together.
  // Lines are parsed by parser (the reader's own, kept from line to line).
  void acceptLine(std::string_view line, std::string& answers, JsonLineParser& parser);
  void writeReaderAnswers();
  // A request line the reader has checked, handed to a worker as text: the worker parses it
  // again and admits it (counted in takenNotAdmitted_ until then).
  void submitLine(std::string_view line);
  // Registers a request as in flight and returns its reply; nullopt when the service is
  // abandoned (the request is answered then). takenByReader: counted in takenNotAdmitted_.
  std::optional<Reply> admit(RequestCompletion done, std::shared_ptr<CancelSignal> cancel, bool takenByReader)
      EXCLUDES(inFlightMutex_);
  void run(const JsonValue& request, const Reply& reply);
  // Writes a request's outcome as its response line.
  RequestCompletion responder(std::string id);
  void runEndOfInputHooks();
  void endOfInput();
  void watchTerminationSignals();
  // Every few seconds: after a burst, memory goes back to the system once the service is quiet.
  void scheduleHousekeeping();
  [[noreturn]] void terminateOnSignal(int signal);
  void requestFinished(uint64_t request) EXCLUDES(inFlightMutex_);
  // The first of the endings (input ended, a termination signal, the desktop lost) to ask
  // ends the process; the others then wait for it.
  bool claimEnding() { return !endingClaimed_.exchange(true); }
  [[noreturn]] void endAbandoned(const ServiceError& error, const std::string& line, int status);
  // The answer of a request that abandon() may give first: whoever takes it answers.
  struct AnswerGate {
    explicit AnswerGate(RequestCompletion done) : done(std::move(done)) {}
    bool take() { return !taken.exchange(true); }
    std::atomic<bool> taken{false};
    RequestCompletion done;
  };
  struct InFlight {
    std::shared_ptr<CancelSignal> cancel;
    std::shared_ptr<AnswerGate> answer;
  };
  // Scheduler: a timer on the main loop, then a worker.
  void runAfter(std::chrono::steady_clock::duration delay, Task task) override;
  void post(Task task) override;

  const MethodRegistry& methods_;
  asio::io_context& mainLoop_;
  MainThread mainThread_;
  ProtocolOutput& output_;
  SerialQueue serialQueue_;
  WorkerPool workers_;
  std::vector<std::pair<RunsOn, Task>> endOfInputHooks_;  // fixed before run()
  std::vector<Task> shutdownHooks_;                       // fixed before run()
  std::thread reader_;
  std::string readerAnswers_;  // the reader's own answers to the lines of the current read
  JsonLineParser readerParser_;  // the reader thread's
  std::thread terminator_;  // started on the first termination signal; never returns
  std::atomic<bool> endingClaimed_{false};
  std::atomic<bool> abandoned_{false};
  std::optional<ServiceError> abandonError_;  // set before abandoned_, read after it
  asio::steady_timer housekeeping_;
  std::atomic<uint64_t> answered_{0};  // requests answered so far
  uint64_t answeredAtTrim_ = 0;        // at the last housekeeping (main thread only)
  uint64_t trimmedAt_ = 0;             // at the last heap trim (main thread only)
  Mutex inFlightMutex_;
  std::condition_variable allAnswered_;
  // Accepted requests not yet answered, with their cancellation.
  std::map<uint64_t, InFlight> inFlight_ GUARDED_BY(inFlightMutex_);
  uint64_t nextRequest_ GUARDED_BY(inFlightMutex_) = 0;
  // Request lines the reader handed to workers that have not admitted them yet: raised by the
  // reader without the lock, lowered under it as each is added to inFlight_ (so that the two
  // together never drop to 0 while one is on its way).
  std::atomic<size_t> takenNotAdmitted_{0};
  bool inputEnded_ GUARDED_BY(inFlightMutex_) = false;  // the end of input cancelled the requests
  std::chrono::steady_clock::time_point lastAnswerAt_ GUARDED_BY(inFlightMutex_);  // the latest answer
};

// At the end of input, how long the service waits for the next answer before it gives up on
// the requests still running (stuck for good) and ends.
inline constexpr std::chrono::seconds kEndOfInputPatience{10};

// When the service is abandoned (its desktop is gone), how long the answers may take to be
// written before the process exits anyway.
inline constexpr std::chrono::seconds kAbandonFlushPatience{5};

// Requests accepted and not yet answered beyond which the reader stops taking more until some
// are answered (with the output bound, what a host that writes without reading can make the
// service hold). Each accepted request holds its parsed line and its task until answered; a
// queue of 10,000 is already seconds of work.
inline constexpr size_t kMaxRequestsInFlight = 10000;

// The longest request line the reader takes (without its line end): far above any real
// request (the largest carry a value to set or a text to type), low enough that a runaway
// line cannot take the machine's memory.
inline constexpr size_t kMaxRequestLineBytes = size_t{64} << 20;

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every thread it starts
// afterwards; Service::run then receives them on its main loop. Call it first thing in main.
void blockTerminationSignals();

// Threads share kHeapArenas heap arenas instead of one each (up to eight a core): a burst that
// starts tens of workers otherwise leaves about a megabyte free but mapped in each arena once
// it is over. Does nothing when MALLOC_ARENA_MAX is set in the environment. Call it before any
// thread starts.
inline constexpr int kHeapArenas = 2;
void limitHeapArenas();

}  // namespace deskhand
