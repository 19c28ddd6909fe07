#include "deskhand/platform/x11/detached_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace deskhand::x11 {

namespace {

// The program file to run: a path as given, else the first executable of that name in PATH.
std::string programPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
  }
  return "";
}

bool readAll(int fd, void* buffer, size_t size) {
  auto* out = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SpawnOutcome spawnDetached(const std::vector<std::string>& arguments) {
  SpawnOutcome outcome;
  if (arguments.empty()) {
    outcome.error = "no program to run";
    return outcome;
  }
  const std::string program = programPath(arguments[0]);
  if (program.empty()) {
    outcome.error = arguments[0] + ": not found";
    return outcome;
  }
  // Everything the children need is made before the fork: between fork and exec a child of a
  // threaded process may only make async-signal-safe calls.
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    outcome.error = std::strerror(errno);
    return outcome;
  }
  sigset_t none;
  sigemptyset(&none);
  const long openMax = std::min(::sysconf(_SC_OPEN_MAX), 1L << 16);

  const pid_t child = ::fork();
  if (child < 0) {
    outcome.error = std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return outcome;
  }
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) ::close(null);
      }
      // Every other descriptor closes at exec (the report pipe with them, telling the parent
      // that the program runs).
      if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (long fd = 3; fd < openMax; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
      }
      ::execve(program.c_str(), argv.data(), environ);
      const int failure = errno;
      (void)!::write(report[1], &failure, sizeof failure);
      ::_exit(127);
    }
    (void)!::write(report[1], &grandchild, sizeof grandchild);
    ::_exit(grandchild < 0 ? 1 : 0);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t grandchild = -1;
  const bool forked = readAll(report[0], &grandchild, sizeof grandchild) && grandchild > 0;
  int failure = 0;
  // The pipe ends without a word when exec succeeded; an errno when it failed.
  const bool failed = forked && readAll(report[0], &failure, sizeof failure);
  ::close(report[0]);
  if (!forked) {
    outcome.error = "could not start a process";
  } else if (failed) {
    outcome.error = arguments[0] + ": " + std::strerror(failure);
  } else {
    outcome.pid = grandchild;
  }
  return outcome;
}

}  // namespace deskhand::x11
