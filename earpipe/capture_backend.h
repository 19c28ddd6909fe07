// The seam between earpipe's logic and the platform that captures sound.
//
// A backend lists the shareable displays and builds capture streams for one of
// them. A stream delivers sample buffers to a `StreamOutput` one at a time on a
// single serial thread (the queue labelled "remote.audio"); the same output also
// hears, from any thread, that the platform stopped the stream with an error.
//
// Ownership: the backend owns its connection to the platform and must outlive
// every stream it created; a stream must outlive nothing but itself, and the
// output it was given must outlive the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace earpipe {

// Format identifier of linear PCM ('lpcm'), as carried in AudioFormat::formatId.
inline constexpr std::uint32_t kLinearPCMFormatId = 0x6C70636D;

// The audio stream description of a sample buffer.
struct AudioFormat {
  std::uint32_t formatId = 0;
  bool isFloat = false;      // samples are IEEE-754 floating point
  bool isBigEndian = false;  // samples are stored most significant byte first
  double sampleRate = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
};

// One entry of a sample buffer's audio buffer list. The bytes belong to the
// backend and are valid only during the delivery call.
struct AudioDataBuffer {
  const void* data = nullptr;
  std::size_t byteSize = 0;
};

// One captured buffer as the platform hands it over.
struct SampleBuffer {
  bool isValid = false;
  bool dataReady = false;
  std::int64_t sampleCount = 0;  // frames; each frame holds one sample per channel
  std::optional<AudioFormat> format;  // absent: the buffer has no format description
  // absent: the platform could not produce the buffer's audio buffer list
  std::optional<std::vector<AudioDataBuffer>> bufferList;
};

enum class StreamOutputType { screen, audio };

// What a capture stream is asked to deliver; everything else stays at the
// platform's defaults.
struct StreamConfiguration {
  bool capturesAudio = false;
  int sampleRate = 0;
  int channelCount = 0;
  int width = 0;   // video frames, in pixels; earpipe ignores them
  int height = 0;
};

// Receiver of a stream's buffers and of its end.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // Called on the output's serial thread, one buffer at a time, in capture order.
  virtual void didOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) = 0;
  // Called from any thread once the platform stopped a started stream because of
  // an error (the display went away, the sound server died, ...).
  virtual void didStopWithError(int errorCode) = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Registers `output` for buffers of `type`, delivered on a serial thread
  // labelled `queueLabel`. Returns false when the platform refuses.
  virtual bool addStreamOutput(StreamOutput& output, StreamOutputType type,
                               const std::string& queueLabel) = 0;
  // Starts the capture and blocks until the platform reports the outcome.
  // Returns false when the capture could not be started.
  virtual bool startCapture() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Identifiers of the displays whose sound can be captured, in the platform's
  // order; nullopt when the list cannot be obtained.
  virtual std::optional<std::vector<std::uint32_t>> shareableDisplays() = 0;
  // A stream capturing the whole display `displayId` (one of the identifiers the
  // last shareableDisplays() returned), reporting its end to `delegate`.
  // Returns nullptr when the platform cannot build it.
  virtual std::unique_ptr<CaptureStream> createStream(std::uint32_t displayId,
                                                      const StreamConfiguration& configuration,
                                                      StreamOutput& delegate) = 0;
};

}  // namespace earpipe
