/*
 * Connects to the accessibility bus, makes calls on it with a bounded wait, and keeps a directory
 * of the applications met there. Calls go through connection(), which hands out the open
 * connection or reconnects, one thread trying while the others wait. Failures go through
 * failureCode(), which also marks peers as frozen or gone, and peerState() then reports those
 * marks without a call. The connection state is guarded by busMutex_ and the directory by
 * directoryMutex_; neither is held while a call is waited for, because reply handlers take them
 * too.
 */
#include "deskhand/platform/atspi/atspi_bus.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <systemd/sd-bus.h>

namespace deskhand::atspi {

namespace {

constexpr auto kReconnectInterval = std::chrono::seconds(1);
constexpr auto kTrustedFor = std::chrono::seconds(1);
// A pid just looked up in vain is answered from memory for this long, without asking the registry
// again.
constexpr auto kMissingPidFor = std::chrono::milliseconds(200);
constexpr auto kDirectoryFreshFor = std::chrono::milliseconds(200);
// Added to a call's own time-out, so that the connection can normally report the time-out itself
// before the waiting thread gives up.
constexpr auto kAnswerMargin = std::chrono::milliseconds(250);
constexpr const char* kBusDaemon = "org.freedesktop.DBus";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";

std::string getenvString(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

AtspiBus::AtspiBus(std::chrono::milliseconds callTimeout, std::function<void(DBusConnection&)> onConnected,
                   WindowRelativeRule windowRelative)
    : callTimeout_(callTimeout), onConnected_(std::move(onConnected)), windowRelative_(std::move(windowRelative)) {}

AtspiBus::~AtspiBus() { close(); }

void AtspiBus::start() {
  {
    MutexLock lock(busMutex_);
    // Set before the attempt begins, so that a thread entering connection() meanwhile waits for
    // this attempt instead of starting a second one.
    connecting_ = true;
  }
  reconnect(false);
}

void AtspiBus::reconnect(bool forgetApplications) {
  // Whatever happens here, the threads waiting for this attempt learn its end.
  struct Ended {
    AtspiBus& bus;
    ~Ended() {
      MutexLock lock(bus.busMutex_);
      bus.connecting_ = false;
      bus.connected_.notify_all();
    }
  } ended{*this};
  if (forgetApplications) {
    // The bus went away: everything known about it went with it.
    MutexLock directory(directoryMutex_);
    apps_.clear();
    busByPid_.clear();
    frozen_.clear();
  }
  connectOnce();
}

// The pointers are moved out under the lock and released after it: a reply handler still running
// may need busMutex_ (startProbe takes it) and would otherwise block the shutdown.
void AtspiBus::close() {
  std::shared_ptr<DBusConnection> bus, session;
  {
    MutexLock lock(busMutex_);
    bus = std::move(bus_);
    session = std::move(session_);
  }
  // The connections' threads stop here; replies still in flight fail into their batches.
  bus.reset();
  session.reset();
}

// Sends the call and blocks until its reply is handled or the deadline passes; nullopt means
// success. parse runs in the reply handler, possibly after this has returned timedOut, so whatever
// it writes to must be owned by the closure and not by the caller's stack. Must not be called on
// the connection's own thread, which has to deliver the reply.
std::optional<CallFailure> AtspiBus::callAndWait(DBusConnection& connection, MethodCall call,
                                                 std::function<bool(sd_bus_message*)> parse) {
  struct Answer {
    Mutex mutex;
    std::condition_variable done;
    bool answered GUARDED_BY(mutex) = false;
    std::optional<CallFailure> failure GUARDED_BY(mutex);
  };
  // Shared with the handler, which may outlive this wait.
  auto answer = std::make_shared<Answer>();
  // With a call time-out of 1000 ms the wait ends after 1250 ms at the latest.
  const auto deadline = Clock::now() + call.timeout + kAnswerMargin;
  call.onReply = [answer, parse = std::move(parse)](sd_bus_message* reply, const CallFailure* failure) {
    std::optional<CallFailure> outcome;
    if (failure) {
      outcome = *failure;
    } else if (parse && !parse(reply)) {
      // A reply that parse rejects counts as a failure, although the peer did answer.
      outcome = CallFailure{CallFailure::Kind::other, {}};
    }
    MutexLock lock(answer->mutex);
    answer->answered = true;
    answer->failure = std::move(outcome);
    answer->done.notify_all();
  };
  connection.call(std::move(call));
  MutexLock lock(answer->mutex);
  while (!answer->answered) {
    // answered is looked at again after a time-out, so a reply that came in just at the deadline
    // is still used; an early wake-up goes round the loop.
    if (!lock.waitUntil(answer->done, deadline) && !answer->answered) return CallFailure{CallFailure::Kind::timedOut, {}};
  }
  return answer->failure;
}

std::optional<CallFailure> AtspiBus::callAndWait(const ObjectRef& target, const char* interface, const char* member,
                                                 ArgWriter args, std::function<bool(sd_bus_message*)> parse) {
  std::shared_ptr<DBusConnection> bus = connection();
  if (!bus) return CallFailure{CallFailure::Kind::disconnected, {}};
  MethodCall call;
  call.destination = target.bus;
  call.path = target.path;
  call.interface = interface;
  call.member = member;
  call.args = std::move(args);
  call.timeout = callTimeout_;
  return callAndWait(*bus, std::move(call), std::move(parse));
}

// One attempt, without retries: on failure bus_ stays empty and connection() tries again later.
// The session bus is connected even when the environment gives the address, because isTrusted()
// asks it.
void AtspiBus::connectOnce() {
  std::string error;
  std::string address = getenvString("AT_SPI_BUS_ADDRESS");
  std::shared_ptr<DBusConnection> session;
  {
    MutexLock lock(busMutex_);
    // Stamped at the start of the attempt, so the reconnect interval includes the time the attempt
    // itself takes.
    lastAttempt_ = Clock::now();
    session = session_;
  }
  if (!session || !session->isOpen()) {
    std::string sessionAddress = getenvString("DBUS_SESSION_BUS_ADDRESS");
    if (sessionAddress.empty() && !getenvString("XDG_RUNTIME_DIR").empty()) {
      // For example, XDG_RUNTIME_DIR=/run/user/1000 gives unix:path=/run/user/1000/bus.
      sessionAddress = "unix:path=" + getenvString("XDG_RUNTIME_DIR") + "/bus";
    }
    session = sessionAddress.empty() ? nullptr : std::shared_ptr<DBusConnection>(DBusConnection::connect(sessionAddress, error));
    MutexLock lock(busMutex_);
    session_ = session;
  }
  if (address.empty() && session) {
    // The session bus names the accessibility bus.
    MethodCall call;
    call.destination = "org.a11y.Bus";
    call.path = "/org/a11y/bus";
    call.interface = "org.a11y.Bus";
    call.member = "GetAddress";
    call.timeout = callTimeout_;
    auto named = std::make_shared<std::string>();  // a late reply may still write it
    if (!callAndWait(*session, std::move(call), [named](sd_bus_message* m) { return readString(m, *named); })) {
      address = *named;
    }
  }
  if (address.empty()) return;
  std::shared_ptr<DBusConnection> bus(DBusConnection::connect(address, error));
  if (!bus) return;
  {
    MutexLock lock(busMutex_);
    bus_ = bus;
  }
  // Runs after bus_ is set and without busMutex_, so the callback can take that lock. Threads
  // waiting in connection() are woken only after it returns.
  if (onConnected_) onConnected_(*bus);
}

// Returns an open connection or null. It may block for a whole connection attempt, its own or
// another thread's.
std::shared_ptr<DBusConnection> AtspiBus::connection() {
  std::shared_ptr<DBusConnection> old;
  {
    MutexLock lock(busMutex_);
    for (;;) {
      if (bus_ && bus_->isOpen()) return bus_;
      if (!connecting_) break;
      lock.wait(connected_);  // another thread is reconnecting: its outcome is this one's
    }
    // After a failed attempt begun at 10.0 s, a call at 10.4 s gets null at once and one at 11.0 s
    // tries again. bus_ is left as it is here, so a later attempt still sees that a connection was
    // lost.
    if (Clock::now() - lastAttempt_ < kReconnectInterval) return nullptr;
    connecting_ = true;
    old = std::move(bus_);
  }
  // Only the loss of an earlier connection clears the directory: its bus names mean nothing on a
  // new bus.
  const bool lost = old != nullptr;
  old.reset();
  reconnect(lost);
  MutexLock lock(busMutex_);
  return bus_ && bus_->isOpen() ? bus_ : nullptr;
}

// Neither connects nor waits, and the connection may already be closed. The pointer is not owned:
// it holds only until the next reconnect or close.
DBusConnection* AtspiBus::currentConnection() {
  MutexLock lock(busMutex_);
  return bus_.get();
}

bool AtspiBus::isTrusted() {
  std::shared_ptr<DBusConnection> bus = connection();
  // Checked before the remembered answer, so a lost bus is reported at once and not up to a second
  // late.
  if (!bus) return false;
  std::shared_ptr<DBusConnection> session;
  {
    MutexLock lock(busMutex_);
    if (Clock::now() - trustedAt_ < kTrustedFor) return trusted_;
    session = session_;
  }
  bool enabled = true;  // reached through AT_SPI_BUS_ADDRESS without a session bus: reachable is all
  if (session && session->isOpen()) {
    MethodCall call;
    call.destination = "org.a11y.Bus";
    call.path = "/org/a11y/bus";
    call.interface = kProperties;
    call.member = "Get";
    call.args = propertyArgs("org.a11y.Status", "IsEnabled");
    call.timeout = callTimeout_;
    auto value = std::make_shared<double>(0);  // a late reply may still write it
    std::optional<CallFailure> failure =
        callAndWait(*session, std::move(call), [value](sd_bus_message* m) { return readVariantNumber(m, *value); });
    // A failed or timed-out read counts as not enabled.
    enabled = !failure && *value != 0;
  }
  MutexLock lock(busMutex_);
  trusted_ = enabled;
  trustedAt_ = Clock::now();
  return trusted_;
}

// Turns a failure into the code to answer and records what it says about the peer, so it changes
// state and should see each real call failure of an application.
int32_t AtspiBus::failureCode(const std::string& bus, const CallFailure& failure) {
  switch (failure.kind) {
    case CallFailure::Kind::timedOut: {
      bool probe = false;
      {
        MutexLock lock(directoryMutex_);
        auto [it, inserted] = frozen_.try_emplace(bus, false);
        // Only the first time-out of a peer starts a probe; later ones find the mark set, so one
        // chain of pings runs per peer.
        if (!it->second) {
          it->second = true;
          probe = true;
        }
      }
      // The probe's reply handler takes directoryMutex_, so the probe is started after that lock
      // is released.
      if (probe) startProbe(bus);
      return platform::kAXErrorCannotComplete;
    }
    case CallFailure::Kind::peerGone: {
      MutexLock lock(directoryMutex_);
      // Only unique names such as ":1.42" are marked: the bus does not reuse them, whereas a
      // well-known name can find a new owner.
      if (!bus.empty() && bus[0] == ':') apps_[bus].gone = true;
      return platform::kAXErrorInvalidUIElement;
    }
    case CallFailure::Kind::noSuchObject: return platform::kAXErrorInvalidUIElement;
    case CallFailure::Kind::unsupported: return platform::kAXErrorAttributeUnsupported;
    case CallFailure::Kind::disconnected: return platform::kAXErrorCannotComplete;
    case CallFailure::Kind::other: return platform::kAXErrorFailure;
  }
  return platform::kAXErrorFailure;
}

// Gone is tested before frozen, as it is final while a frozen peer may recover. Being in frozen_
// is enough, since entries are erased on recovery.
int32_t AtspiBus::peerState(const std::string& bus) {
  MutexLock lock(directoryMutex_);
  if (auto it = apps_.find(bus); it != apps_.end() && it->second.gone) return platform::kAXErrorInvalidUIElement;
  if (auto it = frozen_.find(bus); it != frozen_.end()) return platform::kAXErrorCannotComplete;
  return platform::kAXErrorSuccess;
}

void AtspiBus::startProbe(const std::string& bus) {
  // A frozen peer is pinged until it answers (then it is served again) or leaves the bus.
  std::shared_ptr<DBusConnection> connection;
  {
    MutexLock lock(busMutex_);
    connection = bus_;
  }
  if (!connection) return;
  MethodCall call;
  call.destination = bus;
  call.path = "/";
  call.interface = "org.freedesktop.DBus.Peer";
  call.member = "Ping";
  call.timeout = callTimeout_;
  call.onReply = [this, bus](sd_bus_message* reply, const CallFailure* failure) {
    if (failure && failure->kind == CallFailure::Kind::timedOut) {
      // Each ping waits out its own time-out before the next is sent, which paces the loop without
      // a timer.
      startProbe(bus);
      return;
    }
    MutexLock lock(directoryMutex_);
    // Any outcome but a time-out ends the freeze: even an error reply shows that the peer is
    // handling messages.
    frozen_.erase(bus);
    if (failure && failure->kind == CallFailure::Kind::peerGone && !bus.empty() && bus[0] == ':') apps_[bus].gone = true;
  };
  connection->call(std::move(call));
}

void AtspiBus::nameLeft(const std::string& name) {
  MutexLock lock(directoryMutex_);
  AppInfo& info = apps_[name];
  // The entry is kept and marked, not erased, so that elements still held of this application are
  // answered as invalid without a call.
  info.gone = true;
  frozen_.erase(name);
  if (info.pid != 0) {
    auto it = busByPid_.find(info.pid);
    // The pid may already belong to a newer name: if pid 900 moved from :1.5 to :1.9, the late
    // departure of :1.5 must not remove :1.9.
    if (it != busByPid_.end() && it->second == name) busByPid_.erase(it);
  }
}

// Answers from the directory, including entries marked gone, which callers must check for.
// Otherwise it asks the bus and waits, so it must not run on the connection's thread.
std::optional<AppInfo> AtspiBus::appInfo(const std::string& bus) {
  {
    MutexLock lock(directoryMutex_);
    if (auto it = apps_.find(bus); it != apps_.end()) return it->second;
  }
  // Not met yet: its pid and its toolkit, in one round.
  Batch batch(*this);
  ObjectRef daemon{kBusDaemon, "/org/freedesktop/DBus"};
  const std::string name = bus;
  auto pid = batch.add<uint32_t>(daemon, kBusDaemon, "GetConnectionUnixProcessID",
                                 [name](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); },
                                 parseUint);
  ObjectRef root{bus, kRootPath};
  auto toolkit = batch.add<std::string>(root, kProperties, "Get", propertyArgs("org.a11y.atspi.Application", "ToolkitName"),
                                        parseVariantString);
  auto version = batch.add<std::string>(root, kProperties, "Get", propertyArgs("org.a11y.atspi.Application", "Version"),
                                        parseVariantString);
  batch.wait();
  Out<uint32_t> pidOut = batch.get(pid);
  Out<std::string> toolkitOut = batch.get(toolkit);
  Out<std::string> versionOut = batch.get(version);
  // Only the pid is indispensable. Nothing is stored without it, so the next call asks again.
  if (pidOut.error != platform::kAXErrorSuccess) return std::nullopt;
  AppInfo info;
  info.pid = static_cast<int32_t>(pidOut.value);
  std::string lower = toolkitOut.value;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // GTK 3 ("gtk") and GTK 4 ("GTK") answer GetAll; Qt 5 crashes on it, so only known toolkits get it.
  info.getAllSafe = lower == "gtk" || lower == "gail";
  // Without a rule from the caller, "GTK" with version "4.12.1" counts as window-relative and
  // "gtk" with "3.24.0" does not.
  info.windowRelative = windowRelative_ ? windowRelative_(info.pid, toolkitOut.value, versionOut.value)
                                        : lower == "gtk" && versionOut.value.rfind("4.", 0) == 0;
  info.placesHiddenElements = lower != "gtk" && lower != "gail";
  info.utf16Offsets = lower == "qt";
  info.focusesInBackground = lower == "qt";
  MutexLock lock(directoryMutex_);
  auto [it, inserted] = apps_.try_emplace(bus, info);
  // The lock was free during the calls, so another thread may have stored the entry or marked it
  // gone; a gone mark is not overwritten.
  if (!inserted && !it->second.gone) it->second = info;
  if (info.pid != 0 && !it->second.gone) {
    // A process that left the bus and came back has a new bus name.
    auto [known, fresh] = busByPid_.try_emplace(info.pid, bus);
    if (!fresh && known->second != bus) {
      auto old = apps_.find(known->second);
      // While the name known for this pid is live it stays, so a process with several bus names
      // keeps resolving to the same one.
      if (old == apps_.end() || old->second.gone) known->second = bus;
    }
  }
  return it->second;
}

// Makes no call and never waits, unlike pidOfBus(); 0 when the application has not been met.
int32_t AtspiBus::knownPid(const std::string& bus) {
  MutexLock lock(directoryMutex_);
  auto it = apps_.find(bus);
  return it != apps_.end() ? it->second.pid : 0;
}

// Only adds applications; they are marked gone elsewhere. The unknown names are gathered first
// because appInfo() takes the same lock and waits for replies.
void AtspiBus::refreshDirectory() {
  Out<std::vector<ObjectRef>> apps =
      callOne<std::vector<ObjectRef>>(ObjectRef{kRegistry, kRootPath}, kAccessible, "GetChildren", noArgs(), parseRefs);
  if (apps.error != platform::kAXErrorSuccess) return;
  std::vector<std::string> unknown;
  {
    MutexLock lock(directoryMutex_);
    for (const ObjectRef& app : apps.value) {
      if (!isNullRef(app) && !apps_.count(app.bus)) unknown.push_back(app.bus);
    }
  }
  for (const std::string& bus : unknown) appInfo(bus);
}

std::optional<std::string> AtspiBus::busOfPid(int32_t pid) {
  // Takes directoryMutex_ itself, so it must be called without it.
  auto lookup = [&]() -> std::optional<std::string> {
    MutexLock lock(directoryMutex_);
    auto it = busByPid_.find(pid);
    if (it == busByPid_.end()) return std::nullopt;
    if (auto app = apps_.find(it->second); app != apps_.end() && app->second.gone) return std::nullopt;
    return it->second;
  };
  if (auto bus = lookup()) return bus;
  {
    MutexLock lock(directoryMutex_);
    auto it = missingPidAt_.find(pid);
    // After a miss at 0 ms, a question at 150 ms gets nullopt straight away and one at 250 ms
    // refreshes the directory.
    if (it != missingPidAt_.end() && Clock::now() - it->second < kMissingPidFor) return std::nullopt;
  }
  refreshDirectory();
  auto bus = lookup();
  MutexLock lock(directoryMutex_);
  if (bus) {
    missingPidAt_.erase(pid);
  } else {
    // Keeps the map bounded; forgetting misses costs no more than some extra refreshes.
    if (missingPidAt_.size() > 4096) missingPidAt_.clear();
    missingPidAt_[pid] = Clock::now();
  }
  return bus;
}

// True only when the pid has known names and all of them are gone; a pid never met gives false. It
// scans apps_ because nameLeft() removes the pid from busByPid_.
bool AtspiBus::leftTheBus(int32_t pid) {
  MutexLock lock(directoryMutex_);
  bool left = false;
  for (const auto& [bus, info] : apps_) {
    if (info.pid != pid) continue;
    if (!info.gone) return false;
    left = true;
  }
  return left;
}

std::vector<int32_t> AtspiBus::applicationPids() {
  std::vector<int32_t> pids;
  if (!connection()) return pids;
  // The registry is asked at most every kDirectoryFreshFor: the workspace asks on every look-up.
  bool refresh = false;
  {
    MutexLock lock(directoryMutex_);
    const Clock::time_point now = Clock::now();
    if (now - directoryAt_ >= kDirectoryFreshFor) {
      // Stamped before the refresh, so callers arriving during it do not ask as well; they get the
      // directory as it stands.
      directoryAt_ = now;
      refresh = true;
    }
  }
  if (refresh) refreshDirectory();
  MutexLock lock(directoryMutex_);
  for (const auto& [bus, info] : apps_) {
    // A process with several bus names is listed once.
    if (!info.gone && info.pid != 0 && std::find(pids.begin(), pids.end(), info.pid) == pids.end()) {
      pids.push_back(info.pid);
    }
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Asks the registry every time, without the freshness limit of applicationPids(), and may return
// several names of one process.
std::vector<std::string> AtspiBus::liveApplications() {
  refreshDirectory();
  std::vector<std::string> buses;
  MutexLock lock(directoryMutex_);
  for (const auto& [bus, info] : apps_) {
    if (!info.gone && info.pid != 0) buses.push_back(bus);
  }
  return buses;
}

// May wait for the bus when the application is not known yet; 0 when its pid cannot be read.
int32_t AtspiBus::pidOfBus(const std::string& bus) {
  std::optional<AppInfo> info = appInfo(bus);
  return info ? info->pid : 0;
}

}  // namespace deskhand::atspi
