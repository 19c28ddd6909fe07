#include "deskhand/core/service.h"

#include <cerrno>
#include <cmath>
#include <chrono>

#include <asio/steady_timer.hpp>
#include <unistd.h>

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

}  // namespace

Service::Service(const MethodRegistry& methods, asio::io_context& mainLoop, ProtocolOutput& output)
    : methods_(methods), mainLoop_(mainLoop), mainThread_(mainLoop), output_(output) {}

Service::~Service() {
  if (reader_.joinable()) reader_.join();
}

void Service::addEndOfInputHook(RunsOn queue, Task hook) { endOfInputHooks_.emplace_back(queue, std::move(hook)); }

JsonValue Service::handle(const JsonObject& request) { return deskhand::handle(methods_, mainThread_, request); }

void Service::run(int inputFd, LineHandler lineHandler) {
  mainThread_.adoptCurrentThread();
  auto work = asio::make_work_guard(mainLoop_);
  if (!lineHandler) lineHandler = [this](std::string_view line) { acceptLine(line); };
  reader_ = std::thread([this, inputFd, lineHandler = std::move(lineHandler)] {
    readerLoop(inputFd, lineHandler);
    endOfInput();
    mainLoop_.stop();
  });
  mainLoop_.run();
}

void Service::endOfInput() {
  for (auto& [queue, hook] : endOfInputHooks_) {
    switch (queue) {
      case RunsOn::serialQueue: serialQueue_.runAndWait(hook); break;
      case RunsOn::mainThread: mainThread_.run(hook); break;
      case RunsOn::callingWorker: hook(); break;
    }
  }
  // Requests that wait end now; every request accepted before the end gets its answer,
  // unless it is stuck for good.
  cancelRequests();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  MutexLock lock(inFlightMutex_);
  while (!inFlight_.empty() && lock.waitUntil(allAnswered_, deadline)) {
  }
}

void Service::waitForAnswers() {
  MutexLock lock(inFlightMutex_);
  while (!inFlight_.empty()) lock.wait(allAnswered_);
}

void Service::cancelRequests() {
  std::vector<std::shared_ptr<CancelSignal>> signals;
  {
    MutexLock lock(inFlightMutex_);
    for (auto& [request, signal] : inFlight_) signals.push_back(signal);
  }
  for (auto& signal : signals) signal->cancel();
}

void Service::requestFinished(uint64_t request) {
  MutexLock lock(inFlightMutex_);
  inFlight_.erase(request);
  if (inFlight_.empty()) allAnswered_.notify_all();
}

void Service::runAfter(std::chrono::steady_clock::duration delay, Task task) {
  auto timer = std::make_shared<asio::steady_timer>(mainLoop_, delay);
  timer->async_wait([this, timer, task = std::move(task)](const asio::error_code& ec) mutable {
    if (!ec) workers_.submit(std::move(task));
  });
}

void Service::readerLoop(int inputFd, const LineHandler& lineHandler) {
  std::string pending;
  std::string chunk(1 << 16, '\0');
  size_t scanFrom = 0;
  for (;;) {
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
      lineHandler(std::string_view(pending).substr(start, end - start));
      start = newline + 1;
    }
    pending.erase(0, start);
    scanFrom = pending.size();
  }
  if (!pending.empty()) {
    std::string_view last(pending);
    if (last.back() == '\r') last.remove_suffix(1);
    lineHandler(last);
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
  submit(std::move(request), [this, id = std::move(id)](RequestOutcome outcome) {
    if (outcome.result) {
      output_.response(id, &*outcome.result, nullptr);
    } else {
      output_.response(id, nullptr, &outcome.error);
    }
  });
}

void Service::submit(JsonValue request, RequestCompletion done, std::shared_ptr<CancelSignal> cancel) {
  if (!cancel) cancel = std::make_shared<CancelSignal>();
  uint64_t number;
  {
    MutexLock lock(inFlightMutex_);
    number = nextRequest_++;
    inFlight_.emplace(number, cancel);
  }
  // The answer is written first, then the request stops counting as in flight.
  Reply reply(
      [this, number, done = std::move(done)](RequestOutcome outcome) {
        done(std::move(outcome));
        requestFinished(number);
      },
      std::move(cancel), *this);
  // The row chooses the queue; an unknown or missing method is answered by a worker.
  const MethodRow* row =
      request.is_object() ? methods_.find(stringParam(request.get_object(), "method").value_or("")) : nullptr;
  const bool serial = row && row->runsOn == RunsOn::serialQueue;
  auto task = [this, request = std::move(request), reply = std::move(reply)] {
    if (!request.is_object()) return reply.fail(ServiceError(ComputerUseError::unknownMethod, "Unknown method "));
    dispatch(methods_, mainThread_, request.get_object(), reply);
  };
  if (serial) {
    serialQueue_.submit(std::move(task));
  } else {
    workers_.submit(std::move(task));
  }
}

}  // namespace deskhand
