#include "deskhand/core/service.h"

#include <cerrno>
#include <cmath>
#include <chrono>
#include <unistd.h>

#include "deskhand/core/dispatcher.h"
#include "deskhand/core/params.h"
#include "deskhand/core/service_error.h"
#include "deskhand/remote/remote_display.h"
#include "deskhand/remote/remote_input_state.h"

namespace deskhand {

namespace {

constexpr const char* kCoreGraphicsPath = "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";
constexpr const char* kSkyLightPath = "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";
constexpr const char* kApplicationServicesPath =
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";

std::optional<platform::PrivateSymbol> lookUp(platform::PrivateFunctions& functions,
                                              const std::optional<platform::LibraryHandle>& library,
                                              const char* symbol) {
  if (!library) return std::nullopt;
  return functions.lookupSymbol(*library, symbol);
}

std::optional<platform::PrivateSymbol> lookUpInLibrary(platform::PrivateFunctions& functions,
                                                       const char* path, const char* symbol) {
  return lookUp(functions, functions.loadLibrary(path), symbol);
}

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

Service::Service(platform::Platform& platform, asio::io_context& mainLoop, int outputFd)
    : platform_(platform),
      mainLoop_(mainLoop),
      mainThread_(mainLoop),
      output_(outputFd),
      sensitiveFieldWords{"password", "passcode", "secret", "token", "api key",
                          "\u9a8c\u8bc1\u7801", "\u5bc6\u7801", "\u53e3\u4ee4", "\u5bc6\u94a5"},
      windowNotifications{"AXMoved", "AXResized", "AXTitleChanged", "AXWindowMiniaturized",
                          "AXWindowDeminiaturized", "AXUIElementDestroyed"},
      setEventWindowLocation(
          lookUpInLibrary(platform.privateFunctions, kCoreGraphicsPath, "CGEventSetWindowLocation")),
      skyLightHandle(platform.privateFunctions.loadLibrary(kSkyLightPath)),
      applicationServicesHandle(platform.privateFunctions.loadLibrary(kApplicationServicesPath)),
      setFrontProcess(lookUp(platform.privateFunctions, skyLightHandle, "_SLPSSetFrontProcessWithOptions")),
      postEventRecord(lookUp(platform.privateFunctions, skyLightHandle, "SLPSPostEventRecordTo")),
      getProcessForPID(lookUp(platform.privateFunctions, applicationServicesHandle, "GetProcessForPID")),
      axGetWindow(lookUp(platform.privateFunctions, applicationServicesHandle, "_AXUIElementGetWindow")),
      remoteInputWatchdog(mainLoop) {
  scheduleWatchdog();
}

Service::~Service() {
  if (reader_.joinable()) reader_.join();
}

void Service::scheduleWatchdog() {
  remoteInputWatchdog.expires_after(std::chrono::milliseconds(2000));
  remoteInputWatchdog.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    remoteInputWatchdogTick(*this);
    scheduleWatchdog();
  });
}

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
  remoteInputQueue.runAndWait([this] {
    std::lock_guard<std::mutex> lock(remoteInputLock);
    releaseRemoteInputLocked(*this);
  });
  // Requests that wait end now; every request accepted before the end gets its answer,
  // unless it is stuck for good.
  cancelRequests();
  std::unique_lock<std::mutex> lock(inFlightMutex_);
  allAnswered_.wait_for(lock, std::chrono::seconds(10), [this] { return inFlight_.empty(); });
}

void Service::waitForAnswers() {
  std::unique_lock<std::mutex> lock(inFlightMutex_);
  allAnswered_.wait(lock, [this] { return inFlight_.empty(); });
}

void Service::cancelRequests() {
  std::vector<std::shared_ptr<CancelSignal>> signals;
  {
    std::lock_guard<std::mutex> lock(inFlightMutex_);
    for (auto& [request, signal] : inFlight_) signals.push_back(signal);
  }
  for (auto& signal : signals) signal->cancel();
}

void Service::post(std::function<void()> task) { workers_.submit(std::move(task)); }

void Service::requestFinished(uint64_t request) {
  std::lock_guard<std::mutex> lock(inFlightMutex_);
  inFlight_.erase(request);
  if (inFlight_.empty()) allAnswered_.notify_all();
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
    std::lock_guard<std::mutex> lock(inFlightMutex_);
    number = nextRequest_++;
    inFlight_.emplace(number, cancel);
  }
  // The answer is written first, then the request stops counting as in flight.
  Reply reply(
      [this, number, done = std::move(done)](RequestOutcome outcome) {
        done(std::move(outcome));
        requestFinished(number);
      },
      std::move(cancel));
  const bool remote = request.is_object() &&
      stringParam(request.get_object(), "method") == std::optional<std::string>("remoteDesktopInput");
  auto task = [this, request = std::move(request), reply = std::move(reply)] {
    if (!request.is_object()) return reply.fail(ServiceError(404, "Unknown method "));
    dispatch(*this, request.get_object(), reply);
  };
  if (remote) {
    remoteInputQueue.submit(std::move(task));
  } else {
    workers_.submit(std::move(task));
  }
}

}  // namespace deskhand
