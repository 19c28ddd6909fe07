// An in-memory capture backend for component tests: a configurable list of
// displays, injectable failures, and buffers delivered on demand from a thread
// of their own, one at a time.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "capture_backend.h"

namespace earpipe::testing {

class FakeCaptureBackend final : public CaptureBackend {
 public:
  // What the test sets up.
  std::optional<std::vector<std::uint32_t>> displays = std::vector<std::uint32_t>{};
  bool refuseStream = false;
  bool refuseOutput = false;
  bool refuseStart = false;
  std::function<void()> duringStart;  // runs inside startCapture, before it reports

  // What earpipe asked for.
  std::optional<std::uint32_t> streamDisplay;
  StreamConfiguration configuration;
  std::string queueLabel;
  std::optional<StreamOutputType> outputType;
  int startCalls = 0;

  std::optional<std::vector<std::uint32_t>> shareableDisplays() override { return displays; }

  std::unique_ptr<CaptureStream> createStream(std::uint32_t displayId,
                                              const StreamConfiguration& requested,
                                              StreamOutput& delegate) override {
    if (refuseStream) return nullptr;
    streamDisplay = displayId;
    configuration = requested;
    delegate_ = &delegate;
    return std::make_unique<Stream>(*this);
  }

  // Delivers `buffers` in order to the registered output, from another thread,
  // and returns once all were delivered.
  void deliver(const std::vector<std::pair<SampleBuffer, StreamOutputType>>& buffers) {
    std::thread serial([&] {
      for (const auto& [buffer, type] : buffers) {
        if (output_ != nullptr) output_->didOutputSampleBuffer(buffer, type);
      }
    });
    serial.join();
  }

  // The platform stops the stream with an error, from another thread.
  void stopWithError(int code) {
    std::thread platform([&] { delegate_->didStopWithError(code); });
    platform.join();
  }

 private:
  class Stream final : public CaptureStream {
   public:
    explicit Stream(FakeCaptureBackend& backend) : backend_(backend) {}
    bool addStreamOutput(StreamOutput& output, StreamOutputType type,
                         const std::string& label) override {
      if (backend_.refuseOutput) return false;
      backend_.output_ = &output;
      backend_.outputType = type;
      backend_.queueLabel = label;
      return true;
    }
    bool startCapture() override {
      ++backend_.startCalls;
      if (backend_.duringStart) backend_.duringStart();
      return !backend_.refuseStart;
    }

   private:
    FakeCaptureBackend& backend_;
  };

  StreamOutput* delegate_ = nullptr;
  StreamOutput* output_ = nullptr;
};

// Records the statuses earpipe asked to exit with, from any thread.
class ExitRecorder {
 public:
  ExitProcess function() {
    return [this](int status) {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back(status);
    };
  }
  std::vector<int> statuses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> statuses_;
};

}  // namespace earpipe::testing
