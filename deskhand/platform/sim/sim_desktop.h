#pragma once

// The simulated desktop: one world, guarded by one mutex, with its log, its armed triggers,
// the control commands that change it and the notifications those changes send to
// accessibility observers. The facility classes (sim_*.cpp) answer platform calls from it.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <boost/json.hpp>

#include "deskhand/base/mutex.h"
#include "deskhand/base/utf8.h"
#include "deskhand/platform/accessibility.h"
#include "deskhand/platform/sim/world.h"

namespace deskhand::sim {

struct SimOptions {
  std::optional<std::string> controlSocket;  // --control: serve control commands there
  bool keepLog = false;  // keep the log without a control socket (the control socket keeps it too)
  // The service's redaction rules, for the log: a value set into a protected element, and a
  // key posted while the focus is in one, are logged "[protected]" with their count
  // (platform/trace_redaction.h). Null: only the secure text role and subrole are protected.
  platform::ProtectedElementRule protectedRule;
};

// Thrown by the world loader: the whole line to print ("deskhand: FILE: /pointer: expected ...");
// also when the --control socket cannot be set up. The message is kept on one
// line (oneLine).
struct WorldError : std::exception {
  explicit WorldError(std::string_view text) : message(oneLine(text)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

// Parses a world-file value. `where` names the source in error messages.
World parseWorld(const boost::json::value& value, const std::string& where);
// Reads, parses and validates a world file; throws WorldError.
World loadWorldFile(const std::string& path);
// The built-in demo desktop.
World demoWorld();
// The world in world-file form (for "dump").
boost::json::object worldToJson(const World& world);

// The simulated desktop. Thread-safe: facilities call it from any thread, the control server
// from its own. Locks: the world's mutex, the log's, the trigger list's and the notification
// sink's; never two at once, and none is held while commands run or the sink is called.
class SimDesktop {
 public:
  // Throws WorldError (its message one line to print) when the --log file cannot be opened.
  SimDesktop(World world, asio::io_context& mainLoop, SimOptions options = {});
  ~SimDesktop();
  SimDesktop(const SimDesktop&) = delete;
  SimDesktop& operator=(const SimDesktop&) = delete;

  // Runs f(World&) under the world's mutex and returns what it returns. f must not call back
  // into the SimDesktop.
  template <class F>
  auto withWorld(F&& f) {
    MutexLock lock(mutex_);
    return f(world_);
  }

  // Appends one entry to the log (when the log is kept) and to the --log file.
  void log(boost::json::object entry);
  bool logKept() const;
  // The redaction rules the log applies (SimOptions::protectedRule).
  const platform::ProtectedElementRule& protectedRule() const;

  // The entries kept (oldest first); with clear, the log is emptied.
  boost::json::array logEntries(bool clear);

  // Arms a one-shot trigger (a "when" command): when a platform call of this kind happens whose
  // facts meet every member of condition (the members given only; "nth" of "posted" counts
  // matching events, default 1), the commands run.
  void armTrigger(const std::string& kind, boost::json::object condition, boost::json::array commands);
  // Runs the commands of every armed trigger of this kind whose condition `facts` meets
  // (one-shot), on the calling thread, before returning. kind and facts:
  //   "posted" {"pid" (or "hid"), "type"}; "set" {"element", "attribute"};
  //   "performed" {"element", "action"}; "frontSwitch" {"pid"}; "read" {"element", "attribute"}
  // (elements by name).
  void fireTriggers(const std::string& kind, const boost::json::object& facts);
  // Whether any trigger is armed (a cheap test before building facts).
  bool hasTriggers() const;

  // Runs one control command; returns its answer ({"ok": true, ...} or {"ok": false, "error"}).
  boost::json::object runCommand(const boost::json::object& command);

  // Sends a notification about an element to the observers registered for it; the callbacks
  // run on the main loop, in the order notify was called.
  void notify(NodeId element, const std::string& notification);

  // The accessibility facility registers here how notifications reach its observers.
  using NotificationSink = std::function<void(NodeId element, const std::string& notification)>;
  void setNotificationSink(NotificationSink sink);

  asio::io_context& mainLoop() { return mainLoop_; }

  // Starts serving the control socket, if one was asked for. Throws WorldError (its message
  // one line to print) when the socket cannot be created.
  void startControlServer();
  // Stops serving it and waits for the server thread; idempotent.
  void stopControlServer();

 private:
  struct Internals;
  Mutex mutex_;
  World world_ GUARDED_BY(mutex_);
  asio::io_context& mainLoop_;
  std::unique_ptr<Internals> internals_;
};

}  // namespace deskhand::sim
