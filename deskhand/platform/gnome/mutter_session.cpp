/*
 * Builds and runs one remote-desktop session with the GNOME compositor over D-Bus, plus a screen
 * cast linked to it. Setup connects, subscribes to signals, creates both sessions, starts them,
 * then waits until a monitor stream and a working keyboard prove that input arrives. Answers and
 * signals arrive as callbacks, which hand results to waiting callers through mutex-guarded shared
 * records and condition variables. Input goes out either as a batch that is waited for or without
 * waiting, with a running count of unanswered calls to drain later. Waits have deadlines, so a
 * silent compositor gives a failure and not a hang.
 */
#include "deskhand/platform/gnome/mutter_session.h"

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <thread>

#include "deskhand/base/mutex.h"

namespace deskhand::gnome {

namespace {

using Clock = std::chrono::steady_clock;

// The longest wait for the session's devices after its start.
constexpr std::chrono::milliseconds kDeviceTimeout{10000};

std::string failureText(const atspi::CallFailure& failure) {
  using Kind = atspi::CallFailure::Kind;
  switch (failure.kind) {
    case Kind::timedOut:
      return "no answer in time";
    case Kind::peerGone:
      return "the compositor is not on the session bus";
    case Kind::disconnected:
      return "the session bus connection is closed";
    // Other kinds carry the D-Bus error name, which becomes the text; "refused" stands in when the
    // name is empty.
    default:
      return failure.name.empty() ? "refused" : failure.name;
  }
}

// "a{sv}" with string values (an empty dictionary when there are none).
int writeOptions(sd_bus_message* m, const std::vector<std::pair<const char*, std::string>>& options) {
  // r carries the first negative sd-bus result: later steps are skipped once it is below zero, and
  // the caller receives that same code.
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [key, value] : options) {
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", key, "s", value.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

bool readPath(sd_bus_message* m, std::string& out) {
  const char* p = nullptr;
  // sd_bus_message_read_basic returns a positive number for a value, 0 at the end of the message
  // and a negative errno on failure, so only a positive result counts. On failure out keeps its
  // old content.
  if (sd_bus_message_read_basic(m, 'o', &p) <= 0 || !p) return false;
  // p points into the message, so the text has to be copied before the message goes away.
  out = p;
  return true;
}

}  // namespace

// What the bus callbacks share with the session. Signal handlers and the replies of send() hold it
// by weak_ptr, so one that runs after the session is gone finds nothing and returns. One condition
// variable serves the nodes, the closing and the unanswered calls, so each waiter has to test its
// own condition again after waking.
struct MutterSession::State {
  Mutex mutex;
  std::condition_variable changed;
  std::map<std::string, uint32_t> nodes GUARDED_BY(mutex);  // stream path -> PipeWire node
  // Goes from false to true once and is not reset: a closed session stays closed.
  bool closed GUARDED_BY(mutex) = false;
  // This connection's remote-desktop session: the compositor's Closed signals of every other
  // session (another client's, or another of this process) reach the same rule.
  std::string sessionPath GUARDED_BY(mutex);
  size_t inFlight GUARDED_BY(mutex) = 0;  // calls sent by send() and not answered yet
  // A running total for calls made by send(). It is never reset, and notify() keeps its own count.
  uint64_t failed GUARDED_BY(mutex) = 0;
};

MutterSession::MutterSession() : state_(std::make_shared<State>()) {}

std::unique_ptr<MutterSession> MutterSession::start(const std::string& address) {
  // The constructor is private, hence new and not make_unique. If create() throws, this pointer
  // destroys the half-built session, and the destructor then cleans up whatever was reached.
  std::unique_ptr<MutterSession> session(new MutterSession());
  session->create(address);
  return session;
}

void MutterSession::create(const std::string& address) {
  std::string busAddress = address;
  if (busAddress.empty()) {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // getenv returns null for an unset variable, which must not reach std::string. Unset and empty
    // both end in the error below.
    busAddress = env ? env : "";
  }
  if (busAddress.empty()) throw MutterError("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  std::string error;
  bus_ = atspi::DBusConnection::connect(busAddress, error);
  if (!bus_) throw MutterError(error);

  // Stream nodes and the end of the session, from the compositor's signals.
  std::weak_ptr<State> weak = state_;
  auto onNode = [weak](sd_bus_message* m) {
    std::shared_ptr<State> state = weak.lock();
    uint32_t node = 0;
    const char* path = sd_bus_message_get_path(m);
    // The signal's object path names the stream and its first argument is the node number; without
    // both there is nothing to record.
    if (!state || !path || sd_bus_message_read_basic(m, 'u', &node) <= 0) return;
    MutexLock lock(state->mutex);
    state->nodes[path] = node;
    state->changed.notify_all();
  };
  auto onClosed = [weak](sd_bus_message* m) {
    std::shared_ptr<State> state = weak.lock();
    const char* path = sd_bus_message_get_path(m);
    if (!state || !path) return;
    MutexLock lock(state->mutex);
    if (state->sessionPath != path) return;
    state->closed = true;
    state->changed.notify_all();
  };
  const auto matchTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallTimeout);
  // The rules go in before any session exists, because D-Bus does not replay signals: a node
  // announced before the rule was in place would leave streamNode() waiting in vain.
  if (!bus_->addMatch("type='signal',interface='org.gnome.Mutter.ScreenCast.Stream',member='PipeWireStreamAdded'",
                      onNode, matchTimeout) ||
      !bus_->addMatch("type='signal',interface='org.gnome.Mutter.RemoteDesktop.Session',member='Closed'", onClosed,
                      matchTimeout)) {
    throw MutterError("the session bus did not take the signal rules");
  }

  // Always throws, joining the step with the text that error holds at that moment, for example
  // "RemoteDesktop.Start: no answer in time".
  auto fail = [&](const char* step) { throw MutterError(std::string(step) + ": " + error); };
  if (!callAndWait(kRemoteDesktopService, "/org/gnome/Mutter/RemoteDesktop", kRemoteDesktopService, "CreateSession",
                   {}, [this](sd_bus_message* m) { return readPath(m, remoteDesktop_); }, error)) {
    fail("RemoteDesktop.CreateSession");
  }
  {
    MutexLock lock(state_->mutex);
    state_->sessionPath = remoteDesktop_;
  }
  // The session id is a property of the new object and differs from its path. The screen cast
  // below needs it to be tied to this session.
  if (!callAndWait(kRemoteDesktopService, remoteDesktop_, "org.freedesktop.DBus.Properties", "Get",
                   [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kRemoteDesktopSession, "SessionId"); },
                   [this](sd_bus_message* m) { return atspi::readVariantString(m, sessionId_); }, error)) {
    fail("RemoteDesktop session id");
  }
  if (!callAndWait(kScreenCastService, "/org/gnome/Mutter/ScreenCast", kScreenCastService, "CreateSession",
                   [this](sd_bus_message* m) { return writeOptions(m, {{"remote-desktop-session-id", sessionId_}}); },
                   [this](sd_bus_message* m) { return readPath(m, screenCast_); }, error)) {
    fail("ScreenCast.CreateSession");
  }
  if (!callAndWait(kScreenCastService, screenCast_, kScreenCastSession, "RecordMonitor",
                   [](sd_bus_message* m) {
                     int r = sd_bus_message_append(m, "s", "");
                     // A failed append is returned as it is, so the options are not written after
                     // a broken argument.
                     return r < 0 ? r : writeOptions(m, {});
                   },
                   [this](sd_bus_message* m) { return readPath(m, monitorStream_); }, error)) {
    fail("ScreenCast.RecordMonitor");
  }
  if (!callAndWait(kRemoteDesktopService, remoteDesktop_, kRemoteDesktopSession, "Start", {}, {}, error)) {
    fail("RemoteDesktop.Start");
  }
  // Set before the waits below, so that if one of them throws, the destructor still sends Stop for
  // a session that is already running.
  started_ = true;
  // The virtual devices and the monitor stream come up after the start; the stream's node is
  // the compositor's word that the session runs (input posted before then is lost).
  if (!streamNode(monitorStream_, std::chrono::milliseconds(5000))) {
    error = "no PipeWire stream of the monitor in time";
    fail("ScreenCast stream");
  }
  // Its virtual devices are added by the compositor's input thread some time after that, with
  // nothing on the bus to say so, and input posted before then is lost. The keyboard's lock
  // state is the word: caps lock pressed through the session shows in its CapsLockState once
  // the input thread has handled it; pressed again, it is back as it was.
  const bool initial = capsLock().value_or(false);
  for (bool wanted : {!initial, initial}) {
    std::vector<SessionCall> tap;
    for (int down : {1, 0}) {
      tap.push_back({"NotifyKeyboardKeysym", [down](sd_bus_message* m) {
                       return sd_bus_message_append(m, "ub", uint32_t{0xffe5}, down);  // Caps_Lock
                     }});
    }
    // Each of the two passes has its own 10 seconds. A round lasts up to 500 ms after its tap, so
    // a pass sends at most 20 taps.
    const auto deadline = Clock::now() + kDeviceTimeout;
    bool seen = false;
    while (!seen && Clock::now() < deadline) {
      // notify() takes the vector by value, so tap is copied and can be sent again. Its result is
      // ignored because an accepted call does not prove that the key was handled; the lock state
      // does.
      notify(tap);
      const auto retry = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
      while (!seen && Clock::now() < retry) {
        std::optional<bool> caps = capsLock();
        seen = caps && *caps == wanted;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!seen) {
      error = "the session's keyboard did not answer";
      fail("RemoteDesktop devices");
    }
  }
}

MutterSession::~MutterSession() {
  // Stop is sent only to a session that was started and is still open. Its outcome is ignored, as
  // the connection closes next anyway.
  if (bus_ && started_ && open()) {
    std::string error;
    callAndWait(kRemoteDesktopService, remoteDesktop_, kRemoteDesktopSession, "Stop", {}, {}, error,
                std::chrono::milliseconds(1000));
  }
  // bus_ is declared first and would be destroyed last; resetting it here ends the connection
  // while the other members still exist.
  bus_.reset();
}

std::optional<bool> MutterSession::capsLock() {
  // An int and not a bool, because sd-bus stores a D-Bus boolean into an int.
  int on = 0;
  std::string error;
  if (!callAndWait(kRemoteDesktopService, remoteDesktop_, "org.freedesktop.DBus.Properties", "Get",
                   [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kRemoteDesktopSession, "CapsLockState"); },
                   [&on](sd_bus_message* m) {
                     return sd_bus_message_enter_container(m, 'v', "b") > 0 && sd_bus_message_read_basic(m, 'b', &on) > 0;
                   },
                   error)) {
    return std::nullopt;
  }
  return on != 0;
}

bool MutterSession::open() const {
  if (!bus_ || !bus_->isOpen()) return false;
  MutexLock lock(state_->mutex);
  return !state_->closed;
}

bool MutterSession::callAndWait(const std::string& destination, const std::string& path, const char* interface,
                                const char* member, const atspi::ArgWriter& args,
                                const std::function<bool(sd_bus_message*)>& reply, std::string& error,
                                std::chrono::milliseconds timeout) {
  struct Answer {
    Mutex mutex;
    std::condition_variable done;
    bool answered GUARDED_BY(mutex) = false;
    bool ok GUARDED_BY(mutex) = false;
    std::string error GUARDED_BY(mutex);
  };
  // Shared by the waiter and the reply handler, so an answer that comes after the waiter has given
  // up still has a record to write to.
  auto answer = std::make_shared<Answer>();
  atspi::MethodCall call;
  call.destination = destination;
  call.path = path;
  call.interface = interface;
  call.member = member;
  call.args = args;
  call.timeout = timeout;
  call.onReply = [answer, reply](sd_bus_message* m, const atspi::CallFailure* failure) {
    bool ok = false;
    std::string why;
    if (failure) {
      why = failureText(*failure);
    } else if (!reply || reply(m)) {
      ok = true;
    } else {
      why = "an answer of an unexpected kind";
    }
    MutexLock lock(answer->mutex);
    answer->answered = true;
    answer->ok = ok;
    answer->error = why;
    answer->done.notify_all();
  };
  bus_->call(std::move(call));
  // The connection's own time-out answers the call; a little more covers its thread's delay.
  const auto deadline = Clock::now() + timeout + std::chrono::milliseconds(500);
  MutexLock lock(answer->mutex);
  while (!answer->answered) {
    // The flag is tested again after a time-out, so an answer that arrives at the last moment
    // still counts.
    if (!lock.waitUntil(answer->done, deadline) && !answer->answered) {
      error = "no answer in time";
      return false;
    }
  }
  if (!answer->ok) error = answer->error;
  return answer->ok;
}

size_t MutterSession::notify(std::vector<SessionCall> calls) {
  if (calls.empty()) return 0;
  struct Batch {
    Mutex mutex;
    std::condition_variable done;
    size_t pending GUARDED_BY(mutex) = 0;
    size_t failed GUARDED_BY(mutex) = 0;
  };
  auto batch = std::make_shared<Batch>();
  {
    MutexLock lock(batch->mutex);
    // Set before anything is sent, since replies may run on the other thread before bus_->call()
    // returns.
    batch->pending = calls.size();
  }
  std::vector<atspi::MethodCall> messages;
  messages.reserve(calls.size());
  for (SessionCall& c : calls) {
    atspi::MethodCall call;
    call.destination = kRemoteDesktopService;
    call.path = remoteDesktop_;
    call.interface = kRemoteDesktopSession;
    call.member = c.member;
    call.args = std::move(c.args);
    call.timeout = kCallTimeout;
    call.onReply = [batch](sd_bus_message*, const atspi::CallFailure* failure) {
      MutexLock lock(batch->mutex);
      if (failure) ++batch->failed;
      if (--batch->pending == 0) batch->done.notify_all();
    };
    messages.push_back(std::move(call));
  }
  // Taken before the move below empties messages.
  const size_t count = messages.size();
  bus_->call(std::move(messages));
  // Every call has its own time-out from when it leaves; a batch leaves at once.
  const auto deadline = Clock::now() + kCallTimeout + std::chrono::milliseconds(1000);
  MutexLock lock(batch->mutex);
  while (batch->pending > 0) {
    // At the deadline the whole batch is reported as failed: with 4 calls and 3 answers the result
    // is 4, not 1.
    if (!lock.waitUntil(batch->done, deadline) && batch->pending > 0) return count;
  }
  return batch->failed;
}

void MutterSession::send(std::vector<SessionCall> calls) {
  if (calls.empty()) return;
  std::vector<atspi::MethodCall> messages;
  messages.reserve(calls.size());
  std::weak_ptr<State> weak = state_;
  for (SessionCall& c : calls) {
    atspi::MethodCall call;
    call.destination = kRemoteDesktopService;
    call.path = remoteDesktop_;
    call.interface = kRemoteDesktopSession;
    call.member = c.member;
    call.args = std::move(c.args);
    call.timeout = kCallTimeout;
    call.onReply = [weak](sd_bus_message*, const atspi::CallFailure* failure) {
      std::shared_ptr<State> state = weak.lock();
      if (!state) return;
      MutexLock lock(state->mutex);
      if (failure) ++state->failed;
      --state->inFlight;
      state->changed.notify_all();
    };
    messages.push_back(std::move(call));
  }
  {
    MutexLock lock(state_->mutex);
    // Counted before sending: a reply that came first would take the unsigned counter below zero
    // and wrap it to a huge value.
    state_->inFlight += messages.size();
  }
  bus_->call(std::move(messages));
}

uint64_t MutterSession::settle(size_t left) {
  const auto deadline = Clock::now() + kCallTimeout + std::chrono::milliseconds(1000);
  MutexLock lock(state_->mutex);
  // With 5 calls unanswered and left at 2, this returns after 3 answers. The single deadline
  // covers the whole wait and does not restart with each answer.
  while (state_->inFlight > left) {
    // Every call is answered by its time-out at the latest; the deadline covers a stuck bus.
    if (!lock.waitUntil(state_->changed, deadline) && state_->inFlight > left) break;
  }
  return state_->failed;
}

std::optional<uint32_t> MutterSession::streamNode(const std::string& streamPath, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  MutexLock lock(state_->mutex);
  for (;;) {
    auto it = state_->nodes.find(streamPath);
    // The map is looked at before the closed flag, so a node that is already known is returned at
    // once, even after the session has closed.
    if (it != state_->nodes.end()) return it->second;
    if (state_->closed) return std::nullopt;
    if (!lock.waitUntil(state_->changed, deadline)) {
      // One last look, for a node recorded just as the time ran out.
      it = state_->nodes.find(streamPath);
      return it != state_->nodes.end() ? std::optional<uint32_t>(it->second) : std::nullopt;
    }
  }
}

}  // namespace deskhand::gnome
