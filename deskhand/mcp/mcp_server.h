#pragma once

// The Model Context Protocol over standard input and output: JSON-RPC 2.0 messages, one per
// line. The session negotiates the protocol revision, lists the tools and runs them on the
// service, reports long calls' progress, stops a call when the client cancels it, and turns the
// service's event lines into log messages and resource updates.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <asio/steady_timer.hpp>

#include "deskhand/base/mutex.h"
#include "deskhand/core/cancellation.h"
#include "deskhand/core/json.h"
#include "deskhand/mcp/service_port.h"
#include "deskhand/mcp/stop_switch.h"
#include "deskhand/mcp/tools.h"

namespace deskhand::mcp {

// Protocol revisions this server speaks, newest first.
inline constexpr std::string_view kProtocolRevisions[] = {"2025-11-25", "2025-06-18"};

struct ServerDetails {
  std::string name = "deskhand";
  std::string title = "Deskhand";
  std::string version = "1.0.0";
  PlatformWords words;  // of the desktop the service runs on
  // The person's stop switch; none: the tools are never stopped.
  std::shared_ptr<StopSwitch> stopSwitch;
};

class McpServer {
 public:
  McpServer(ServicePort& port, ServerDetails details = {});
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // One line from standard input (reader thread).
  void acceptLine(std::string_view line);
  // A message longer than the reader takes: answered as an invalid request (its id unknown).
  void oversizedMessage();
  // Standard input ended: every call still running is cancelled (a wait ends at once); their
  // answers are not sent.
  void endOfInput();
  // The client ended its session (a transport that serves one session after another): calls
  // still running are cancelled and get no answer, and the server waits for a new initialize.
  void endSession();
  // An event line of the service ("windowLifecycle", "recordingAction"), from any thread.
  void deliverEvent(const JsonObject& event);

  // Calls accepted and not answered yet.
  size_t callsInFlight();

  // Progress notifications of a call that has a progress token: the first after this long,
  // then at this interval.
  static constexpr std::chrono::milliseconds kFirstProgress{500};
  static constexpr std::chrono::milliseconds kProgressInterval{1000};

 private:
  struct InFlight;

  void handleRequest(const JsonValue& id, const std::string& method, JsonObject& params);
  void handleNotification(const std::string& method, const JsonObject& params);
  void callTool(const JsonValue& id, JsonObject& params);
  void finishCall(const std::string& key, const InFlight* which, JsonObject result);
  void scheduleProgress(const std::string& key, std::chrono::milliseconds delay);
  void progressTick(const std::string& key);

  JsonObject initializeResult(const JsonObject& params);
  // The stop switch flipped: the host is told; when stopped, the calls of tools that act are
  // cancelled and held input is released.
  void onStopSwitch(bool stopped);
  // Adds to each row of an application's window state the window server's number of the same
  // window ("windowId", null when none matches), from that application's window-server list.
  static void nameWindows(JsonValue& state, const JsonValue& listed);
  JsonObject resourceList();
  void readResource(const JsonValue& id, const JsonObject& params);

  void respond(const JsonValue& id, JsonValue result);
  void respondError(const JsonValue& id, int64_t code, const std::string& message);
  void notify(const std::string& method, JsonObject params);

  ServicePort& port_;
  const ServerDetails details_;
  int stopListener_ = 0;

  Mutex mutex_;
  bool initialized_ GUARDED_BY(mutex_) = false;  // initialize was answered
  std::string logLevel_ GUARDED_BY(mutex_) = "info";
  std::map<std::string, std::shared_ptr<InFlight>> calls_ GUARDED_BY(mutex_);  // by serialised request id
  std::set<int64_t> watched_ GUARDED_BY(mutex_);                                // pids of watched applications
  std::set<std::string> subscriptions_ GUARDED_BY(mutex_);                      // resource URIs
  bool ending_ GUARDED_BY(mutex_) = false;                                      // input has ended
};

// The URI of the resource that shows an application's windows.
std::string windowsResourceUri(int64_t pid);

}  // namespace deskhand::mcp
