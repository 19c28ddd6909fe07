/*
 * Talks to the GNOME Shell extension over two session-bus connections. Method calls share one of
 * them under callMutex_, block their caller and turn replies into windows, rectangles or an
 * Outcome. The other belongs to a reader thread, which decodes signals and hands them to the
 * listeners, so a slow call does not hold signals up. The destructor ends that thread through a
 * wake descriptor. A lost connection is not reopened: either side sets a flag that makes healthy()
 * false, and nothing here clears it.
 */
#include "deskhand/platform/gnome/gnome_shell.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <systemd/sd-bus.h>

namespace deskhand::gnome {

namespace {

constexpr const char* kName = "dev.deskhand.Shell";
constexpr const char* kPath = "/dev/deskhand/Shell";
constexpr const char* kInterface = "dev.deskhand.Shell1";
constexpr const char* kNoSuchWindow = "dev.deskhand.Shell1.Error.NoSuchWindow";

// Opens a new connection, not sd-bus's shared default one, so the caller owns it and must close
// it. Each step runs only if r is still not negative; a failure leaves a negative errno in r,
// hence strerror(-r). sd_bus_unref accepts the null left when sd_bus_new itself fails.
sd_bus* openSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) throw ShellError("DBUS_SESSION_BUS_ADDRESS is not set");
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    throw ShellError(std::string("cannot connect to the session bus: ") + std::strerror(-r));
  }
  return bus;
}

bool readRect(sd_bus_message* m, platform::Rect& rect) {
  int32_t x = 0, y = 0, w = 0, h = 0;
  // rect is written only after the whole struct was read, so a failure leaves the caller's value
  // as it was.
  if (sd_bus_message_read(m, "(iiii)", &x, &y, &w, &h) < 0) return false;
  rect = platform::Rect{{static_cast<double>(x), static_cast<double>(y)}, {static_cast<double>(w), static_cast<double>(h)}};
  return true;
}

// One member of a window's dictionary; unknown keys and kinds are skipped.
bool readMember(sd_bus_message* m, ShellWindow& w) {
  const char* key = nullptr;
  if (sd_bus_message_read(m, "s", &key) < 0) return false;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, nullptr, &contents) < 0 || !contents) return false;
  if (sd_bus_message_enter_container(m, 'v', contents) < 0) return false;
  const std::string k = key, sig = contents;
  int r = 0;
  auto str = [&](std::string& out) {
    const char* s = nullptr;
    r = sd_bus_message_read(m, "s", &s);
    if (r >= 0) out = s ? s : "";
  };
  auto boolean = [&](bool& out) {
    // sd-bus stores a "b" in a whole int, so the read must not be given the address of a bool.
    int b = 0;
    r = sd_bus_message_read(m, "b", &b);
    out = b != 0;
  };
  // A member must match in both name and signature. A "pid" sent as "u" instead of "i" falls
  // through to the skip: w.pid keeps its value and the window is still accepted.
  if (k == "id" && sig == "t") r = sd_bus_message_read(m, "t", &w.id);
  else if (k == "pid" && sig == "i") r = sd_bus_message_read(m, "i", &w.pid);
  else if (k == "title" && sig == "s") str(w.title);
  else if (k == "wmClass" && sig == "s") str(w.wmClass);
  else if (k == "appId" && sig == "s") str(w.appId);
  else if (k == "appName" && sig == "s") str(w.appName);
  else if (k == "desktopFile" && sig == "s") str(w.desktopFile);
  else if (k == "type" && sig == "s") str(w.type);
  else if (k == "frame" && sig == "(iiii)") r = readRect(m, w.frame) ? 0 : -EINVAL;
  else if (k == "buffer" && sig == "(iiii)") r = readRect(m, w.buffer) ? 0 : -EINVAL;
  else if (k == "minimized" && sig == "b") boolean(w.minimized);
  else if (k == "onScreen" && sig == "b") boolean(w.onScreen);
  else if (k == "maximized" && sig == "b") boolean(w.maximized);
  else if (k == "fullscreen" && sig == "b") boolean(w.fullscreen);
  else if (k == "above" && sig == "b") boolean(w.above);
  else if (k == "focused" && sig == "b") boolean(w.focused);
  else if (k == "skipTaskbar" && sig == "b") boolean(w.skipTaskbar);
  else if (k == "wayland" && sig == "b") boolean(w.wayland);
  else if (k == "transientFor" && sig == "t") r = sd_bus_message_read(m, "t", &w.transientFor);
  else if (k == "workspace" && sig == "i") r = sd_bus_message_read(m, "i", &w.workspace);
  else r = sd_bus_message_skip(m, contents);
  if (r < 0) return false;
  // The variant can be left only once its contents are consumed, which is why even an unknown
  // member is skipped explicitly above.
  return sd_bus_message_exit_container(m) >= 0;
}

// Walks an array of dictionaries, one for each window. Entering a container gives 0 at the end of
// the array and a negative value on error. An error at any depth drops the whole list, so a caller
// never takes a partial list for a full one; a reply with no windows gives an empty vector, not
// nullopt.
std::optional<std::vector<ShellWindow>> parseWindows(sd_bus_message* m) {
  std::vector<ShellWindow> windows;
  if (sd_bus_message_enter_container(m, 'a', "a{sv}") < 0) return std::nullopt;
  for (;;) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    ShellWindow w;
    for (;;) {
      r = sd_bus_message_enter_container(m, 'e', "sv");
      if (r < 0) return std::nullopt;
      if (r == 0) break;
      if (!readMember(m, w) || sd_bus_message_exit_container(m) < 0) return std::nullopt;
    }
    if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
    // A window has no size until its client's first frame: not on screen yet.
    if (w.frame.size.width <= 0 || w.frame.size.height <= 0) w.onScreen = false;
    // An entry with id 0 is left out without failing the list, since later calls address a window
    // by its id.
    if (w.id != 0) windows.push_back(std::move(w));
  }
  if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
  return windows;
}

// True for errors that mean the connection itself is gone. A time-out (-ETIMEDOUT) is not among
// them, so one slow answer fails its call but leaves healthy() true.
bool brokenConnection(int r) {
  return r == -ECONNRESET || r == -ENOTCONN || r == -EPIPE || r == -ESHUTDOWN || r == -ECONNABORTED;
}

}  // namespace

// The time-out is kept in microseconds, the unit sd_bus_call takes: 2000 ms becomes 2000000. The
// destructor does not run when a constructor throws, so each failing step below closes what was
// opened before it.
GnomeShell::GnomeShell(std::chrono::milliseconds callTimeout)
    : timeout_(std::chrono::duration_cast<std::chrono::microseconds>(callTimeout)) {
  sd_bus* call = openSessionBus();
  {
    MutexLock lock(callMutex_);
    callBus_ = call;
  }
  // The extension answers: its bus name has an owner, the shell.
  {
    sd_bus_creds* creds = nullptr;
    MutexLock lock(callMutex_);
    if (sd_bus_get_name_creds(callBus_, kName, SD_BUS_CREDS_PID, &creds) < 0) {
      sd_bus_flush_close_unref(callBus_);
      callBus_ = nullptr;
      throw ShellError(std::string("the GNOME Shell extension is not running (no owner of ") + kName +
                       "); see docs/platform.md, \"GNOME on Wayland\"");
    }
    pid_t pid = 0;
    // Without a pid from the bus, shellPid_ keeps its initial value and construction goes on.
    if (sd_bus_creds_get_pid(creds, &pid) >= 0) shellPid_ = pid;
    sd_bus_creds_unref(creds);
  }
  try {
    signalBus_ = openSessionBus();
  } catch (...) {
    MutexLock lock(callMutex_);
    sd_bus_flush_close_unref(callBus_);
    callBus_ = nullptr;
    throw;
  }
  const std::string match = std::string("type='signal',sender='") + kName + "',path='" + kPath + "',interface='" +
                            kInterface + "'";
  // Runs on the reader thread, from sd_bus_process. The lambda captures nothing so that it can
  // serve as a C callback; the object arrives as self. A signal whose arguments cannot be read is
  // dropped, and Restacked, for which nothing is read, passes with r still 0.
  auto onSignal = [](sd_bus_message* m, void* self, sd_bus_error*) -> int {
    auto* shell = static_cast<GnomeShell*>(self);
    const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    ShellSignal s;
    int r = 0;
    if (member == "WindowOpened") {
      s.kind = ShellSignal::Kind::opened;
      r = sd_bus_message_read(m, "t", &s.id);
    } else if (member == "WindowClosed") {
      s.kind = ShellSignal::Kind::closed;
      r = sd_bus_message_read(m, "t", &s.id);
    } else if (member == "TitleChanged") {
      s.kind = ShellSignal::Kind::titleChanged;
      const char* title = nullptr;
      r = sd_bus_message_read(m, "ts", &s.id, &title);
      if (r >= 0 && title) s.title = title;
    } else if (member == "GeometryChanged") {
      s.kind = ShellSignal::Kind::geometryChanged;
      int32_t x = 0, y = 0, w = 0, h = 0;
      r = sd_bus_message_read(m, "tiiii", &s.id, &x, &y, &w, &h);
      s.frame = platform::Rect{{static_cast<double>(x), static_cast<double>(y)}, {static_cast<double>(w), static_cast<double>(h)}};
    } else if (member == "MinimizedChanged") {
      s.kind = ShellSignal::Kind::minimizedChanged;
      int b = 0;
      r = sd_bus_message_read(m, "tb", &s.id, &b);
      s.minimized = b != 0;
    } else if (member == "FocusChanged") {
      s.kind = ShellSignal::Kind::focusChanged;
      r = sd_bus_message_read(m, "t", &s.id);
    } else if (member == "Restacked") {
      s.kind = ShellSignal::Kind::restacked;
    } else {
      return 0;
    }
    if (r >= 0) shell->dispatch(s);
    return 0;
  };
  int r = sd_bus_add_match(signalBus_, nullptr, match.c_str(), onSignal, this);
  // The shell leaving the bus (it exited or crashed) ends the session for good.
  const std::string ownerMatch = std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                                 kName + "'";
  auto onOwner = [](sd_bus_message* m, void* self, sd_bus_error*) -> int {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    // An empty new owner means that nobody holds the name now. A shell that comes back sends a
    // non-empty one, which leaves the flag set.
    if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && after && !*after) {
      static_cast<GnomeShell*>(self)->shellGone_ = true;
    }
    return 0;
  };
  if (r >= 0) r = sd_bus_add_match(signalBus_, nullptr, ownerMatch.c_str(), onOwner, this);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // r speaks for both subscriptions, because the second is tried only if the first succeeded.
  if (r < 0 || wakeFd_ < 0) {
    if (wakeFd_ >= 0) ::close(wakeFd_);
    sd_bus_flush_close_unref(signalBus_);
    MutexLock lock(callMutex_);
    sd_bus_flush_close_unref(callBus_);
    callBus_ = nullptr;
    throw ShellError("cannot subscribe to the GNOME Shell extension's signals");
  }
  // Started last, because the thread needs wakeFd_ and both matches in place. From here until the
  // destructor's join, it alone uses signalBus_.
  reader_ = std::thread([this] { readSignals(); });
}

// Must not run on the reader thread, for instance from a listener, as the thread would then have
// to join itself.
GnomeShell::~GnomeShell() {
  stopping_ = true;
  const uint64_t one = 1;
  // Nothing reads the eventfd, so it stays readable and poll returns at once even if the thread
  // reaches it after this write. The flag is set first so that the woken thread sees it. The join
  // precedes the closes because the thread still uses wakeFd_ and signalBus_.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  ::close(wakeFd_);
  sd_bus_flush_close_unref(signalBus_);
  MutexLock lock(callMutex_);
  sd_bus_flush_close_unref(callBus_);
  callBus_ = nullptr;
}

bool GnomeShell::healthy() const { return !callBroken_ && !signalsBroken_ && !shellGone_; }

void GnomeShell::readSignals() {
  while (!stopping_) {
    int r = 0;
    // Drains the queue before sleeping: poll watches only the socket and would not report messages
    // sd-bus has already read into memory.
    while ((r = sd_bus_process(signalBus_, nullptr)) > 0) {
      if (stopping_) return;
    }
    if (r < 0) {
      signalsBroken_ = true;
      return;
    }
    pollfd fds[2] = {{sd_bus_get_fd(signalBus_), static_cast<short>(sd_bus_get_events(signalBus_)), 0},
                     {wakeFd_, POLLIN, 0}};
    uint64_t usec = UINT64_MAX;
    sd_bus_get_timeout(signalBus_, &usec);
    int timeoutMs = -1;
    // UINT64_MAX means that sd-bus has no deadline, so -1 lets poll wait for a descriptor alone.
    if (usec != UINT64_MAX) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
      // The deadline is an absolute CLOCK_MONOTONIC time in microseconds, while poll wants
      // milliseconds from now. Rounding up avoids waking too early: 1500 left gives (1500 + 999) /
      // 1000 = 2. A deadline already passed gives 0, and the cap of 1000 keeps the value well
      // within int.
      timeoutMs = usec <= nowUsec ? 0 : static_cast<int>(std::min<uint64_t>((usec - nowUsec + 999) / 1000, 1000));
    }
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
      signalsBroken_ = true;
      return;
    }
  }
}

// Listeners run on a copy of the list and without the lock, so they may add or remove listeners
// themselves. The count rises under the same lock as the copy: a removeListener from another
// thread either erases its entry before the copy or sees the count and waits.
void GnomeShell::dispatch(const ShellSignal& signal) {
  std::vector<Listener> listeners;
  {
    MutexLock lock(listenerMutex_);
    for (const auto& [token, listener] : listeners_) listeners.push_back(listener);
    ++dispatching_;
  }
  for (const Listener& listener : listeners) listener(signal);
  MutexLock lock(listenerMutex_);
  --dispatching_;
  listenerIdle_.notify_all();
}

// Tokens come from a counter and are not reused, so a stale token cannot remove another listener.
// The new listener may run on the reader thread before the caller has received its token.
uint64_t GnomeShell::addListener(Listener listener) {
  MutexLock lock(listenerMutex_);
  const uint64_t token = nextToken_++;
  listeners_[token] = std::move(listener);
  return token;
}

// May block until the running dispatch ends, so the caller must not hold a lock that a listener
// needs. On the reader thread it returns at once, since waiting there would be waiting for itself.
void GnomeShell::removeListener(uint64_t token) {
  MutexLock lock(listenerMutex_);
  listeners_.erase(token);
  // Not running any more when this returns (unless a listener removes itself).
  if (std::this_thread::get_id() == reader_.get_id()) return;
  while (dispatching_ > 0) lock.wait(listenerIdle_);
}

// Holds callMutex_ through the whole exchange, so other callers wait behind it for up to the
// time-out. nullopt means that the call failed or its reply could not be parsed.
std::optional<std::vector<ShellWindow>> GnomeShell::windows() {
  MutexLock lock(callMutex_);
  if (!callBus_) return std::nullopt;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(callBus_, &call, kName, kPath, kInterface, "ListWindows");
  if (r >= 0) r = sd_bus_call(callBus_, call, static_cast<uint64_t>(timeout_.count()), &error, &reply);
  if (brokenConnection(r)) callBroken_ = true;
  std::optional<std::vector<ShellWindow>> windows;
  if (r >= 0) windows = parseWindows(reply);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return windows;
}

std::optional<std::vector<platform::Rect>> GnomeShell::monitors() {
  MutexLock lock(callMutex_);
  if (!callBus_) return std::nullopt;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_get_property(callBus_, kName, kPath, kInterface, "Monitors", &error, &reply, "a(iiii)");
  if (brokenConnection(r)) callBroken_ = true;
  std::optional<std::vector<platform::Rect>> result;
  if (r >= 0 && sd_bus_message_enter_container(reply, 'a', "(iiii)") >= 0) {
    std::vector<platform::Rect> rects;
    platform::Rect rect;
    while ((r = sd_bus_message_peek_type(reply, nullptr, nullptr)) > 0 && readRect(reply, rect)) rects.push_back(rect);
    // r is 0 only when the loop stopped at the end of the array. If a rectangle could not be read,
    // r is still positive and the whole result stays empty.
    if (r == 0) result = std::move(rects);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return result;
}

// Fetches a fresh list on each call. nullopt stands both for a failed call and for no match, so it
// does not prove that the window is gone.
std::optional<ShellWindow> GnomeShell::windowWithNumber(uint32_t number) {
  std::optional<std::vector<ShellWindow>> all = windows();
  if (!all) return std::nullopt;
  for (ShellWindow& w : *all) {
    if (windowNumber(w.id) == number) return std::move(w);
  }
  return std::nullopt;
}

// Shared path of the calls on one window: the id goes first, then whatever append adds to the
// message it gets as void*. Pass replied only for a method that answers with a boolean; it is left
// untouched when the call fails, so the caller must initialise it.
GnomeShell::Outcome GnomeShell::callOnWindow(const char* method, uint64_t id, const std::function<int(void*)>& append,
                                             bool* replied) {
  MutexLock lock(callMutex_);
  if (!callBus_) return Outcome::failed;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(callBus_, &call, kName, kPath, kInterface, method);
  if (r >= 0) r = sd_bus_message_append(call, "t", id);
  if (r >= 0 && append) r = append(call);
  if (r >= 0) r = sd_bus_call(callBus_, call, static_cast<uint64_t>(timeout_.count()), &error, &reply);
  if (brokenConnection(r)) callBroken_ = true;
  Outcome outcome = Outcome::done;
  if (r < 0) {
    // Only the extension's own error name counts as a missing window; time-outs and other errors
    // give failed.
    outcome = sd_bus_error_has_name(&error, kNoSuchWindow) ? Outcome::noSuchWindow : Outcome::failed;
  } else if (replied) {
    int b = 0;
    if (sd_bus_message_read(reply, "b", &b) < 0) outcome = Outcome::failed;
    *replied = b != 0;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return outcome;
}

// nullopt means that no readable answer came. Otherwise pid and the reason text are passed on
// unjudged, for the caller to interpret. The wait is sd-bus's default, not timeout_.
std::optional<GnomeShell::Launched> GnomeShell::launch(const std::string& idOrName) {
  MutexLock lock(callMutex_);
  if (!callBus_) return std::nullopt;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(callBus_, kName, kPath, kInterface, "Launch", &error, &reply, "s", idOrName.c_str());
  if (brokenConnection(r)) callBroken_ = true;
  std::optional<Launched> launched;
  const char* id = nullptr;
  const char* name = nullptr;
  const char* why = nullptr;
  int32_t pid = 0;
  if (r >= 0 && sd_bus_message_read(reply, "isss", &pid, &id, &name, &why) >= 0) {
    // The three pointers point into reply, so they are used before it is released below.
    launched = Launched{pid, id ? id : "", name ? name : "", why ? why : ""};
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return launched;
}

GnomeShell::Outcome GnomeShell::activate(uint64_t id, bool* focused) {
  // Starts false, so *focused is true only when the shell answered true.
  bool got = false;
  Outcome outcome = callOnWindow("Activate", id, nullptr, &got);
  if (focused) *focused = got;
  return outcome;
}

GnomeShell::Outcome GnomeShell::moveResize(uint64_t id, const platform::Rect& frame) {
  // Converting a double outside the int32_t range is undefined, so values are limited first: 5e9
  // becomes 1000000, and 12.9 is cut to 12. The negated comparisons catch NaN too, which fails the
  // first one and becomes -1000000.
  auto clamp = [](double v) {
    if (!(v > -1e6)) return int32_t{-1000000};
    if (!(v < 1e6)) return int32_t{1000000};
    return static_cast<int32_t>(v);
  };
  const int32_t x = clamp(frame.origin.x), y = clamp(frame.origin.y);
  const int32_t w = clamp(frame.size.width), h = clamp(frame.size.height);
  return callOnWindow("MoveResize", id,
                      [=](void* m) { return sd_bus_message_append(static_cast<sd_bus_message*>(m), "iiii", x, y, w, h); },
                      nullptr);
}

// These five send only the id and ignore the reply's contents, so done says that the shell
// answered without an error.
GnomeShell::Outcome GnomeShell::minimize(uint64_t id) { return callOnWindow("Minimize", id, nullptr, nullptr); }
GnomeShell::Outcome GnomeShell::unminimize(uint64_t id) { return callOnWindow("Unminimize", id, nullptr, nullptr); }
GnomeShell::Outcome GnomeShell::maximize(uint64_t id) { return callOnWindow("Maximize", id, nullptr, nullptr); }
GnomeShell::Outcome GnomeShell::unmaximize(uint64_t id) { return callOnWindow("Unmaximize", id, nullptr, nullptr); }
GnomeShell::Outcome GnomeShell::close(uint64_t id) { return callOnWindow("Close", id, nullptr, nullptr); }

}  // namespace deskhand::gnome
