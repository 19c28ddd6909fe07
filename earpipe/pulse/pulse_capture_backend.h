// Capture backend for Linux sound servers that speak the PulseAudio protocol
// (PulseAudio itself and PipeWire's Pulse server), through libpulse.
//
// Mapping: the shareable displays are the server's sinks and a display's
// identifier is the sink's index. A stream records the sink's monitor source,
// which the server converts to the stream's sample format (float32 in native
// byte order, at the configured rate and channel count). Each fragment the
// server hands over becomes one sample buffer, delivered on libpulse's event
// thread, which is named after the output's queue label and serves as that
// serial queue. Video settings have no counterpart and are ignored.
//
// The backend connects lazily on the first shareableDisplays() and never starts
// a server of its own. Streams it creates must be destroyed before it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_backend.h"

struct pa_context;
struct pa_threaded_mainloop;

namespace earpipe {

class PulseCaptureBackend final : public CaptureBackend {
 public:
  PulseCaptureBackend();
  ~PulseCaptureBackend() override;
  PulseCaptureBackend(const PulseCaptureBackend&) = delete;
  PulseCaptureBackend& operator=(const PulseCaptureBackend&) = delete;

  std::optional<std::vector<std::uint32_t>> shareableDisplays() override;
  std::unique_ptr<CaptureStream> createStream(std::uint32_t displayId,
                                              const StreamConfiguration& configuration,
                                              StreamOutput& delegate) override;

  // Length of the fragments the server is asked to deliver.
  static constexpr std::uint32_t kFragmentMicroseconds = 10000;

 private:
  bool connect();

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  // Monitor source name of each sink seen by the last shareableDisplays().
  std::map<std::uint32_t, std::string> monitorSources_;
};

}  // namespace earpipe
