// AudioOutput: receives the captured buffers and writes their samples out.
#pragma once

#include <functional>

#include "capture_backend.h"

namespace earpipe {

// Ends the process with the given status. The program passes a function that
// never returns; tests pass one that records the status.
using ExitProcess = std::function<void(int status)>;

// What writePCM did with one buffer.
enum class PcmWriteOutcome {
  written,  // every sample went to the output, unchanged
  skipped,  // invalid, not ready or empty: dropped without error
  failed,   // wrong format, wrong buffer list or failed write: the process must end with status 1
};

// The only samples earpipe streams: 32-bit float, mono, 48 kHz, native byte order.
inline constexpr double kOutputSampleRate = 48000;
inline constexpr std::uint32_t kOutputChannels = 1;
inline constexpr std::uint32_t kOutputBitsPerChannel = 32;
inline constexpr std::size_t kOutputBytesPerSample = 4;

// The stream's output receiver and delegate. Only the serial sample thread calls
// didOutputSampleBuffer, so it alone writes to the PCM descriptor.
class AudioOutput final : public StreamOutput {
 public:
  // `pcmFd` is where samples go (standard output in the program); it is not owned.
  AudioOutput(int pcmFd, ExitProcess exitProcess);

  // Audio buffers go through writePCM; a failure ends the process with status 1.
  // Buffers of any other type are ignored.
  void didOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) override;
  // Ends the process with status 1.
  void didStopWithError(int errorCode) override;

  // Validates one buffer and writes its bytes to the PCM descriptor in one piece.
  PcmWriteOutcome writePCM(const SampleBuffer& buffer);

 private:
  int pcmFd_;
  ExitProcess exitProcess_;
};

// Writes all `size` bytes to `fd`, resuming after interruptions and partial
// writes. Returns false when the descriptor refuses them.
bool writeAll(int fd, const void* data, std::size_t size);

}  // namespace earpipe
