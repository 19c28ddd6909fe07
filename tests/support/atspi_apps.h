#pragma once

// Real applications on the private headless desktop, for the AT-SPI tests and benchmark: each
// started as a child process, found on the accessibility bus, and stopped by its pid.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace deskhand::atspi::testing {

// Whether this process runs on a desktop of scripts/desktop.sh.
inline bool onPrivateDesktop() { return std::getenv("DESKHAND_DESKTOP_DIR") && std::getenv("DISPLAY"); }

inline bool haveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Runs this program again on a private desktop (scripts/desktop.sh) unless it already runs on
// one; returns only when it already does, or when no X server can be started here (the tests
// then skip).
inline void runOnPrivateDesktop(int argc, char** argv, const char* desktopScript) {
  if (onPrivateDesktop() || !haveProgram("Xvfb") || access(desktopScript, X_OK) != 0) return;
  std::vector<char*> args;
  args.push_back(const_cast<char*>("bash"));
  args.push_back(const_cast<char*>(desktopScript));
  args.push_back(const_cast<char*>("--"));
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("bash", args.data());
}

// Waits until condition() holds or the deadline passes; the condition's last answer.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A child process, stopped (and reaped) when this goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(std::vector<std::string> argv, const std::string& workingDirectory = "") {
    pid_ = fork();
    if (pid_ == 0) {
      if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(127);
      // Quiet: the applications chatter on standard error.
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Ends the process: TERM, then KILL if it does not go within a few seconds.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    if (!waitFor([&] { return !running(); }, std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace deskhand::atspi::testing
