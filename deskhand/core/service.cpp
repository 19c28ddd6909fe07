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
  remoteInputQueue.runAndWait([this] {
    std::lock_guard<std::mutex> lock(remoteInputLock);
    releaseRemoteInputLocked(*this);
  });
  // Every request accepted before the end gets its answer, unless it is stuck for good.
  std::unique_lock<std::mutex> lock(inFlightMutex_);
  allAnswered_.wait_for(lock, std::chrono::seconds(10), [this] { return inFlight_ == 0; });
}

void Service::waitForAnswers() {
  std::unique_lock<std::mutex> lock(inFlightMutex_);
  allAnswered_.wait(lock, [this] { return inFlight_ == 0; });
}

void Service::requestFinished() {
  std::lock_guard<std::mutex> lock(inFlightMutex_);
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
  bool remote = stringParam(object, "method") == std::optional<std::string>("remoteDesktopInput");
  submitRequest(std::move(request), std::move(id), remote);
}

void Service::submitRequest(JsonValue request, std::string id, bool remoteInput) {
  {
    std::lock_guard<std::mutex> lock(inFlightMutex_);
    ++inFlight_;
  }
  auto task = [this, request = std::move(request), id = std::move(id)] {
    struct Finished {
      Service* service;
      ~Finished() { service->requestFinished(); }
    } finished{this};
    try {
      JsonValue result = handle(*this, request.get_object());
      output_.response(id, &result, nullptr);
    } catch (const ServiceError& e) {
      output_.response(id, nullptr, &e.message());
    } catch (const std::exception& e) {
      std::string text = e.what();
      output_.response(id, nullptr, &text);
    } catch (...) {
      std::string text = genericErrorText(kComputerUseDomain, 0);
      output_.response(id, nullptr, &text);
    }
  };
  if (remoteInput) {
    remoteInputQueue.submit(std::move(task));
  } else {
    workers_.submit(std::move(task));
  }
}

}  // namespace deskhand
