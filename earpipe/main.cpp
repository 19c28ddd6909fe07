// earpipe DISPLAY-ID
//
// Streams the sound of one display as headerless 32-bit float mono 48 kHz
// samples on standard output, says "READY" on standard error once the capture
// runs, and stops with status 0 when standard input ends. Every failure ends the
// process with status 1 and nothing on standard error.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "capture.h"
#include "pulse/pulse_capture_backend.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define EARPIPE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define EARPIPE_SANITIZED 1
#endif
#endif
#ifdef EARPIPE_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

[[noreturn]] void exitProcess(int status) { _exit(status); }

// Standard error belongs to the readiness line alone, but the sound library may
// print warnings of its own there. Keep a private copy of standard error for
// "READY" and point descriptor 2 at /dev/null.
int takeOverStandardError() {
  const int readinessFd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDERR_FILENO);
    if (devNull != STDERR_FILENO) ::close(devNull);
  }
#ifdef EARPIPE_SANITIZED
  // Reports of a sanitizer build still reach the real standard error.
  if (readinessFd >= 0) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(readinessFd)));
  }
#endif
  return readinessFd;  // -1 when there was no standard error: READY then fails (status 1)
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::optional<std::uint32_t> displayId =
      earpipe::displayIdentifierFromArguments(argc, argv);
  if (!displayId) exitProcess(1);

  // A reader that went away must turn the next write into a failure (status 1),
  // not a death by signal.
  ::signal(SIGPIPE, SIG_IGN);
  const int readinessFd = takeOverStandardError();

  // Every way out goes through the end-of-input watcher, so that an input that has
  // ended gives status 0 even when a failure happens at the same moment.
  static earpipe::EndOfInput endOfInput(STDIN_FILENO, &exitProcess);
  std::thread([] { endOfInput.watch(); }).detach();
  const earpipe::ExitProcess failed = [](int status) { endOfInput.fail(status); };

  earpipe::PulseCaptureBackend backend;
  earpipe::capture(backend, *displayId, STDOUT_FILENO, readinessFd, failed);
  failed(1);
}
