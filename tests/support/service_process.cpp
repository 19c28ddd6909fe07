#include "support/service_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fstream>

namespace deskhand::testing {

namespace {

using Clock = std::chrono::steady_clock;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::string makeTempDir() {
  char tmpl[] = "/tmp/deskhand-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

int spawn(const std::string& executable, const std::vector<std::string>& args, int& in, int& out, int& err) {
  std::signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test
  int pin[2], pout[2], perr[2];
  if (::pipe2(pin, O_CLOEXEC) || ::pipe2(pout, O_CLOEXEC) || ::pipe2(perr, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pin[0], 0);
    ::dup2(pout[1], 1);
    ::dup2(perr[1], 2);
    // The service starts as a host would start it: termination signals in their default state,
    // whatever the test runner inherited (nohup, a shell that ignores SIGINT...).
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    std::vector<char*> argv;
    std::string bin = executable;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    _exit(127);
  }
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  in = pin[1];
  out = pout[0];
  err = perr[0];
  return pid;
}

int waitExit(int pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

double processStatus(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      double value = 0;
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// DESKHAND_BINARY in the environment runs another build (a benchmark comparing two builds).
std::string binaryPath() {
  const char* other = std::getenv("DESKHAND_BINARY");
  return other && *other ? other : DESKHAND_BINARY;
}
std::string fixturePath(const std::string& name) { return std::string(DESKHAND_FIXTURES) + "/" + name; }

ServiceProcess::ServiceProcess(ServiceOptions options) {
  tempDir_ = makeTempDir();
  std::vector<std::string> args;
  if (options.subcommand) args.push_back(*options.subcommand);
  if (options.worldJson) {
    std::string path = tempDir_ + "/world.json";
    std::ofstream(path) << *options.worldJson;
    args.insert(args.end(), {"--world", path});
  } else if (options.worldFile) {
    args.insert(args.end(), {"--world", *options.worldFile});
  }
  if (options.control) {
    controlPath_ = tempDir_ + "/control.sock";
    args.insert(args.end(), {"--control", controlPath_});
  }
  if (options.log) {
    logPath_ = tempDir_ + "/log.jsonl";
    args.insert(args.end(), {"--log", logPath_});
  }
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  pid_ = spawn(options.executable.value_or(binaryPath()), args, in_, out_, err_);
  if (options.control) {
    // The socket exists once the service serves it.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, controlPath_.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        controlFd_ = fd;
        break;
      }
      ::close(fd);
      if (Clock::now() > deadline) throw std::runtime_error("control socket never appeared");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

ServiceProcess::~ServiceProcess() {
  if (controlFd_ >= 0) ::close(controlFd_);
  if (!exited_) closeAndWait(std::chrono::seconds(5));
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  std::string cmd = "rm -rf '" + tempDir_ + "'";
  (void)!std::system(cmd.c_str());
}

void ServiceProcess::writeRaw(const std::string& bytes) { writeAll(in_, bytes.data(), bytes.size()); }

void ServiceProcess::send(const boost::json::value& request) { writeRaw(boost::json::serialize(request) + "\n"); }

boost::json::object ServiceProcess::call(const std::string& method, boost::json::object params,
                                         const std::string& idIn) {
  static int counter = 0;
  std::string id = idIn.empty() ? "r" + std::to_string(++counter) : idIn;
  send(boost::json::object{{"id", id}, {"version", 1}, {"method", method}, {"params", std::move(params)}});
  auto response = responseFor(id);
  if (!response) throw std::runtime_error("no response to " + method);
  return *response;
}

std::optional<std::string> ServiceProcess::readRawLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Lines are taken from outStart_ on; what was taken is dropped once per read, not once
    // per line (a read of many short answers would otherwise be moved once for each).
    size_t nl = outBuffer_.find('\n', outStart_);
    if (nl != std::string::npos) {
      std::string line = outBuffer_.substr(outStart_, nl - outStart_);
      outStart_ = nl + 1;
      return line;
    }
    outBuffer_.erase(0, outStart_);
    outStart_ = 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r <= 0) continue;
    char buf[1 << 16];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    outBuffer_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<boost::json::object> ServiceProcess::readLine(std::chrono::milliseconds timeout) {
  if (!buffered_.empty()) {
    auto first = std::move(buffered_.front());
    buffered_.erase(buffered_.begin());
    return first;
  }
  auto line = readRawLine(timeout);
  if (!line) return std::nullopt;
  return boost::json::parse(*line).as_object();
}

std::optional<boost::json::object> ServiceProcess::responseFor(const std::string& id,
                                                               std::chrono::milliseconds timeout) {
  for (auto it = buffered_.begin(); it != buffered_.end(); ++it) {
    auto found = it->find("id");
    if (found != it->end() && found->value() == boost::json::value(id) && it->contains("ok")) {
      auto r = std::move(*it);
      buffered_.erase(it);
      return r;
    }
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = readRawLine(left);
    if (!line) return std::nullopt;
    auto object = boost::json::parse(*line).as_object();
    auto found = object.find("id");
    if (found != object.end() && found->value() == boost::json::value(id) && object.contains("ok")) return object;
    buffered_.push_back(std::move(object));
  }
}

std::vector<boost::json::object> ServiceProcess::takeBuffered() {
  std::vector<boost::json::object> out;
  out.swap(buffered_);
  return out;
}

boost::json::object ServiceProcess::control(const boost::json::object& command) {
  if (controlFd_ < 0) throw std::runtime_error("no control socket");
  std::string line = boost::json::serialize(command) + "\n";
  writeAll(controlFd_, line.data(), line.size());
  // One answer line per command, read in large chunks: a log of thousands of entries read a
  // byte at a time takes seconds on a busy machine, long enough for the service's timers
  // (the remote-input watchdog) to act in the middle of a test.
  std::string answer;
  char chunk[1 << 16];
  while (answer.empty() || answer.back() != '\n') {
    ssize_t n = ::read(controlFd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("control socket closed");
    answer.append(chunk, static_cast<size_t>(n));
  }
  answer.pop_back();
  return boost::json::parse(answer).as_object();
}

void ServiceProcess::closeInput() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
}

int ServiceProcess::signalAndWait(int signal, std::chrono::milliseconds timeout) {
  if (exited_) return -1;
  ::kill(pid_, signal);
  auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exited_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

int ServiceProcess::closeAndWait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  status_ = waitExit(pid_, timeout);
  exited_ = true;
  return status_;
}

std::string ServiceProcess::stderrText() {
  if (!exited_) {
    std::string text;
    char buf[4096];
    for (;;) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  return drain(err_);
}

ExitResult runToExit(const std::vector<std::string>& args, const std::string& input,
                     std::chrono::milliseconds timeout) {
  int in, out, err;
  int pid = spawn(binaryPath(), args, in, out, err);
  ExitResult result;
  std::thread outReader([&] { result.stdoutText = drain(out); });
  std::thread errReader([&] { result.stderrText = drain(err); });
  try {
    writeAll(in, input.data(), input.size());
  } catch (const std::exception&) {
    // The service may exit before reading everything (a bad command line).
  }
  ::close(in);
  result.status = waitExit(pid, timeout);
  outReader.join();
  errReader.join();
  ::close(out);
  ::close(err);
  return result;
}

}  // namespace deskhand::testing
