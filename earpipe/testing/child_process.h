// A child process on pipes, for tests and benchmarks that run real programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace earpipe::testing {

// The current environment with `overrides` applied, as "KEY=VALUE" strings; an
// override with an empty value removes the variable.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides);

// Where a test binary keeps private state: a fresh directory, removed with its contents.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> arguments;    // arguments[0] is the program's path
    std::vector<std::string> environment;  // empty: inherit
    bool pipeStdin = true;                 // false: standard input is /dev/null
    bool pipeStdout = true;                // false: /dev/null
    bool pipeStderr = true;                // false: /dev/null
    bool dieWithParent = true;             // SIGKILL when the starting thread ends
  };

  // Starts the program; throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const Options& options);
  // Kills the child if it still runs, reaps it and closes the pipes.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdinFd() const { return stdin_; }
  int stdoutFd() const { return stdout_; }
  int stderrFd() const { return stderr_; }

  void closeStdin();
  void signal(int signalNumber);

  // Exit status once the child exited by itself (-1 - signal number if a signal
  // ended it), or nullopt if it still runs when `timeout` has passed.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  // True while the child has not exited (and was not reaped).
  bool running();

  // Reads from a pipe until `count` bytes arrived, end of file or the deadline;
  // returns what arrived.
  static std::string readUpTo(int fd, std::size_t count, std::chrono::milliseconds timeout);
  // One read of whatever is there once the pipe is readable (up to `max` bytes);
  // empty at end of file or when nothing arrived before the deadline.
  static std::string readAvailable(int fd, std::size_t max, std::chrono::milliseconds timeout);
  // Reads until a line feed arrived (returned with it), end of file or the deadline.
  static std::string readLine(int fd, std::chrono::milliseconds timeout);
  // Everything left on a pipe until end of file or the deadline.
  static std::string readToEnd(int fd, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
};

}  // namespace earpipe::testing
