// The program's start-up pieces: argument check, end-of-input watcher and the
// capture of one display's sound.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "audio_output.h"
#include "capture_backend.h"

namespace earpipe {

// A display identifier as given on the command line: one or more ASCII digits,
// optionally preceded by "+", at most 4294967295. nullopt for anything else.
std::optional<std::uint32_t> parseDisplayIdentifier(std::string_view text);

// The display identifier of a command line (program name included), which must
// hold exactly one argument.
std::optional<std::uint32_t> displayIdentifierFromArguments(int argc, const char* const argv[]);

// The stream settings earpipe asks for: audio on, 48000 Hz, 1 channel, and a
// 2 x 2 pixel video frame that nobody looks at.
StreamConfiguration captureConfiguration();

// Label of the serial queue on which every sample buffer is validated and written.
inline constexpr const char* kAudioQueueLabel = "remote.audio";

// The objects of a running capture; they stay alive as long as it runs.
struct CaptureSession {
  std::unique_ptr<AudioOutput> output;
  std::unique_ptr<CaptureStream> stream;  // declared last: stops delivering before `output` goes
};

// Finds `displayId` among the shareable displays, builds its stream with an
// AudioOutput writing to `pcmFd`, starts it and, once it runs, writes "READY\n"
// to `readinessFd`. A display that is not there ends the process through
// `exitProcess` with status 1; every other failure returns nullopt, with nothing
// written to `readinessFd`.
std::optional<CaptureSession> startCapture(CaptureBackend& backend, std::uint32_t displayId,
                                           int pcmFd, int readinessFd,
                                           const ExitProcess& exitProcess);

// startCapture, then waits for ever while the capture runs. Returns only when
// the capture could not be started.
void capture(CaptureBackend& backend, std::uint32_t displayId, int pcmFd, int readinessFd,
             const ExitProcess& exitProcess);

// Decides how the process ends: at the end of standard input with status 0, in
// every state, even when a failure is reported at the same moment.
//
// watch() runs on a thread of its own and is the only reader of the input: it
// reads and discards whatever arrives until the input reaches end of file (or
// can no longer be read), then ends the process with status 0. Any other thread
// reports a failure with fail(status); the watcher then looks at what has
// already arrived on the input, and ends the process with 0 if the end is among
// it, else with `status`. So an end of input that came before the failure wins,
// however the threads are scheduled.
class EndOfInput {
 public:
  // Watches `fd` (not owned); `exitProcess` ends the process.
  EndOfInput(int fd, ExitProcess exitProcess);
  ~EndOfInput();
  EndOfInput(const EndOfInput&) = delete;
  EndOfInput& operator=(const EndOfInput&) = delete;

  // The watcher. Returns once it has called exitProcess (which in the program
  // does not return).
  void watch();
  // Any thread: the process must end with `status` unless the input has ended.
  // Waits until the watcher has decided; a second report changes nothing.
  void fail(int status);

 private:
  // Reads what has arrived without waiting for more; true when the end is
  // among it.
  bool inputEndedByNow();
  void decide(int status);

  int fd_;
  ExitProcess exitProcess_;
  int wakeRead_ = -1;   // fail() writes the status here
  int wakeWrite_ = -1;
  std::mutex mutex_;
  std::condition_variable decided_;
  bool done_ = false;  // guarded by mutex_
};

}  // namespace earpipe
