// earpipe DISPLAY-ID
//
// Streams the sound of one display as headerless 32-bit float mono 48 kHz
// samples on standard output, says "READY" on standard error once the capture
// runs, and stops with status 0 when standard input ends. Every failure ends the
// process with status 1 and nothing on standard error.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "capture.h"
#include "pulse/pulse_capture_backend.h"

namespace {

[[noreturn]] void exitProcess(int status) { _exit(status); }

}  // namespace

int main(int argc, char* argv[]) {
  const std::optional<std::uint32_t> displayId =
      earpipe::displayIdentifierFromArguments(argc, argv);
  if (!displayId) exitProcess(1);

  // A reader that went away must turn the next write into a failure (status 1),
  // not a death by signal.
  ::signal(SIGPIPE, SIG_IGN);

  std::thread([] { earpipe::watchForEndOfInput(STDIN_FILENO, [] { exitProcess(0); }); })
      .detach();

  earpipe::PulseCaptureBackend backend;
  earpipe::capture(backend, *displayId, STDOUT_FILENO, STDERR_FILENO, &exitProcess);
  exitProcess(1);
}
