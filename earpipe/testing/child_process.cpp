#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace earpipe::testing {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads once from `fd` when it becomes readable before `deadline`; returns the
// byte count (0 at end of file) or -1 when the deadline passed first.
ssize_t readBefore(int fd, char* buffer, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, remainingMilliseconds(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    const ssize_t count = ::read(fd, buffer, size);
    if (count < 0 && errno == EINTR) continue;
    return count < 0 ? 0 : count;
  }
}

}  // namespace

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::string key = variable.substr(0, variable.find('='));
    if (overrides.count(key) == 0) result.push_back(variable);
  }
  for (const auto& [key, value] : overrides) {
    if (!value.empty()) result.push_back(key + "=" + value);
  }
  return result;
}

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "earpipe-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory");
  }
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ChildProcess::ChildProcess(const Options& options) {
  if (options.arguments.empty()) throw std::runtime_error("no program to start");
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv;
  for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& variable : options.environment) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  char* const* childEnvironment = options.environment.empty() ? environ : envp.data();

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const auto makePipe = [](bool wanted, int fds[2]) {
    return !wanted || ::pipe2(fds, O_CLOEXEC) == 0;
  };
  if (devNull < 0 || !makePipe(options.pipeStdin, in) || !makePipe(options.pipeStdout, out) ||
      !makePipe(options.pipeStderr, err)) {
    for (int fd : {devNull, in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error("cannot create pipes");
  }

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    if (options.dieWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    ::dup2(options.pipeStdin ? in[0] : devNull, STDIN_FILENO);
    ::dup2(options.pipeStdout ? out[1] : devNull, STDOUT_FILENO);
    ::dup2(options.pipeStderr ? err[1] : devNull, STDERR_FILENO);
    ::execve(argv[0], argv.data(), childEnvironment);
    ::_exit(127);
  }
  const int forkErrno = errno;
  ::close(devNull);
  if (options.pipeStdin) ::close(in[0]);
  if (options.pipeStdout) ::close(out[1]);
  if (options.pipeStderr) ::close(err[1]);
  stdin_ = options.pipeStdin ? in[1] : -1;
  stdout_ = options.pipeStdout ? out[0] : -1;
  stderr_ = options.pipeStderr ? err[0] : -1;
  if (pid_ < 0) {
    closeIfOpen(stdin_);
    closeIfOpen(stdout_);
    closeIfOpen(stderr_);
    throw std::runtime_error(std::string("cannot fork: ") + std::strerror(forkErrno));
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    waitForExit(std::chrono::seconds(10));
  }
  closeIfOpen(stdin_);
  closeIfOpen(stdout_);
  closeIfOpen(stderr_);
}

void ChildProcess::closeStdin() { closeIfOpen(stdin_); }

void ChildProcess::signal(int signalNumber) {
  if (pid_ > 0 && !status_) ::kill(pid_, signalNumber);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t reaped = ::waitpid(pid_, &raw, WNOHANG);
    if (reaped == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1 - WTERMSIG(raw);
      return status_;
    }
    if (reaped < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::running() { return !waitForExit(std::chrono::milliseconds(0)); }

std::string ChildProcess::readUpTo(int fd, std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string result;
  char buffer[65536];
  while (result.size() < count) {
    const ssize_t got =
        readBefore(fd, buffer, std::min(sizeof buffer, count - result.size()), deadline);
    if (got <= 0) break;
    result.append(buffer, static_cast<std::size_t>(got));
  }
  return result;
}

std::string ChildProcess::readAvailable(int fd, std::size_t max,
                                        std::chrono::milliseconds timeout) {
  std::string result(max, '\0');
  const ssize_t got = readBefore(fd, result.data(), max, Clock::now() + timeout);
  result.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return result;
}

std::string ChildProcess::readLine(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string result;
  char c = 0;
  while (result.empty() || result.back() != '\n') {
    if (readBefore(fd, &c, 1, deadline) <= 0) break;
    result.push_back(c);
  }
  return result;
}

std::string ChildProcess::readToEnd(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string result;
  char buffer[65536];
  for (;;) {
    const ssize_t got = readBefore(fd, buffer, sizeof buffer, deadline);
    if (got <= 0) break;
    result.append(buffer, static_cast<std::size_t>(got));
  }
  return result;
}

}  // namespace earpipe::testing
