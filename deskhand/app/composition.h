#pragma once

// The composition root: every process-wide value of the service, created in the documented
// order before the reader starts, and the method table filled by each feature's registration
// function (one per feature: its rows and its failures). main() builds one on the chosen
// backend's Platform; tests, benchmarks and the fuzzer build one on a simulated desktop.

#include <asio/io_context.hpp>

#include "deskhand/core/method_registry.h"
#include "deskhand/core/protocol.h"
#include "deskhand/core/service.h"
#include "deskhand/input/input_methods.h"
#include "deskhand/input/private_lookups.h"
#include "deskhand/pasteboard/pasteboard_methods.h"
#include "deskhand/platform/platform.h"
#include "deskhand/recording/action_recording.h"
#include "deskhand/remote/remote_display.h"
#include "deskhand/remote/remote_input_state.h"
#include "deskhand/windows/window_capture.h"
#include "deskhand/windows/window_watching.h"

namespace deskhand {

class Composition {
 public:
  // The platform and the loop outlive the composition. The loop is the main thread's run
  // loop (Service::run runs it).
  Composition(platform::Platform& platform, asio::io_context& mainLoop, int outputFd = 1);
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  Service& service() { return service_; }
  const MethodRegistry& methods() const { return methods_; }

 private:
  platform::Platform& platform_;
  // Declared in creation order; the service goes first at destruction (it finishes queued
  // requests, which use everything above it).
  ProtocolOutput output_;  // protocolOutputLock
  RecordingSession recording_;
  PrivateLookups lookups_;
  WindowWatchers watchers_;
  CaptureSlots captureSlots_;
  InputContext input_;
  RemoteInput remoteInput_;  // schedules remoteInputWatchdog
  OrvaleRemoteDisplayManager displays_;
  PasteboardSnapshots pasteboards_;
  MethodRegistry methods_;
  Service service_;
};

}  // namespace deskhand
