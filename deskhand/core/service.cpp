#include "deskhand/core/service.h"

#include <cerrno>
#include <cmath>
#include <chrono>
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

void Service::run(int inputFd) {
  mainThread_.adoptCurrentThread();
  auto work = asio::make_work_guard(mainLoop_);
  reader_ = std::thread([this, inputFd] {
    readerLoop(inputFd);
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
  // Every request accepted before the end gets its answer, unless it is stuck for good.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  MutexLock lock(inFlightMutex_);
  while (inFlight_ != 0 && lock.waitUntil(allAnswered_, deadline)) {
  }
}

void Service::waitForAnswers() {
  MutexLock lock(inFlightMutex_);
  while (inFlight_ != 0) lock.wait(allAnswered_);
}

void Service::requestFinished() {
  MutexLock lock(inFlightMutex_);
  if (--inFlight_ == 0) allAnswered_.notify_all();
}

void Service::readerLoop(int inputFd) {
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
      JsonValue result = handle(request.get_object());
      output_.response(id, &result, nullptr);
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
