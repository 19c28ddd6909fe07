/*
 * Runs D-Bus calls in two ways on top of sd-bus. DBusConnection gives one bus to a thread of its
 * own: callers on other threads put calls, tasks and match rules into queues and wake that thread,
 * which sends them, processes replies and signals, and runs the handlers. PeerConnection has no
 * thread and blocks its caller for one call at a time on a direct connection. Both turn errors
 * into a CallFailure through classify(), and the read functions at the end copy values out of a
 * reply while its message is still alive.
 */
#include "deskhand/platform/atspi/dbus_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <future>

#include <systemd/sd-bus.h>

namespace deskhand::atspi {

namespace {

using Clock = std::chrono::steady_clock;

// One call in flight: owned by its sd-bus slot, freed when the slot goes.
struct Pending {
  ReplyHandler handler;
  Clock::time_point sent;
  std::chrono::microseconds timeout;
  // Set once the handler has had its turn, so that the slot's destroy callback knows whether a
  // failure is still owed.
  bool answered = false;
};

// Exactly one of reply and failure is non-null here. The call is marked answered before the
// handler runs, so a handler that throws is not called a second time from onSlotGone.
void deliver(Pending& pending, sd_bus_message* reply, const CallFailure* failure) {
  pending.answered = true;
  if (!pending.handler) return;
  try {
    pending.handler(reply, failure);
  } catch (...) {
    // A handler that throws loses its own answer, nothing else.
  }
}

// The name alone decides except for NoReply, which needs the send time and time-out in pending.
// With a time-out of 1 s the limit is 900 ms: NoReply after 950 ms is timedOut, after 50 ms
// peerGone. A null or unlisted name gives other.
CallFailure::Kind classify(const char* name, const Pending& pending) {
  const std::string_view n = name ? name : "";
  if (n == "org.freedesktop.DBus.Error.NoReply") {
    // sd-bus reports its own time-out with this name too; the bus daemon uses it when the peer
    // left without answering. Tell them apart by the time spent.
    return Clock::now() - pending.sent >= pending.timeout * 9 / 10 ? CallFailure::Kind::timedOut
                                                                    : CallFailure::Kind::peerGone;
  }
  if (n == "org.freedesktop.DBus.Error.Timeout" || n == "org.freedesktop.DBus.Error.TimedOut") {
    return CallFailure::Kind::timedOut;
  }
  if (n == "org.freedesktop.DBus.Error.ServiceUnknown" || n == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return CallFailure::Kind::peerGone;
  }
  if (n == "org.freedesktop.DBus.Error.UnknownObject") return CallFailure::Kind::noSuchObject;
  if (n == "org.freedesktop.DBus.Error.UnknownMethod" || n == "org.freedesktop.DBus.Error.UnknownInterface" ||
      n == "org.freedesktop.DBus.Error.UnknownProperty" || n == "org.freedesktop.DBus.Error.InvalidArgs" ||
      n == "org.freedesktop.DBus.Error.NotSupported" || n == "org.freedesktop.DBus.Error.PropertyReadOnly") {
    return CallFailure::Kind::unsupported;
  }
  if (n == "org.freedesktop.DBus.Error.Disconnected") return CallFailure::Kind::disconnected;
  return CallFailure::Kind::other;
}

// The message belongs to sd-bus and is borrowed for the length of the handler; a handler that
// needs its contents later must copy them. Pending is not freed here but in onSlotGone, when
// sd-bus drops the slot.
int onReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<Pending*>(userdata);
  if (sd_bus_message_is_method_error(message, nullptr)) {
    const sd_bus_error* error = sd_bus_message_get_error(message);
    CallFailure failure{classify(error ? error->name : nullptr, *pending), error && error->name ? error->name : ""};
    deliver(*pending, nullptr, &failure);
  } else {
    deliver(*pending, message, nullptr);
  }
  return 0;
}

// Runs after an answered call as well as for one still waiting when the bus is torn down. Only the
// latter gets a disconnected failure, so a handler hears of its call once either way.
void onSlotGone(void* userdata) {
  auto* pending = static_cast<Pending*>(userdata);
  if (!pending->answered) {
    CallFailure failure{CallFailure::Kind::disconnected, {}};
    deliver(*pending, nullptr, &failure);
  }
  delete pending;
}

}  // namespace

// One signal subscription. Its address is the userdata of both sd-bus callbacks, so it stays on
// the heap and must outlive its slot.
struct DBusConnection::Match {
  std::function<void(sd_bus_message*)> handler;
  sd_bus_slot* slot = nullptr;
  std::promise<bool> installed;
  // Guards installed: setting a promise twice throws, and that must not happen inside an sd-bus
  // callback.
  bool confirmed = false;
};

// Each step runs only if the ones before it succeeded, so r keeps the first error. Asking for the
// unique name waits for the bus to answer the greeting, so a connection that is returned has been
// accepted by the bus.
std::unique_ptr<DBusConnection> DBusConnection::connect(const std::string& address, std::string& error) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  const char* unique = nullptr;
  if (r >= 0) r = sd_bus_get_unique_name(bus, &unique);
  if (r < 0) {
    error = std::string("cannot connect to the bus: ") + std::strerror(-r);
    if (bus) sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  std::unique_ptr<DBusConnection> connection(new DBusConnection(bus));
  connection->uniqueName_ = unique ? unique : "";
  if (connection->wakeFd_ < 0) {
    error = "cannot create an eventfd";
    return nullptr;
  }
  // Started last: from here on the bus belongs to the new thread, and uniqueName_ is already set.
  connection->thread_ = std::thread([c = connection.get()] { c->run(); });
  return connection;
}

DBusConnection::DBusConnection(sd_bus* bus) : bus_(bus), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The thread is joined first, because from then on nothing else uses the bus. Match slots go
// before the bus they belong to, and the queue is emptied last.
DBusConnection::~DBusConnection() {
  stopping_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  for (auto& match : matches_) {
    if (match->slot) sd_bus_slot_unref(match->slot);
  }
  // Calls still in flight get their failure from their slots' destroy callbacks. No flush: a
  // bus that stopped reading must not hold up the end.
  sd_bus_close(bus_);
  sd_bus_unref(bus_);
  open_ = false;
  // Handlers run by failAll may queue further calls, so this repeats until a pass finds the queue
  // empty. They run without the lock, which call() would otherwise try to take again. Posted tasks
  // left in the queue run here too, since they ignore the failure.
  for (;;) {
    std::vector<MethodCall> calls;
    {
      MutexLock lock(queueMutex_);
      calls.swap(queue_);
      tasks_.clear();
    }
    if (calls.empty()) break;
    failAll(calls, CallFailure::Kind::disconnected);
  }
  if (wakeFd_ >= 0) close(wakeFd_);
}

// The eventfd adds up what is written, so three wakes before the thread looks leave a 3 that one
// read clears. A failed write on a full counter loses nothing: the descriptor is readable already.
void DBusConnection::wake() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) {
    ssize_t written = write(wakeFd_, &one, sizeof one);
    (void)written;
  }
}

void DBusConnection::call(MethodCall call) {
  std::vector<MethodCall> calls;
  calls.push_back(std::move(call));
  this->call(std::move(calls));
}

void DBusConnection::call(std::vector<MethodCall> calls) {
  if (calls.empty()) return;
  // A handler that makes a follow-up call is on this thread already, so the call goes out at once,
  // ahead of whatever still waits in the queue.
  if (onConnectionThread()) {
    for (MethodCall& c : calls) issue(c);
    return;
  }
  {
    MutexLock lock(queueMutex_);
    if (queue_.empty()) {
      queue_ = std::move(calls);
    } else {
      for (MethodCall& c : calls) queue_.push_back(std::move(c));
    }
  }
  wake();
}

// A task is a call without a member, which issue() recognises. Sharing the queue keeps it in order
// with calls from other threads. It is queued even from the connection thread, so it runs in a
// later pass and not inside post().
void DBusConnection::post(std::function<void()> task) {
  {
    MutexLock lock(queueMutex_);
    queue_.push_back(MethodCall{});
    queue_.back().onReply = [task = std::move(task)](sd_bus_message*, const CallFailure*) { task(); };
  }
  wake();
}

// For calls that never reached sd-bus and so have no Pending. An exception from one handler does
// not keep the others from their answer.
void DBusConnection::failAll(std::vector<MethodCall>& calls, CallFailure::Kind kind) {
  for (MethodCall& c : calls) {
    if (!c.onReply) continue;
    CallFailure failure{kind, {}};
    try {
      c.onReply(nullptr, &failure);
    } catch (...) {
    }
  }
}

void DBusConnection::issue(MethodCall& call) {
  auto fail = [&](CallFailure::Kind kind) {
    std::vector<MethodCall> one;
    one.push_back(std::move(call));
    failAll(one, kind);
  };
  if (!call.member) {
    // A posted task, run in queue order.
    if (call.onReply) call.onReply(nullptr, nullptr);
    return;
  }
  if (!open_) return fail(CallFailure::Kind::disconnected);
  sd_bus_message* message = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &message, call.destination.c_str(), call.path.c_str(), call.interface,
                                         call.member);
  // The writer appends the arguments; a negative result from it means the call cannot be built and
  // is reported as unsupported unless the connection is gone.
  if (r >= 0 && call.args) r = call.args(message);
  if (r < 0) {
    sd_bus_message_unref(message);
    return fail(r == -ENOTCONN || r == -ECONNRESET ? CallFailure::Kind::disconnected : CallFailure::Kind::unsupported);
  }
  auto* pending = new Pending{std::move(call.onReply), Clock::now(), call.timeout};
  sd_bus_slot* slot = nullptr;
  // sd-bus takes 0 as its own default time-out, so zero and negative values become 1 microsecond.
  const uint64_t usec = call.timeout.count() > 0 ? static_cast<uint64_t>(call.timeout.count()) : 1;
  r = sd_bus_call_async(bus_, &slot, message, onReply, pending, usec);
  sd_bus_message_unref(message);
  if (r < 0) {
    CallFailure failure{r == -ENOTCONN || r == -ECONNRESET ? CallFailure::Kind::disconnected : CallFailure::Kind::other,
                        {}};
    deliver(*pending, nullptr, &failure);
    // The destroy callback is not installed yet, so nothing else would free pending on this path.
    delete pending;
    return;
  }
  // From here the slot owns pending. Floating hands the slot to the bus, which keeps it until the
  // reply or its own end; without that, the unref below would cancel the call.
  sd_bus_slot_set_destroy_callback(slot, onSlotGone);
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
}

// Blocks until the bus confirms the rule, which is why the connection thread is refused: it would
// wait for work only it can do. The handler runs on the connection thread. A false after the
// time-out does not withdraw the rule, so the handler may still be called later.
bool DBusConnection::addMatch(const std::string& rule, std::function<void(sd_bus_message*)> handler,
                              std::chrono::milliseconds timeout) {
  if (onConnectionThread() || !open_) return false;
  auto match = std::make_unique<Match>();
  match->handler = std::move(handler);
  std::future<bool> installed = match->installed.get_future();
  // std::function needs a copyable callable, which a captured unique_ptr would prevent; the task
  // takes ownership back as its first step.
  Match* raw = match.release();
  {
    MutexLock lock(queueMutex_);
    tasks_.push_back([this, raw, rule](sd_bus* bus) {
      std::unique_ptr<Match> owned(raw);
      auto onSignal = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
        auto* match = static_cast<Match*>(userdata);
        try {
          match->handler(m);
        } catch (...) {
        }
        // Zero lets other matches see the same signal; a positive value would end its processing
        // here.
        return 0;
      };
      auto onInstalled = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
        auto* match = static_cast<Match*>(userdata);
        if (!match->confirmed) {
          match->confirmed = true;
          match->installed.set_value(!sd_bus_message_is_method_error(m, nullptr));
        }
        return 0;
      };
      int r = sd_bus_add_match_async(bus, &owned->slot, rule.c_str(), onSignal, onInstalled, owned.get());
      if (r < 0) {
        owned->confirmed = true;
        owned->installed.set_value(false);
        return;
      }
      matches_.push_back(std::move(owned));
    });
  }
  wake();
  if (installed.wait_for(timeout) != std::future_status::ready) return false;
  return installed.get();
}

void DBusConnection::run() {
  uint64_t drained = 0;
  while (!stopping_) {
    std::vector<MethodCall> calls;
    std::vector<std::function<void(sd_bus*)>> tasks;
    {
      MutexLock lock(queueMutex_);
      calls.swap(queue_);
      tasks.swap(tasks_);
    }
    // Both queues were swapped out under the lock and run without it, so handlers may queue more.
    // Tasks come first: a match rule is sent before the calls taken in the same pass.
    for (auto& task : tasks) task(bus_);
    for (MethodCall& c : calls) issue(c);

    if (open_) {
      for (;;) {
        // Handles one piece of work per call, so it repeats until 0 says nothing is left. After an
        // error the loop lives on with open_ false, and issue() answers later calls with
        // disconnected.
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
          open_ = false;
          break;
        }
        if (r == 0) break;
      }
    }

    pollfd fds[2];
    int count = 0;
    fds[count++] = pollfd{wakeFd_, POLLIN, 0};
    int timeoutMs = -1;
    if (open_) {
      const int fd = sd_bus_get_fd(bus_);
      const int events = sd_bus_get_events(bus_);
      if (fd >= 0 && events >= 0) fds[count++] = pollfd{fd, static_cast<short>(events), 0};
      uint64_t until = 0;
      // The time is an absolute one on the monotonic clock, in microseconds. Rounding up avoids
      // waking just short of it and spinning: 1500 left gives 2 ms. The 60 s cap keeps the value
      // within an int; waking early only computes it again.
      if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
        timeoutMs = until <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, 60000));
      }
    }
    int r = poll(fds, static_cast<nfds_t>(count), timeoutMs);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      ssize_t got = read(wakeFd_, &drained, sizeof drained);
      (void)got;
    }
  }
}

// Unlike the bus connection there is no bus client set-up, so no greeting and no unique name.
// timedOut tells a slow peer from one that failed otherwise.
std::unique_ptr<PeerConnection> PeerConnection::connect(const std::string& address, std::chrono::microseconds timeout,
                                                       bool& timedOut) {
  timedOut = false;
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_start(bus);
  // The handshake, within the time-out (sd-bus itself would wait for it much longer).
  const Clock::time_point deadline = Clock::now() + timeout;
  while (r >= 0 && sd_bus_is_ready(bus) <= 0) {
    r = sd_bus_process(bus, nullptr);
    // Progress means trying again at once, and an error ends the loop through its condition. Only
    // with nothing to do is the time left checked and waited for.
    if (r < 0 || r > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      r = -ETIMEDOUT;
      break;
    }
    r = sd_bus_wait(bus, static_cast<uint64_t>(left.count()));
  }
  if (r < 0) {
    timedOut = r == -ETIMEDOUT;
    if (bus) {
      sd_bus_close(bus);
      sd_bus_unref(bus);
    }
    return nullptr;
  }
  return std::unique_ptr<PeerConnection>(new PeerConnection(bus));
}

PeerConnection::~PeerConnection() {
  // No flush: nothing is left to send, and a peer that stopped reading must not hold this up.
  sd_bus_close(bus_);
  sd_bus_unref(bus_);
}

// The reply function runs before the answer is released, so it must copy what it keeps; if it
// returns false, the call fails as other. The message has no destination, since only one peer is
// at the other end.
bool PeerConnection::call(const std::string& path, const char* interface, const char* member, const ArgWriter& args,
                          std::chrono::microseconds timeout, const std::function<bool(sd_bus_message*)>& reply,
                          CallFailure& failure) {
  sd_bus_message* message = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &message, nullptr, path.c_str(), interface, member);
  if (r >= 0 && args) r = args(message);
  if (r < 0) {
    sd_bus_message_unref(message);
    failure = CallFailure{CallFailure::Kind::unsupported, {}};
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* answer = nullptr;
  // Never sent anywhere: it only carries the start time and time-out that classify() needs.
  const Pending pending{{}, Clock::now(), timeout};
  r = sd_bus_call(bus_, message, static_cast<uint64_t>(std::max<int64_t>(timeout.count(), 1)), &error, &answer);
  sd_bus_message_unref(message);
  bool ok = r >= 0;
  if (!ok) {
    CallFailure::Kind kind = CallFailure::Kind::disconnected;  // the connection broke
    if (r == -ETIMEDOUT) {
      kind = CallFailure::Kind::timedOut;
    } else if (sd_bus_error_has_name(&error, SD_BUS_ERROR_NO_REPLY) || r == -ECONNRESET || r == -ENOTCONN ||
               r == -EPIPE) {
      // Silence for less than nine tenths of the time-out means the peer left, and here the peer
      // is the connection, so peerGone becomes disconnected.
      kind = classify(SD_BUS_ERROR_NO_REPLY, pending) == CallFailure::Kind::timedOut ? CallFailure::Kind::timedOut
                                                                                      : CallFailure::Kind::disconnected;
    } else if (error.name && std::string_view(error.name).rfind("System.Error.", 0) != 0) {
      kind = classify(error.name, pending);  // an error reply of the peer
    }
    failure = CallFailure{kind, error.name ? error.name : ""};
  } else if (reply && !reply(answer)) {
    failure = CallFailure{CallFailure::Kind::other, {}};
    ok = false;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(answer);
  return ok;
}

// The read gives 0 at the end of the contents and a negative value on a wrong type; both count as
// failure. The pointer leads into the message, hence the copy.
bool readString(sd_bus_message* m, std::string& out) {
  const char* s = nullptr;
  if (sd_bus_message_read_basic(m, 's', &s) <= 0) return false;
  out = s ? s : "";
  return true;
}

bool readObjectRef(sd_bus_message* m, std::string& bus, std::string& path) {
  const char* b = nullptr;
  const char* p = nullptr;
  if (sd_bus_message_read(m, "(so)", &b, &p) <= 0) return false;
  bus = b ? b : "";
  path = p ? p : "";
  return true;
}

// Appends to out without clearing it. An empty array succeeds and adds nothing; a failure midway
// leaves the entries read so far.
bool readObjectRefs(sd_bus_message* m, std::vector<std::pair<std::string, std::string>>& out) {
  if (sd_bus_message_enter_container(m, 'a', "(so)") <= 0) return false;
  for (;;) {
    const char* b = nullptr;
    const char* p = nullptr;
    int r = sd_bus_message_read(m, "(so)", &b, &p);
    if (r < 0) return false;
    if (r == 0) break;
    out.emplace_back(b ? b : "", p ? p : "");
  }
  return sd_bus_message_exit_container(m) >= 0;
}

bool readStrings(sd_bus_message* m, std::vector<std::string>& out) {
  if (sd_bus_message_enter_container(m, 'a', "s") <= 0) return false;
  for (;;) {
    const char* s = nullptr;
    int r = sd_bus_message_read_basic(m, 's', &s);
    if (r < 0) return false;
    if (r == 0) break;
    out.emplace_back(s ? s : "");
  }
  return sd_bus_message_exit_container(m) >= 0;
}

// The type is peeked at first, so a variant holding something else is refused without being
// entered.
bool readVariantString(sd_bus_message* m, std::string& out) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents) return false;
  if (std::strcmp(contents, "s") != 0) return false;
  if (sd_bus_message_enter_container(m, 'v', contents) <= 0) return false;
  bool ok = readString(m, out);
  return sd_bus_message_exit_container(m) >= 0 && ok;
}

// Takes any single basic numeric type or a boolean. 64-bit integers beyond 2^53 are rounded:
// 9007199254740993 becomes 9007199254740992. Use out only after true, as a failed read may have
// set it to 0.
bool readVariantNumber(sd_bus_message* m, double& out) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents || std::strlen(contents) != 1) {
    return false;
  }
  if (sd_bus_message_enter_container(m, 'v', contents) <= 0) return false;
  bool ok = true;
  switch (contents[0]) {
    case 'd': { double v = 0; ok = sd_bus_message_read_basic(m, 'd', &v) > 0; out = v; break; }
    case 'i': { int32_t v = 0; ok = sd_bus_message_read_basic(m, 'i', &v) > 0; out = v; break; }
    case 'u': { uint32_t v = 0; ok = sd_bus_message_read_basic(m, 'u', &v) > 0; out = v; break; }
    case 'x': { int64_t v = 0; ok = sd_bus_message_read_basic(m, 'x', &v) > 0; out = static_cast<double>(v); break; }
    case 't': { uint64_t v = 0; ok = sd_bus_message_read_basic(m, 't', &v) > 0; out = static_cast<double>(v); break; }
    case 'n': { int16_t v = 0; ok = sd_bus_message_read_basic(m, 'n', &v) > 0; out = v; break; }
    case 'q': { uint16_t v = 0; ok = sd_bus_message_read_basic(m, 'q', &v) > 0; out = v; break; }
    case 'y': { uint8_t v = 0; ok = sd_bus_message_read_basic(m, 'y', &v) > 0; out = v; break; }
    // sd-bus stores a boolean as an int; a C++ bool would be too small for what it writes.
    case 'b': { int v = 0; ok = sd_bus_message_read_basic(m, 'b', &v) > 0; out = v ? 1 : 0; break; }
    default: ok = false;
  }
  return sd_bus_message_exit_container(m) >= 0 && ok;
}

}  // namespace deskhand::atspi
