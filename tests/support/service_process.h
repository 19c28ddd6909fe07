#pragma once

// Runs the built deskhand as a child process over pipes, the way a host does, with an optional
// world file, control socket and log file.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace boost::json {
// Readable values in test failure messages.
inline void PrintTo(const object& o, std::ostream* os) { *os << serialize(o); }
inline void PrintTo(const value& v, std::ostream* os) { *os << serialize(v); }
}  // namespace boost::json

namespace deskhand::testing {

struct ServiceOptions {
  std::optional<std::string> worldFile;   // --world
  std::optional<std::string> worldJson;   // written to a temporary file and passed as --world
  bool control = true;                    // --control in a temporary directory
  bool log = false;                       // --log in a temporary directory
  std::vector<std::string> extraArgs;
  std::optional<std::string> subcommand;  // the first argument ("mcp")
  std::optional<std::string> executable;  // another program spoken to the same way (benchmarks)
};

class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceOptions options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Writes raw bytes to the service's standard input.
  void writeRaw(const std::string& bytes);
  void send(const boost::json::value& request);
  // Sends a request {"id", "version": 1, "method", "params"} and returns the response with
  // that id (event lines and other responses met on the way are kept for later reads).
  boost::json::object call(const std::string& method, boost::json::object params = {},
                           const std::string& id = "");
  // The next line of standard output, parsed; nullopt on time-out or end of output.
  std::optional<boost::json::object> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<std::string> readRawLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The response with this id, keeping other lines for later.
  std::optional<boost::json::object> responseFor(const std::string& id,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Lines read but not yet returned.
  std::vector<boost::json::object> takeBuffered();

  // One control command; returns its answer.
  boost::json::object control(const boost::json::object& command);

  // Closes standard input and waits for the exit status (-1 on time-out or a signal).
  int closeAndWait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes standard input only (the end of input; answers may still come).
  void closeInput();
  // Sends a signal and waits for the process to end: the number of the signal that ended it,
  // or -1 when it exited on its own or did not end in time.
  int signalAndWait(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The service's standard output, as the host reads it.
  int outputFd() const { return out_; }
  // What the service wrote to standard error so far (after it exited: all of it).
  std::string stderrText();

  const std::string& logPath() const { return logPath_; }
  const std::string& controlPath() const { return controlPath_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int controlFd_ = -1;
  std::string tempDir_;
  std::string controlPath_;
  std::string logPath_;
  std::string outBuffer_;
  size_t outStart_ = 0;  // where the next line in outBuffer_ starts
  std::vector<boost::json::object> buffered_;
  bool exited_ = false;
  int status_ = -1;
};

// Launches deskhand with args and returns {exit status, stderr} once it exits (stdin closed).
struct ExitResult {
  int status = -1;
  std::string stderrText;
  std::string stdoutText;
};
ExitResult runToExit(const std::vector<std::string>& args, const std::string& input,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A number of /proc/PID/status ("VmRSS:", "VmHWM:" in KiB, "Threads:"); 0 when absent.
double processStatus(int pid, const std::string& field);

std::string binaryPath();
std::string fixturePath(const std::string& name);

}  // namespace deskhand::testing
