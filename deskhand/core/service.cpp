#include "deskhand/core/service.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <malloc.h>
#include <string>
#include <thread>

#include <asio/steady_timer.hpp>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>

#include "deskhand/base/bulk_buffer.h"
#include "deskhand/core/dispatcher.h"
#include "deskhand/core/params.h"
#include "deskhand/core/service_error.h"

namespace deskhand {

namespace {

// The version as the reader accepts it: a number (or a boolean as 1/0) whose value truncated
// toward zero is the protocol version.
bool versionAccepted(const JsonObject& request) {
  auto it = request.find("version");
  if (it == request.end()) return false;
  const JsonValue& v = it->value();
  if (!v.is_number() && !v.is_bool()) return false;
  return std::trunc(number(request, "version")) == static_cast<double>(protocolVersion);
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Idle workers go away after this; the housekeeping then gives memory back.
constexpr std::chrono::seconds kWorkerIdleTimeout{5};
constexpr std::chrono::seconds kHousekeepingPeriod{2};
// Cached capture buffers unused this long go back to the system.
constexpr std::chrono::seconds kBulkBlocksKeptFor{4};

}  // namespace

void limitHeapArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kHeapArenas);
}

void blockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Service::Service(const MethodRegistry& methods, asio::io_context& mainLoop, ProtocolOutput& output)
    : methods_(methods),
      mainLoop_(mainLoop),
      mainThread_(mainLoop),
      output_(output),
      workers_(kWorkerIdleTimeout),
      housekeeping_(mainLoop) {}

Service::~Service() {
  if (reader_.joinable()) reader_.join();
}

void Service::addEndOfInputHook(RunsOn queue, Task hook) { endOfInputHooks_.emplace_back(queue, std::move(hook)); }

void Service::addShutdownHook(Task hook) { shutdownHooks_.push_back(std::move(hook)); }

JsonValue Service::handle(const JsonObject& request) {
  // Continuations run as the reader's requests' do (a timer, then a worker): the service
  // outlives whatever a request leaves behind after its answer.
  return deskhand::handle(methods_, mainThread_, request, *this);
}

void Service::run(int inputFd, LineHandler lineHandler, std::function<void()> oversizedLine) {
  mainThread_.adoptCurrentThread();
  auto work = asio::make_work_guard(mainLoop_);
  watchTerminationSignals();
  scheduleHousekeeping();
  if (!lineHandler) lineHandler = [this](std::string_view line) { acceptLine(line, readerAnswers_, readerParser_); };
  if (!oversizedLine) {
    oversizedLine = [this] {
      static const std::string kInvalid = "Invalid JSON request";
      ProtocolOutput::appendResponse(readerAnswers_, "", nullptr, &kInvalid);
    };
  }
  reader_ = std::thread([this, inputFd, lineHandler = std::move(lineHandler), oversizedLine = std::move(oversizedLine)] {
    readerLoop(inputFd, lineHandler, oversizedLine);
    endOfInput();
    // A signal or the loss of the desktop is ending the process already: it exits there.
    if (!claimEnding()) {
      for (;;) ::pause();
    }
    output_.flush();
    mainLoop_.stop();
  });
  mainLoop_.run();
}

void Service::watchTerminationSignals() {
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  sigset_t wanted = terminationSignals();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (!sigismember(&blocked, sig)) sigdelset(&wanted, sig);
  }
  if (sigisemptyset(&wanted)) return;  // the embedder handles signals itself
  int fd = ::signalfd(-1, &wanted, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return;
  auto descriptor = std::make_shared<asio::posix::stream_descriptor>(mainLoop_, fd);
  descriptor->async_wait(asio::posix::stream_descriptor::wait_read, [this, descriptor](const asio::error_code& error) {
    if (error) return;
    signalfd_siginfo info{};
    if (::read(descriptor->native_handle(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
    const int sig = static_cast<int>(info.ssi_signo);
    // The release may need the main loop (and waits for the serial queue): it runs on a
    // thread of its own while the loop goes on. Further signals stay blocked and pending.
    terminator_ = std::thread([this, sig] { terminateOnSignal(sig); });
  });
}

void Service::scheduleHousekeeping() {
  housekeeping_.expires_after(kHousekeepingPeriod);
  housekeeping_.async_wait([this](const asio::error_code& error) {
    if (error) return;
    const uint64_t answered = answered_.load(std::memory_order_relaxed);
    const bool quiet = answered == answeredAtTrim_;
    const size_t freed = trimBulkPool(kBulkBlocksKeptFor);
    // Heap arenas of a burst stay mapped until trimmed: once the service has been quiet for
    // a period after answering requests, hand what is free back.
    if (freed > 0 || (quiet && answered != trimmedAt_)) {
      trimmedAt_ = answered;
      workers_.submit([] { ::malloc_trim(0); });
    }
    answeredAtTrim_ = answered;
    scheduleHousekeeping();
  });
}

void Service::terminateOnSignal(int sig) {
  // The loss of the desktop is ending the process already (input cannot end it any more: its
  // end waits for this claim).
  if (!claimEnding()) {
    for (;;) ::pause();
  }
  runEndOfInputHooks();
  for (auto& hook : shutdownHooks_) hook();
  std::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::raise(sig);  // pending for this thread until unblocked just below
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + sig);
}

void Service::runEndOfInputHooks() {
  for (auto& [queue, hook] : endOfInputHooks_) {
    switch (queue) {
      case RunsOn::serialQueue: serialQueue_.runAndWait(hook); break;
      case RunsOn::mainThread: mainThread_.run(hook); break;
      case RunsOn::callingWorker: hook(); break;
    }
  }
}

void Service::endOfInput() {
  runEndOfInputHooks();
  // Requests that wait end now. Every request accepted before the end gets its answer, unless
  // it is stuck for good: the process ends once none is left, or once kEndOfInputPatience
  // passes without an answer. A request with a deadline of its own (a capture that hangs) is
  // answered at it, however many are queued before it on a slow machine, as long as the others
  // keep being answered.
  {
    MutexLock lock(inFlightMutex_);
    inputEnded_ = true;  // requests admitted from now on are cancelled as they are admitted
  }
  cancelRequests();
  const auto start = std::chrono::steady_clock::now();
  MutexLock lock(inFlightMutex_);
  while (!inFlight_.empty() || takenNotAdmitted_.load() != 0) {
    auto deadline = std::max(start, lastAnswerAt_) + kEndOfInputPatience;
    if (std::chrono::steady_clock::now() >= deadline) break;
    lock.waitUntil(allAnswered_, deadline);
  }
}

void Service::waitForAnswers() {
  MutexLock lock(inFlightMutex_);
  while (!inFlight_.empty() || takenNotAdmitted_.load() != 0) lock.wait(allAnswered_);
}

void Service::cancelRequests() {
  std::vector<std::shared_ptr<CancelSignal>> signals;
  {
    MutexLock lock(inFlightMutex_);
    signals.reserve(inFlight_.size());
    for (auto& [request, entry] : inFlight_) signals.push_back(entry.cancel);
  }
  for (auto& signal : signals) signal->cancel();
}

void Service::requestFinished(uint64_t request) {
  answered_.fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(inFlightMutex_);
  inFlight_.erase(request);
  lastAnswerAt_ = std::chrono::steady_clock::now();
  const size_t open = inFlight_.size() + takenNotAdmitted_.load();
  if (open == 0 || open == kMaxRequestsInFlight - 1) allAnswered_.notify_all();
}

void Service::abandon(ServiceError error, std::string line, int status) {
  if (abandoned_.load()) return;
  // Input that ended, or a signal, is ending the process already.
  if (!claimEnding()) return;
  {
    // The error is set under the lock before the flag, and read only after the flag.
    MutexLock lock(inFlightMutex_);
    if (abandonError_) return;
    abandonError_ = std::move(error);
  }
  abandoned_.store(true);
  std::thread([this, line = std::move(line), status] { endAbandoned(*abandonError_, line, status); }).detach();
}

void Service::endAbandoned(const ServiceError& error, const std::string& line, int status) {
  std::vector<std::pair<uint64_t, std::shared_ptr<AnswerGate>>> pending;
  {
    MutexLock lock(inFlightMutex_);
    for (auto& [request, entry] : inFlight_) pending.emplace_back(request, entry.answer);
  }
  for (auto& [request, answer] : pending) {
    if (!answer->take()) continue;
    answer->done(RequestOutcome{std::nullopt, error.message(), error});
    requestFinished(request);
  }
  // Requests the reader took in and a worker has not admitted yet answer with the error as
  // they are admitted: their answers are waited for too (as long as the answers may take).
  const auto patience = std::chrono::steady_clock::now() + kAbandonFlushPatience;
  {
    MutexLock lock(inFlightMutex_);
    while (takenNotAdmitted_.load() != 0 && std::chrono::steady_clock::now() < patience) {
      lock.waitUntil(allAnswered_, std::min(patience, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
    }
  }
  // The answers are written unless the host stopped reading; the line is said either way.
  output_.flushUntil(patience);
  const std::string text = line + "\n";
  (void)!::write(2, text.data(), text.size());
  for (auto& hook : shutdownHooks_) hook();
  _exit(status);
}

void Service::runAfter(std::chrono::steady_clock::duration delay, Task task) {
  auto timer = std::make_shared<asio::steady_timer>(mainLoop_, delay);
  timer->async_wait([this, timer, task = std::move(task)](const asio::error_code& ec) mutable {
    if (!ec) workers_.submit(std::move(task), WorkerPool::Lane::continuations);
  });
}

void Service::post(Task task) { workers_.submit(std::move(task), WorkerPool::Lane::continuations); }

void Service::readerLoop(int inputFd, const LineHandler& lineHandler, const std::function<void()>& oversizedLine) {
  std::string pending;
  std::string chunk(1 << 16, '\0');
  size_t scanFrom = 0;
  // Inside a line that is too long: everything up to its line end is dropped unread.
  bool skipping = false;
  auto dropPending = [&] {
    std::string().swap(pending);  // the memory goes, not just the text
    scanFrom = 0;
  };
  for (;;) {
    // A host that stops reading stops the service taking requests: answers waiting to be
    // written and requests in flight are bounded.
    output_.waitForRoom();
    {
      MutexLock lock(inFlightMutex_);
      while (inFlight_.size() + takenNotAdmitted_.load() >= kMaxRequestsInFlight) lock.wait(allAnswered_);
    }
    ssize_t n = ::read(inputFd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view got(chunk.data(), static_cast<size_t>(n));
    if (skipping) {
      const size_t newline = got.find('\n');
      if (newline == std::string_view::npos) continue;
      skipping = false;
      got.remove_prefix(newline + 1);
    }
    if (pending.size() + got.size() > pending.capacity()) {
      // Grow as appending would, but never past what the longest line can need: a line
      // that outgrows the limit costs the limit, not twice it.
      const size_t ceiling = kMaxRequestLineBytes + chunk.size() + 2;
      size_t grown = std::max(pending.size() + got.size(), pending.capacity() * 2);
      // The string grows by doubling at least: once the next doubling would pass the limit,
      // move straight to the ceiling, while what is copied is still small.
      if (grown * 2 > kMaxRequestLineBytes) grown = ceiling;
      pending.reserve(std::min(ceiling, grown));
    }
    pending.append(got);
    size_t start = 0;
    for (;;) {
      size_t newline = pending.find('\n', std::max(start, scanFrom));
      if (newline == std::string::npos) break;
      size_t end = newline;
      if (end > start && pending[end - 1] == '\r') --end;
      if (end - start > kMaxRequestLineBytes) {
        oversizedLine();
      } else {
        lineHandler(std::string_view(pending).substr(start, end - start));
      }
      start = newline + 1;
    }
    pending.erase(0, start);
    scanFrom = pending.size();
    if (pending.size() > kMaxRequestLineBytes + 1) {
      // No line end within the limit: answer now, drop what came, skip to the line end.
      oversizedLine();
      dropPending();
      skipping = true;
    } else if (pending.empty() && pending.capacity() > (size_t{1} << 20)) {
      dropPending();  // a large line was served: its buffer goes back
    }
    writeReaderAnswers();
  }
  if (!pending.empty() && !skipping) {
    std::string_view last(pending);
    if (last.back() == '\r') last.remove_suffix(1);
    lineHandler(last);
  }
  writeReaderAnswers();
}

void Service::writeReaderAnswers() {
  if (readerAnswers_.empty()) return;
  output_.writeLines(std::move(readerAnswers_));
  readerAnswers_.clear();
}

void Service::acceptLine(std::string_view line) {
  std::string answers;
  JsonLineParser parser;
  acceptLine(line, answers, parser);
  output_.writeLines(std::move(answers));
}

void Service::acceptLine(std::string_view line, std::string& answers, JsonLineParser& parser) {
  bool ok = false;
  // Lives in the parser's arena until the next line: kept only by copy.
  JsonValue parsed = parser.parse(line, ok);
  if (!ok || !parsed.is_object()) {
    static const std::string kInvalid = "Invalid JSON request";
    ProtocolOutput::appendResponse(answers, "", nullptr, &kInvalid);
    return;
  }
  const JsonObject& object = parsed.get_object();
  std::string_view id;
  if (auto it = object.find("id"); it != object.end() && it->value().is_string()) id = it->value().get_string();
  if (!versionAccepted(object)) {
    static const std::string kUnsupported = "Unsupported protocol version";
    ProtocolOutput::appendResponse(answers, id, nullptr, &kUnsupported);
    return;
  }
  if (abandoned_.load()) {
    const std::string message = abandonError_->message();
    ProtocolOutput::appendResponse(answers, id, nullptr, &message);
    return;
  }
  std::string_view method;
  if (auto it = object.find("method"); it != object.end() && it->value().is_string()) method = it->value().get_string();
  const MethodRow* row = methods_.find(method);
  if (row && row->quick) {
    // Answered here and now, as a worker would answer it.
    if (!row->constantResult.empty()) {
      ProtocolOutput::appendResultText(answers, id, row->constantResult);
    } else {
      RequestOutcome outcome = dispatchQuick(*row, object);
      ProtocolOutput::appendResponse(answers, id, outcome.result ? &*outcome.result : nullptr,
                                     outcome.result ? nullptr : &outcome.error);
    }
    answered_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (line.size() <= JsonLineParser::kArenaLineBytes && !(row && row->runsOn == RunsOn::serialQueue)) {
    // A worker makes the request its own (parses the line again, into ordinary storage) and
    // admits it: what the reader pays for a request stays small, so that a burst is taken in
    // quickly and a ping behind it waits little.
    return submitLine(line);
  }
  std::string ownId(id);  // before the request moves
  // The request outlives the line: it is copied into ordinary storage, which the worker frees
  // (a line too large for the parser's arena was parsed there and moves as it is).
  JsonValue request = line.size() > JsonLineParser::kArenaLineBytes ? std::move(parsed)
                                                                    : JsonValue(parsed, boost::json::storage_ptr());
  submit(std::move(request), responder(std::move(ownId)));
}

std::optional<Reply> Service::admit(RequestCompletion done, std::shared_ptr<CancelSignal> cancel, bool takenByReader) {
  if (!cancel) cancel = std::make_shared<CancelSignal>();
  auto answer = std::make_shared<AnswerGate>(std::move(done));
  uint64_t number;
  bool inputEnded;
  {
    MutexLock lock(inFlightMutex_);
    number = nextRequest_++;
    inFlight_.emplace(number, InFlight{cancel, answer});
    if (takenByReader) --takenNotAdmitted_;
    inputEnded = inputEnded_;
  }
  // Taken in before the end of input and admitted after its cancelling: it ends at once, as
  // those it cancelled did.
  if (inputEnded) cancel->cancel();
  // Once the service is abandoned, a request is answered with the reason and not run (one
  // that abandon() saw registered was answered there).
  if (abandoned_.load()) {
    if (answer->take()) {
      answer->done(RequestOutcome{std::nullopt, abandonError_->message(), *abandonError_});
      requestFinished(number);
    }
    return std::nullopt;
  }
  // The answer is written first, then the request stops counting as in flight.
  return Reply(
      [this, number, answer](RequestOutcome outcome) {
        if (!answer->take()) return;  // abandon() answered first
        answer->done(std::move(outcome));
        requestFinished(number);
      },
      std::move(cancel), *this);
}

void Service::run(const JsonValue& request, const Reply& reply) {
  if (!request.is_object()) return reply.fail(ServiceError(kUnknownMethod, "Unknown method "));
  dispatch(methods_, mainThread_, request.get_object(), reply);
}

void Service::submit(JsonValue request, RequestCompletion done, std::shared_ptr<CancelSignal> cancel) {
  std::optional<Reply> reply = admit(std::move(done), std::move(cancel), false);
  if (!reply) return;
  // The row chooses the queue; an unknown or missing method is answered by a worker.
  const MethodRow* row =
      request.is_object() ? methods_.find(stringParam(request.get_object(), "method").value_or("")) : nullptr;
  const bool serial = row && row->runsOn == RunsOn::serialQueue;
  auto task = [this, request = std::move(request), reply = std::move(*reply)] { run(request, reply); };
  if (serial) {
    serialQueue_.submit(std::move(task));
  } else {
    workers_.submit(std::move(task));
  }
}

void Service::submitLine(std::string_view line) {
  takenNotAdmitted_.fetch_add(1, std::memory_order_relaxed);
  workers_.submit([this, text = std::string(line)] {
    // The reader has read this text as a request already: it reads the same here.
    bool ok = false;
    JsonValue request = parseJsonLine(text, ok);
    std::string id;
    if (request.is_object()) {
      if (auto it = request.get_object().find("id"); it != request.get_object().end() && it->value().is_string()) {
        id = it->value().get_string();
      }
    }
    std::optional<Reply> reply = admit(responder(std::move(id)), nullptr, true);
    if (reply) run(request, *reply);
  });
}

RequestCompletion Service::responder(std::string id) {
  return [this, id = std::move(id)](RequestOutcome outcome) {
    if (outcome.result) {
      output_.response(id, std::move(*outcome.result));
    } else {
      output_.response(id, nullptr, &outcome.error);
    }
  };
}

}  // namespace deskhand
