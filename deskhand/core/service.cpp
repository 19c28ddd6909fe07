#include "deskhand/core/service.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <malloc.h>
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

JsonValue Service::handle(const JsonObject& request) { return deskhand::handle(methods_, mainThread_, request); }

void Service::run(int inputFd) {
  mainThread_.adoptCurrentThread();
  auto work = asio::make_work_guard(mainLoop_);
  watchTerminationSignals();
  scheduleHousekeeping();
  reader_ = std::thread([this, inputFd] {
    readerLoop(inputFd);
    endOfInput();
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
  // Every request accepted before the end gets its answer, unless it is stuck for good: the
  // process ends once none is left, or once kEndOfInputPatience passes without an answer. A
  // request with a deadline of its own (a capture that hangs) is answered at it, however many
  // are queued before it on a slow machine, as long as the others keep being answered.
  const auto start = std::chrono::steady_clock::now();
  MutexLock lock(inFlightMutex_);
  while (inFlight_ != 0) {
    auto deadline = std::max(start, lastAnswerAt_) + kEndOfInputPatience;
    if (std::chrono::steady_clock::now() >= deadline) break;
    lock.waitUntil(allAnswered_, deadline);
  }
}

void Service::waitForAnswers() {
  MutexLock lock(inFlightMutex_);
  while (inFlight_ != 0) lock.wait(allAnswered_);
}

void Service::requestFinished() {
  answered_.fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(inFlightMutex_);
  --inFlight_;
  lastAnswerAt_ = std::chrono::steady_clock::now();
  if (inFlight_ == 0 || inFlight_ == kMaxRequestsInFlight - 1) allAnswered_.notify_all();
}

void Service::readerLoop(int inputFd) {
  std::string pending;
  std::string chunk(1 << 16, '\0');
  size_t scanFrom = 0;
  for (;;) {
    // A host that stops reading stops the service taking requests: answers waiting to be
    // written and requests in flight are bounded.
    output_.waitForRoom();
    {
      MutexLock lock(inFlightMutex_);
      while (inFlight_ >= kMaxRequestsInFlight) lock.wait(allAnswered_);
    }
    ssize_t n = ::read(inputFd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t newline = pending.find('\n', std::max(start, scanFrom));
      if (newline == std::string::npos) break;
      size_t end = newline;
      if (end > start && pending[end - 1] == '\r') --end;
      acceptLine(std::string_view(pending).substr(start, end - start));
      start = newline + 1;
    }
    pending.erase(0, start);
    scanFrom = pending.size();
  }
  if (!pending.empty()) {
    std::string_view last(pending);
    if (last.back() == '\r') last.remove_suffix(1);
    acceptLine(last);
  }
}

void Service::acceptLine(std::string_view line) {
  bool ok = false;
  JsonValue request = parseJsonLine(line, ok);
  if (!ok || !request.is_object()) {
    static const std::string kInvalid = "Invalid JSON request";
    output_.response("", nullptr, &kInvalid);
    return;
  }
  const JsonObject& object = request.get_object();
  std::string id = stringParam(object, "id").value_or("");
  if (!versionAccepted(object)) {
    static const std::string kUnsupported = "Unsupported protocol version";
    output_.response(id, nullptr, &kUnsupported);
    return;
  }
  // The row chooses the queue; an unknown or missing method is answered by a worker.
  const MethodRow* row = methods_.find(stringParam(object, "method").value_or(""));
  RunsOn queue = row && row->runsOn == RunsOn::serialQueue ? RunsOn::serialQueue : RunsOn::callingWorker;
  submitRequest(std::move(request), std::move(id), queue);
}

void Service::submitRequest(JsonValue request, std::string id, RunsOn queue) {
  {
    MutexLock lock(inFlightMutex_);
    ++inFlight_;
  }
  auto task = [this, request = std::move(request), id = std::move(id)] {
    struct Finished {
      Service* service;
      ~Finished() { service->requestFinished(); }
    } finished{this};
    try {
      output_.response(id, handle(request.get_object()));
    } catch (const ServiceError& e) {
      output_.response(id, nullptr, &e.message());
    } catch (const std::exception& e) {
      std::string text = e.what();
      output_.response(id, nullptr, &text);
    } catch (...) {
      std::string text = ServiceError(ComputerUseError::unexpected).message();
      output_.response(id, nullptr, &text);
    }
  };
  if (queue == RunsOn::serialQueue) {
    serialQueue_.submit(std::move(task));
  } else {
    workers_.submit(std::move(task));
  }
}

}  // namespace deskhand
