// The program's start-up pieces: argument check, end-of-input watcher and the
// capture of one display's sound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// Reads and discards whatever arrives on `fd` until it reaches end of file (or
// can no longer be read), then calls `onEnd` once and returns.
void watchForEndOfInput(int fd, const std::function<void()>& onEnd);

}  // namespace earpipe
