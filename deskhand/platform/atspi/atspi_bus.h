#pragma once

// The accessibility bus as the facility's pieces use it: the connection (made again when the bus
// went away, at most once a second), every call's time-out, peers held as frozen after a call
// timed out, and the directory of the applications on the bus (their pids and toolkits).
//
// Thread-safe. Calls wait for their own answers only; a frozen peer is not called until it
// answers a ping again; an application that left the bus answers kAXErrorInvalidUIElement.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/accessibility.h"
#include "deskhand/platform/atspi/atspi_messages.h"
#include "deskhand/platform/atspi/dbus_connection.h"

namespace deskhand::atspi {

using Clock = std::chrono::steady_clock;

// A call's result: its value and its outcome code.
template <typename T>
struct Out {
  T value{};
  int32_t error = platform::kAXErrorCannotComplete;  // until answered
};

// What the directory knows of an application on the bus.
struct AppInfo {
  int32_t pid = 0;
  bool getAllSafe = false;      // answers Properties.GetAll (Qt 5 crashes on it)
  bool windowRelative = false;  // reports positions relative to its window (GTK 4)
  // Reports positions for elements that are not showing (Qt 5: a closed menu's items, relative
  // to the menu); such an element's position is taken as unknown. GTK 3 marks them itself.
  bool placesHiddenElements = false;
  bool utf16Offsets = false;  // counts text offsets in UTF-16 units, not code points (Qt 5)
  // Moves the focus into a window that is not active without activating it (Qt 5). GTK 3 and
  // the other toolkits on the ATK bridge present the window on GrabFocus.
  bool focusesInBackground = false;
  bool gone = false;
};

class AtspiBus {
 public:
  // Which applications report positions relative to their window (pid, toolkit name, version).
  using WindowRelativeRule = std::function<bool(int32_t pid, const std::string& toolkit, const std::string& version)>;
  // onConnected runs after each (re)connection, on the connecting thread, with no lock held;
  // windowRelative null: GTK 4 alone.
  AtspiBus(std::chrono::milliseconds callTimeout, std::function<void(DBusConnection&)> onConnected,
           WindowRelativeRule windowRelative = nullptr);
  ~AtspiBus();
  AtspiBus(const AtspiBus&) = delete;
  AtspiBus& operator=(const AtspiBus&) = delete;

  // The first connection attempt (once the owner is ready for onConnected).
  void start();
  // Closes the connections; their threads stop and calls in flight fail.
  void close();

  // The connection, or null (not reachable: calls answer kAXErrorAPIDisabled).
  std::shared_ptr<DBusConnection> connection();
  // The connection as it is, without reconnecting and without a reference (for the
  // connection's own thread, which must never drop its last one); null when there is none.
  DBusConnection* currentConnection();
  // Whether the bus is reachable and accessibility is enabled on it (asked at most once a second).
  bool isTrusted();
  std::chrono::milliseconds callTimeout() const { return callTimeout_; }

  // The outcome code of a failed call, and what it teaches about the peer.
  int32_t failureCode(const std::string& bus, const CallFailure& failure);
  // kAXErrorSuccess when calls to bus may be made now; else the code to answer at once.
  int32_t peerState(const std::string& bus);

  // One call, waited for (the call's time-out and a margin); parse reads the reply on the
  // connection thread. The failure, if any, as it came: a reply that parse refuses is one of
  // kind "other", no answer in time one of kind "timedOut". Frozen peers are not checked.
  static std::optional<CallFailure> callAndWait(DBusConnection& connection, MethodCall call,
                                                std::function<bool(sd_bus_message*)> parse);
  // The same on the accessibility bus.
  std::optional<CallFailure> callAndWait(const ObjectRef& target, const char* interface, const char* member,
                                         ArgWriter args, std::function<bool(sd_bus_message*)> parse);
  // One call whose value parse reads (see Batch).
  template <typename T>
  Out<T> callOne(const ObjectRef& target, const char* interface, const char* member, ArgWriter args,
                 std::function<bool(sd_bus_message*, T&)> parse);
  // Properties.Get of one property.
  template <typename T>
  Out<T> getProperty(const ObjectRef& target, const char* interface, const char* property,
                     std::function<bool(sd_bus_message*, T&)> parseVariant) {
    return callOne<T>(target, kProperties, "Get", propertyArgs(interface, property), std::move(parseVariant));
  }

  // The directory. What is known of an application (asking it and the bus daemon once).
  std::optional<AppInfo> appInfo(const std::string& bus);
  // The pid of a bus name when the directory knows it; 0 otherwise (nothing is asked).
  int32_t knownPid(const std::string& bus);
  // The pid of a bus name (asks the bus daemon when not known); 0 when it cannot be read.
  int32_t pidOfBus(const std::string& bus);
  std::optional<std::string> busOfPid(int32_t pid);
  // Whether the process had an application on the bus that left it (and has none now).
  bool leftTheBus(int32_t pid);
  // The pids of the applications on the bus (the registry asked at most every 200 ms).
  std::vector<int32_t> applicationPids();
  // The bus names of the applications on the bus with a known pid, the registry asked now.
  std::vector<std::string> liveApplications();
  // A bus name that left the bus.
  void nameLeft(const std::string& name);

 private:
  void connectOnce() EXCLUDES(busMutex_);
  // One attempt by the thread that set connecting_; forgetApplications: the bus was lost.
  void reconnect(bool forgetApplications) EXCLUDES(busMutex_);
  void refreshDirectory();
  void startProbe(const std::string& bus);

  const std::chrono::milliseconds callTimeout_;
  const std::function<void(DBusConnection&)> onConnected_;
  const WindowRelativeRule windowRelative_;

  Mutex busMutex_;  // never held while waiting for the bus
  std::shared_ptr<DBusConnection> bus_ GUARDED_BY(busMutex_);
  std::shared_ptr<DBusConnection> session_ GUARDED_BY(busMutex_);
  bool connecting_ GUARDED_BY(busMutex_) = false;  // a thread is (re)connecting
  std::condition_variable connected_;              // the (re)connection ended
  Clock::time_point lastAttempt_ GUARDED_BY(busMutex_){};
  Clock::time_point trustedAt_ GUARDED_BY(busMutex_){};
  bool trusted_ GUARDED_BY(busMutex_) = false;

  Mutex directoryMutex_;
  std::unordered_map<std::string, AppInfo> apps_ GUARDED_BY(directoryMutex_);
  std::unordered_map<int32_t, std::string> busByPid_ GUARDED_BY(directoryMutex_);
  std::unordered_map<int32_t, Clock::time_point> missingPidAt_ GUARDED_BY(directoryMutex_);
  Clock::time_point directoryAt_ GUARDED_BY(directoryMutex_){};  // the last listing of applicationPids
  std::unordered_map<std::string, bool> frozen_ GUARDED_BY(directoryMutex_);  // bus → probe in flight
};

// A batch of calls: queue calls with add(), then wait(); every result records its own outcome.
// Results live in shared storage, so a reply after the wait gave up is harmless.
class Batch {
 public:
  explicit Batch(AtspiBus& bus) : bus_(bus), connection_(bus.connection()), shared_(std::make_shared<Shared>()) {}

  // Queues a call whose reply parse() reads into the result; the result's error is the
  // outcome. A target known to be frozen or gone is not called.
  template <typename T>
  std::shared_ptr<Out<T>> add(const ObjectRef& target, const char* interface, const char* member, ArgWriter args,
                              std::function<bool(sd_bus_message*, T&)> parse) {
    auto out = std::make_shared<Out<T>>();
    if (!connection_) {
      out->error = platform::kAXErrorAPIDisabled;
      return out;
    }
    if (int32_t state = bus_.peerState(target.bus); state != platform::kAXErrorSuccess) {
      out->error = state;
      return out;
    }
    MethodCall call;
    call.destination = target.bus;
    call.path = target.path;
    call.interface = interface;
    call.member = member;
    call.args = std::move(args);
    call.timeout = bus_.callTimeout();
    std::shared_ptr<Shared> shared = shared_;
    AtspiBus* owner = &bus_;
    std::string name = target.bus;
    call.onReply = [shared, out, parse = std::move(parse), owner, name](sd_bus_message* reply,
                                                                      const CallFailure* failure) {
      T value{};
      int32_t error = platform::kAXErrorSuccess;
      if (failure) {
        error = owner->failureCode(name, *failure);
      } else if (parse && !parse(reply, value)) {
        error = platform::kAXErrorFailure;
      }
      MutexLock lock(shared->mutex);
      out->value = std::move(value);
      out->error = error;
      if (--shared->pending == 0) shared->done.notify_all();
    };
    {
      MutexLock lock(shared_->mutex);
      ++shared_->pending;
    }
    calls_.push_back(std::move(call));
    return out;
  }

  // Sends the queued calls and waits for all answers, at most one time-out and a margin.
  void wait() {
    if (!calls_.empty()) connection_->call(std::move(calls_));
    calls_.clear();
    const auto deadline = Clock::now() + bus_.callTimeout() + std::chrono::milliseconds(250);
    MutexLock lock(shared_->mutex);
    while (shared_->pending != 0) {
      if (!lock.waitUntil(shared_->done, deadline)) break;
    }
  }
  // Reads a result after wait(); holds the lock so that a late reply cannot race with it.
  template <typename T>
  Out<T> get(const std::shared_ptr<Out<T>>& out) {
    MutexLock lock(shared_->mutex);
    return *out;
  }

 private:
  struct Shared {
    Mutex mutex;  // guards the results of the batch and pending
    std::condition_variable done;
    int pending GUARDED_BY(mutex) = 0;
  };
  AtspiBus& bus_;
  std::shared_ptr<DBusConnection> connection_;
  std::shared_ptr<Shared> shared_;
  std::vector<MethodCall> calls_;
};

template <typename T>
Out<T> AtspiBus::callOne(const ObjectRef& target, const char* interface, const char* member, ArgWriter args,
                         std::function<bool(sd_bus_message*, T&)> parse) {
  Batch batch(*this);
  auto out = batch.add<T>(target, interface, member, std::move(args), std::move(parse));
  batch.wait();
  return batch.get(out);
}

}  // namespace deskhand::atspi
