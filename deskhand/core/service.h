#pragma once

// The service: every process-wide value, created in a fixed order before the reader starts,
// and the request loop that reads standard input and answers on standard output.

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "deskhand/core/cancellation.h"
#include "deskhand/core/dispatcher.h"
#include "deskhand/core/json.h"
#include "deskhand/core/protocol.h"
#include "deskhand/core/queues.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

class OrvaleRemoteDisplayManager;

// The last remote press, for multi-click counting.
struct RemoteClickSequence {
  int64_t button = -1;
  double x = 0;
  double y = 0;
  double time = -std::numeric_limits<double>::infinity();
  int64_t clickCount = 0;
};

class Service {
 public:
  // The loop is the main thread's run loop; it must be run by the thread that calls run().
  Service(platform::Platform& platform, asio::io_context& mainLoop, int outputFd = 1);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the reader on inputFd and runs the main loop on the calling thread until input
  // ends and the remote-input release has run. The caller then exits with status 0. Each line
  // read goes to lineHandler (without its line end), by default acceptLine: another front
  // speaks its own protocol on the same kernel.
  using LineHandler = std::function<void(std::string_view line)>;
  void run(int inputFd, LineHandler lineHandler = {});

  platform::Platform& platform() { return platform_; }
  MainThread& mainThread() { return mainThread_; }
  ProtocolOutput& output() { return output_; }

  // Handles one request line as the reader does: envelope checks, then submission.
  void acceptLine(std::string_view line);
  // Waits until every accepted request has been answered.
  void waitForAnswers();

  // Runs one request (an object with "method" and "params") on the queue its method runs on
  // and hands its outcome to done, on whatever thread it ends. cancel, when given, is the
  // request's cancellation; the end of input cancels every request still running.
  void submit(JsonValue request, RequestCompletion done, std::shared_ptr<CancelSignal> cancel = nullptr);
  // Ends every request that waits (each answers at once).
  void cancelRequests();
  // Runs a task on the request workers (the continuation of a request that waits).
  void post(std::function<void()> task);

  // ---- Process-wide values, in creation order. ----
 private:
  platform::Platform& platform_;
  asio::io_context& mainLoop_;
  MainThread mainThread_;

 public:
  ProtocolOutput output_;  // holds protocolOutputLock
  // Accessibility observers of watched applications, by pid. Main thread only.
  std::map<int32_t, std::unique_ptr<platform::Observer>> appObservers;
  // The installed global input monitors of the recording (0 or 1). Main thread only.
  std::vector<std::unique_ptr<platform::InputMonitor>> recordingMonitors;
  // Recording state, guarded by recordingLock.
  std::string recordingId;
  int64_t recordingSequence = 0;
  std::mutex recordingLock;
  const std::vector<std::string> sensitiveFieldWords;
  const std::vector<std::string> windowNotifications;
  std::optional<platform::PrivateSymbol> setEventWindowLocation;
  std::optional<int64_t> eventWindowNumberField = 51;
  std::optional<platform::LibraryHandle> skyLightHandle;
  std::optional<platform::LibraryHandle> applicationServicesHandle;
  std::optional<platform::PrivateSymbol> setFrontProcess;
  std::optional<platform::PrivateSymbol> postEventRecord;
  std::optional<platform::PrivateSymbol> getProcessForPID;
  std::optional<platform::PrivateSymbol> axGetWindow;
  const uint32_t kCPSUserGenerated = 0x200;
  // Remote desktop input state, guarded by remoteInputLock.
  RemoteClickSequence remoteClicks;
  std::map<int64_t, int64_t> remotePressedClickCounts;
  SerialQueue remoteInputQueue;  // "OrvaleAI.RemoteDesktopInput"
  std::mutex remoteInputLock;
  std::set<uint16_t> remoteKeys;
  std::set<int64_t> remoteButtons;
  double remoteInputAt = -std::numeric_limits<double>::infinity();  // wall-clock seconds since 1970
  asio::steady_timer remoteInputWatchdog;
  // The virtual display manager, made on first use (OrvaleDisplayManager). Main thread only.
  std::once_flag remoteDisplayManagerOnce;
  std::unique_ptr<OrvaleRemoteDisplayManager> remoteDisplayManager;

 private:
  void scheduleWatchdog();
  void readerLoop(int inputFd, const LineHandler& lineHandler);
  void endOfInput();

  void requestFinished(uint64_t request);

  WorkerPool workers_;
  std::thread reader_;
  std::mutex inFlightMutex_;
  std::condition_variable allAnswered_;
  // guarded by inFlightMutex_: accepted requests not yet answered, with their cancellation
  std::map<uint64_t, std::shared_ptr<CancelSignal>> inFlight_;
  uint64_t nextRequest_ = 0;  // guarded by inFlightMutex_
};

}  // namespace deskhand
