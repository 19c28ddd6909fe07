#pragma once

// A client connection to one D-Bus message bus (sd-bus), served by a thread of its own.
//
// Any thread may queue method calls; each call's reply (or its failure) is handed to the call's
// handler on the connection's thread, so many calls can be in flight at once and a caller that
// needs an answer waits only for its own. Every call has a time-out: a peer that never answers
// (a stopped process) costs its callers that time-out, never more. Signals that match a rule go
// to the rule's handler on the connection's thread, in the order they arrived.
//
// Handlers run on the connection's thread and must not block; they may queue further calls.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deskhand/base/mutex.h"

struct sd_bus;
struct sd_bus_message;

namespace deskhand::atspi {

// Why a method call got no answer.
struct CallFailure {
  enum class Kind {
    timedOut,      // no reply within the call's time-out
    peerGone,      // the destination left the bus (or never was on it)
    noSuchObject,  // the destination does not know the object path
    unsupported,   // unknown method, interface or property, or bad arguments
    disconnected,  // this connection is closed
    other,         // any other error reply
  };
  Kind kind = Kind::other;
  std::string name;  // the D-Bus error name, when there was an error reply
};

// Appends a call's arguments to its message (connection thread); a negative result fails the call.
using ArgWriter = std::function<int(sd_bus_message* message)>;
// Receives a reply (failure null) or a failure (reply null); connection thread.
using ReplyHandler = std::function<void(sd_bus_message* reply, const CallFailure* failure)>;

struct MethodCall {
  std::string destination;
  std::string path;
  const char* interface = nullptr;  // static strings
  const char* member = nullptr;
  ArgWriter args;                   // may be empty: no arguments
  ReplyHandler onReply;             // may be empty: the reply is dropped
  std::chrono::microseconds timeout{std::chrono::seconds(1)};
};

class DBusConnection {
 public:
  // Connects to the bus at a D-Bus address and starts the connection's thread; null with a
  // reason in error when the bus cannot be reached.
  static std::unique_ptr<DBusConnection> connect(const std::string& address, std::string& error);
  ~DBusConnection();
  DBusConnection(const DBusConnection&) = delete;
  DBusConnection& operator=(const DBusConnection&) = delete;

  // Queues calls; thread-safe. Calls queued together leave together, in order.
  void call(MethodCall call);
  void call(std::vector<MethodCall> calls);

  // Runs a task on the connection's thread (after the calls queued before it were sent).
  void post(std::function<void()> task);

  // Adds a match rule whose messages go to handler (connection thread). Waits until the bus
  // daemon has the rule, at most timeout; false when it was refused or not confirmed in time.
  bool addMatch(const std::string& rule, std::function<void(sd_bus_message*)> handler,
                std::chrono::milliseconds timeout);

  // False once the connection was closed by the bus.
  bool isOpen() const { return open_.load(); }
  bool onConnectionThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // This connection's unique name on the bus.
  const std::string& uniqueName() const { return uniqueName_; }

 private:
  struct Match;
  explicit DBusConnection(sd_bus* bus);
  void run();
  void wake();
  void issue(MethodCall& call);
  void failAll(std::vector<MethodCall>& calls, CallFailure::Kind kind);

  sd_bus* bus_;
  int wakeFd_ = -1;
  std::string uniqueName_;
  std::atomic<bool> open_{true};
  std::atomic<bool> stopping_{false};
  Mutex queueMutex_;
  std::vector<MethodCall> queue_ GUARDED_BY(queueMutex_);
  std::vector<std::function<void(sd_bus*)>> tasks_ GUARDED_BY(queueMutex_);
  std::vector<std::unique_ptr<Match>> matches_;  // connection thread only, after start
  std::thread thread_;
};

// A private connection to one application's own D-Bus server (a peer-to-peer address, no bus
// daemon between), driven by its caller: no thread of its own, one call at a time, each waited
// for at most its time-out. Not thread-safe: one user at a time.
class PeerConnection {
 public:
  // Connects and authenticates within timeout; null otherwise, with timedOut telling whether
  // the peer was merely too slow (a stopped process accepts connections but never answers).
  static std::unique_ptr<PeerConnection> connect(const std::string& address, std::chrono::microseconds timeout,
                                                 bool& timedOut);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Calls path's member and waits for the answer, at most timeout; reply (when not null) reads
  // it on this thread. False with the failure when there is no answer to read.
  bool call(const std::string& path, const char* interface, const char* member, const ArgWriter& args,
            std::chrono::microseconds timeout, const std::function<bool(sd_bus_message*)>& reply, CallFailure& failure);

 private:
  explicit PeerConnection(sd_bus* bus) : bus_(bus) {}
  sd_bus* bus_;
};

// Reading helpers for replies (connection thread). Each returns false when the message does
// not hold the expected type at its read position.
bool readString(sd_bus_message* m, std::string& out);
bool readObjectRef(sd_bus_message* m, std::string& bus, std::string& path);  // "(so)"
// "a(so)": appends each pair.
bool readObjectRefs(sd_bus_message* m, std::vector<std::pair<std::string, std::string>>& out);
bool readStrings(sd_bus_message* m, std::vector<std::string>& out);  // "as"
// A variant holding a string, a number or a boolean, as its string / double.
bool readVariantString(sd_bus_message* m, std::string& out);
bool readVariantNumber(sd_bus_message* m, double& out);

}  // namespace deskhand::atspi
