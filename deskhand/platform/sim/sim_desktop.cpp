/*
 * Holds the state around the simulated world: the log, the armed triggers, the notification sink
 * and the control socket's server. Control commands, whether from a socket line or a trigger, go
 * through runCommand, which looks up the handler and turns its result or exception into a JSON
 * answer. The server is one thread that serves one client at a time and sleeps in poll on both its
 * socket and a wake pipe. Stopping writes to that pipe and joins the thread before closing the
 * descriptors.
 */
#include "deskhand/platform/sim/sim_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>

#include "deskhand/platform/sim/control_ops.h"
#include "deskhand/platform/sim/world_parser.h"

namespace deskhand::sim {

namespace json = boost::json;

namespace {

constexpr size_t kLogCapacity = 100000;
// A control line longer than this is answered with an error and skipped.
constexpr size_t kMaxControlLine = 64u << 20;

// One armed "when" command. seen counts the matching events so far, and the trigger fires when it
// reaches nth.
struct Trigger {
  std::string kind;
  json::object condition;
  json::array commands;
  int64_t nth = 1;
  int64_t seen = 0;
};

// Compares only the members the condition gives: {"pid": 10} is met by {"pid": 10, "type": 1},
// while a member absent from the facts fails it. "nth" is a count kept by the trigger, not a fact,
// so it is passed over. An empty condition is met by any facts.
bool conditionMet(const json::object& condition, const json::object& facts) {
  for (const auto& member : condition) {
    if (member.key() == "nth") continue;
    const json::value* fact = facts.if_contains(member.key());
    if (!fact || !jsonEqual(*fact, member.value())) return false;
  }
  return true;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone into an error return instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

json::object failure(std::string text) { return json::object{{"ok", false}, {"error", std::move(text)}}; }

}  // namespace

struct SimDesktop::Internals {
  SimOptions options;
  bool logKept = false;

  Mutex logMutex;
  std::deque<json::object> entries GUARDED_BY(logMutex);

  Mutex triggerMutex;
  std::vector<Trigger> triggers GUARDED_BY(triggerMutex);
  // Updated under triggerMutex wherever the list changes, so that platform calls can skip the lock
  // when nothing is armed.
  std::atomic<size_t> armed{0};   // triggers.size(), readable without the lock

  Mutex sinkMutex;
  NotificationSink sink GUARDED_BY(sinkMutex);

  // The control server: set up before the thread starts, torn down after it is joined.
  Mutex serverMutex;  // start/stop only
  std::thread server GUARDED_BY(serverMutex);
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  bool socketCreated = false;  // the path holds the socket this desktop bound
  dev_t socketDevice = 0;       // which file that is
  ino_t socketInode = 0;

  // Unlinks the control socket's path if it still holds the socket this desktop made.
  void removeSocketIfOurs();

  void serve(SimDesktop& desktop);
  void serveClient(SimDesktop& desktop, int fd);
  // Waits until fd is readable; false when the server is asked to stop.
  bool waitReadable(int fd);
};

SimDesktop::SimDesktop(World world, asio::io_context& mainLoop, SimOptions options)
    : world_(std::move(world)), mainLoop_(mainLoop), internals_(std::make_unique<Internals>()) {
  internals_->options = std::move(options);
  // Settled here and not changed afterwards, which is why log and logKept read it without a lock.
  internals_->logKept = internals_->options.controlSocket || internals_->options.keepLog;
}

SimDesktop::~SimDesktop() {
  stopControlServer();
}

bool SimDesktop::logKept() const { return internals_->logKept; }

const platform::ProtectedElementRule& SimDesktop::protectedRule() const { return internals_->options.protectedRule; }

void SimDesktop::log(json::object entry) {
  if (!internals_->logKept) return;
  MutexLock lock(internals_->logMutex);
  internals_->entries.push_back(std::move(entry));
  if (internals_->entries.size() > kLogCapacity) internals_->entries.pop_front();
}

json::array SimDesktop::logEntries(bool clear) {
  // Copying and clearing happen under one lock, so an entry logged meanwhile is neither lost nor
  // returned twice.
  MutexLock lock(internals_->logMutex);
  json::array out;
  out.reserve(internals_->entries.size());
  for (const auto& entry : internals_->entries) out.emplace_back(entry);
  if (clear) internals_->entries.clear();
  return out;
}

void SimDesktop::armTrigger(const std::string& kind, json::object condition, json::array commands) {
  Trigger trigger;
  trigger.kind = kind;
  if (const json::value* nth = condition.if_contains("nth")) {
    // An "nth" that is not an integer leaves the default of 1, so the first match fires.
    if (auto n = jsonInteger(*nth)) trigger.nth = *n;
  }
  trigger.condition = std::move(condition);
  trigger.commands = std::move(commands);
  MutexLock lock(internals_->triggerMutex);
  internals_->triggers.push_back(std::move(trigger));
  internals_->armed = internals_->triggers.size();
}

bool SimDesktop::hasTriggers() const { return internals_->armed.load() != 0; }

void SimDesktop::fireTriggers(const std::string& kind, const json::object& facts) {
  if (internals_->armed.load() == 0) return;
  std::vector<json::array> due;
  {
    MutexLock lock(internals_->triggerMutex);
    auto& triggers = internals_->triggers;
    for (auto it = triggers.begin(); it != triggers.end();) {
      // The order of the tests matters: seen grows only when kind and condition both match. With
      // nth 2, the first match raises seen to 1 and the trigger stays; the second raises it to 2
      // and the trigger is removed.
      if (it->kind == kind && conditionMet(it->condition, facts) && ++it->seen >= it->nth) {
        due.push_back(std::move(it->commands));
        it = triggers.erase(it);
      } else {
        ++it;
      }
    }
    internals_->armed = triggers.size();
  }
  // The due triggers are already off the list and the lock is released, so a command here may arm
  // or fire triggers without deadlock and cannot set off the same one again. Answers are dropped,
  // so a failing command does not stop those after it.
  for (const json::array& commands : due) {
    for (const json::value& command : commands) {
      if (command.is_object()) runCommand(command.get_object());
    }
  }
}

json::object SimDesktop::runCommand(const json::object& command) {
  try {
    const json::value* op = command.if_contains("op");
    if (!op || !op->is_string()) return failure("expected a command object with a string \"op\"");
    const ControlOp* handler = controlOps().find(op->get_string());
    if (!handler) return failure("unknown op \"" + std::string(op->get_string()) + "\"");
    json::object result = (*handler)(*this, command);
    json::object answer{{"ok", true}};
    // The handler's members follow "ok" in the answer; one that is itself named "ok" would replace
    // the true set above.
    for (auto& member : result) answer[member.key()] = std::move(member.value());
    return answer;
  } catch (const CommandError& e) {
    return failure(e.message);
  } catch (const WorldParseError& e) {
    return failure(e.text());
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

void SimDesktop::notify(NodeId element, const std::string& notification) {
  NotificationSink sink;
  {
    MutexLock lock(internals_->sinkMutex);
    // The sink is called through a copy, outside the lock, so it may call setNotificationSink
    // itself. A notification under way can therefore still reach the old sink after a new one is
    // set.
    sink = internals_->sink;
  }
  if (sink) sink(element, notification);
}

void SimDesktop::setNotificationSink(NotificationSink sink) {
  MutexLock lock(internals_->sinkMutex);
  internals_->sink = std::move(sink);
}

void SimDesktop::startControlServer() {
  Internals& in = *internals_;
  MutexLock lock(in.serverMutex);
  // A second start while the server runs does nothing. After a stop the thread is no longer
  // joinable, so the server can be started again.
  if (!in.options.controlSocket || in.server.joinable()) return;
  const std::string& path = *in.options.controlSocket;
  // Does not return: it closes the listening socket if there is one and throws, so the code after
  // a call to it relies on the step having succeeded.
  auto failed = [&](const std::string& what) {
    std::string text = "deskhand: --control " + path + ": " + what;
    if (in.listenFd >= 0) ::close(in.listenFd);
    in.listenFd = -1;
    throw WorldError{text};
  };
  auto failedWithErrno = [&](const std::string& what) {
    // errno is read first because building the message may change it.
    const int error = errno;
    failed(what + " (" + std::strerror(error) + ")");
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The size test leaves room for the terminating zero that the copy below includes.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) failed("the path is empty or too long for a socket");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // Instances starting at the same time on the same path take turns (an advisory lock on the
  // directory, held from the look at the path until the new socket listens), so that none
  // removes the socket another has just made. Without the lock (an unreadable directory, or a
  // lock nobody lets go of within a second) the checks below still hold against everything but
  // a simultaneous start.
  const std::string directory = path.find('/') == std::string::npos ? std::string(".")
                                : path.rfind('/') == 0             ? std::string("/")
                                                                   : path.substr(0, path.rfind('/'));
  const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int attempt = 0; directoryFd >= 0 && attempt < 100; ++attempt) {
    // The lock is tried without blocking, up to 100 times 10 ms apart, about a second in all. An
    // error other than "held by another" or an interruption ends the attempts at once.
    if (::flock(directoryFd, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  struct DirectoryLock {
    int fd;
    ~DirectoryLock() {
      if (fd >= 0) ::close(fd);  // releases the lock
    }
  } directoryLock{directoryFd};

  // What is at the path already: a live socket belongs to a running program and stays; a
  // stale one (nobody listens) is replaced; anything else is refused.
  struct stat existing {};
  // lstat does not follow links, so a symbolic link at the path is refused even when it points to
  // a socket.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) failed("the path exists and is not a socket");
    // Non-blocking, so that a listener with a full backlog answers EAGAIN at once instead of
    // holding up the start. That still proves somebody listens.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) failedWithErrno("cannot create a socket");
    const int connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const int error = errno;
    ::close(probe);
    if (connected == 0 || error == EAGAIN || error == EINPROGRESS) {
      failed("another running program serves this socket");
    }
    if (error != ECONNREFUSED && error != ENOENT) {
      errno = error;
      failedWithErrno("cannot tell whether the socket there is in use");
    }
    struct stat again {};
    // A different device or inode means another file took the path after the probe, and the
    // probe's result says nothing about that file.
    if (::lstat(path.c_str(), &again) == 0 && (again.st_dev != existing.st_dev || again.st_ino != existing.st_ino)) {
      failed("the socket there changed while it was looked at");
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) failedWithErrno("cannot remove the stale socket");
  }

  in.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (in.listenFd < 0) failedWithErrno("cannot create the socket");
  // The socket file is owner-only from the moment it exists: bind creates it under this umask.
  const mode_t previousUmask = ::umask(0177);
  // Mode 0777 without 0177 leaves 0600. The umask belongs to the whole process, so it is put back
  // right after the bind.
  const int bound = ::bind(in.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  const int bindError = errno;
  ::umask(previousUmask);
  if (bound != 0) {
    errno = bindError;
    failedWithErrno("cannot bind");
  }
  struct stat created {};
  if (::lstat(path.c_str(), &created) != 0) failedWithErrno("cannot look at the new socket");
  // Device and inode identify the file later, when the path may already hold another program's
  // socket.
  in.socketDevice = created.st_dev;
  in.socketInode = created.st_ino;
  in.socketCreated = true;
  // For failures after the bind: the socket file has to go too, and errno is kept across the
  // unlink so the message names the real cause.
  auto undo = [&](const std::string& what) {
    const int error = errno;
    in.removeSocketIfOurs();
    errno = error;
    failedWithErrno(what);
  };
  if (::listen(in.listenFd, 4) != 0) undo("cannot listen");
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) undo("cannot create a pipe");
  in.wakeRead = pipeFds[0];
  in.wakeWrite = pipeFds[1];
  // Started last, because the thread reads the descriptors without a lock. The socket already
  // listens, so a client can connect as soon as the start returns.
  in.server = std::thread([this] { internals_->serve(*this); });
}

void SimDesktop::Internals::removeSocketIfOurs() {
  if (!socketCreated) return;
  socketCreated = false;
  // Only the socket this desktop made goes: a file that replaced it belongs to someone else.
  struct stat st {};
  if (::lstat(options.controlSocket->c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socketDevice &&
      st.st_ino == socketInode) {
    ::unlink(options.controlSocket->c_str());
  }
}

void SimDesktop::stopControlServer() {
  Internals& in = *internals_;
  MutexLock lock(in.serverMutex);
  // The path goes first, while the socket still listens: until then no other instance takes it
  // for stale, so what is removed is ours.
  in.removeSocketIfOurs();
  if (in.server.joinable()) {
    char byte = 1;
    // The byte is not read back, so the pipe stays readable and ends both the client loop and the
    // accept loop around it.
    while (::write(in.wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
    in.server.join();
  }
  // Closed only after the join, as the thread polls them until then. Setting them to -1 makes a
  // second stop harmless.
  for (int* fd : {&in.listenFd, &in.wakeRead, &in.wakeWrite}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool SimDesktop::Internals::waitReadable(int fd) {
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The wake pipe is looked at first, so a stop wins even over a client that keeps sending.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Clients take turns: the next connection waits in the backlog until the current client leaves.
void SimDesktop::Internals::serve(SimDesktop& desktop) {
  while (waitReadable(listenFd)) {
    int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serveClient(desktop, client);
    ::close(client);
  }
}

// Collects received bytes in pending and answers each complete line in order. A chunk may hold
// several lines or part of one; the rest stays in pending for the next round. Returns when the
// client closes, an answer cannot be written, or the server stops.
void SimDesktop::Internals::serveClient(SimDesktop& desktop, int fd) {
  std::string pending;
  bool skipping = false;  // inside an over-long line that was already answered
  char chunk[65536];
  while (waitReadable(fd)) {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    while (true) {
      size_t end = pending.find('\n', start);
      if (end == std::string::npos) break;
      std::string_view line(pending.data() + start, end - start);
      start = end + 1;
      // The end of an over-long line, already answered when the limit was passed; only its newline
      // matters, and the line after it is handled normally.
      if (skipping) {
        skipping = false;
        continue;
      }
      json::object answer;
      json::parse_options options;
      options.max_depth = 1000;
      json::error_code ec;
      json::value command = json::parse(line, ec, {}, options);
      if (ec) {
        answer = failure("not a JSON line (" + ec.message() + ")");
      } else if (!command.is_object()) {
        answer = failure("expected a command object");
      } else {
        answer = desktop.runCommand(command.get_object());
      }
      if (!writeAll(fd, json::serialize(answer) + "\n")) return;
    }
    pending.erase(0, start);
    // Tested after complete lines are removed, so only an unfinished line counts against the
    // limit. Skipping then throws away its bytes as they come, which keeps memory bounded while no
    // newline arrives.
    if (pending.size() > kMaxControlLine && !skipping) {
      if (!writeAll(fd, json::serialize(failure("line too long")) + "\n")) return;
      skipping = true;
    }
    if (skipping) pending.clear();
  }
}

}  // namespace deskhand::sim
