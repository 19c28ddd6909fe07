#include "pulse/pulse_capture_backend.h"

#include <pulse/pulseaudio.h>

#include <utility>

namespace earpipe {

namespace {

// Holds the threaded mainloop's lock for one scope.
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* mainloop) : mainloop_(mainloop) {
    pa_threaded_mainloop_lock(mainloop_);
  }
  ~MainloopLock() { pa_threaded_mainloop_unlock(mainloop_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* mainloop_;
};

std::uint32_t formatIdOf(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_ALAW: return 0x616C6177;  // 'alaw'
    case PA_SAMPLE_ULAW: return 0x756C6177;  // 'ulaw'
    case PA_SAMPLE_INVALID: return 0;
    default: return kLinearPCMFormatId;
  }
}

AudioFormat audioFormatOf(const pa_sample_spec& sampleFormat) {
  AudioFormat format;
  format.formatId = formatIdOf(sampleFormat.format);
  format.isFloat = sampleFormat.format == PA_SAMPLE_FLOAT32LE || sampleFormat.format == PA_SAMPLE_FLOAT32BE;
  format.isBigEndian = pa_sample_format_is_be(sampleFormat.format) == 1;
  format.sampleRate = sampleFormat.rate;
  format.channelsPerFrame = sampleFormat.channels;
  format.bitsPerChannel = static_cast<std::uint32_t>(pa_sample_size_of_format(sampleFormat.format) * 8);
  return format;
}

// Waits, with the lock held, until `operation` has finished or was cancelled.
void waitFor(pa_threaded_mainloop* mainloop, pa_operation* operation) {
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    pa_threaded_mainloop_wait(mainloop);
  }
}

class PulseCaptureStream final : public CaptureStream {
 public:
  PulseCaptureStream(pa_threaded_mainloop* mainloop, pa_stream* stream, std::string source,
                     StreamOutput& delegate)
      : mainloop_(mainloop), stream_(stream), source_(std::move(source)), delegate_(delegate) {
    MainloopLock lock(mainloop_);
    pa_stream_set_state_callback(stream_, &PulseCaptureStream::onStateChanged, this);
    pa_stream_set_read_callback(stream_, &PulseCaptureStream::onReadable, this);
  }

  ~PulseCaptureStream() override {
    MainloopLock lock(mainloop_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  bool addStreamOutput(StreamOutput& output, StreamOutputType type,
                       const std::string& queueLabel) override {
    MainloopLock lock(mainloop_);
    // The sound server has no video to offer: only audio outputs receive buffers.
    if (type == StreamOutputType::audio) audioOutput_ = &output;
    // The event thread is the serial queue: it takes the queue's label at the
    // stream's first state change it handles (naming applies to the calling
    // thread, so it has to happen there).
    queueLabel_ = queueLabel;
    return true;
  }

  bool startCapture() override {
    MainloopLock lock(mainloop_);
    pa_buffer_attr attributes;
    attributes.maxlength = UINT32_MAX;
    attributes.tlength = UINT32_MAX;
    attributes.prebuf = UINT32_MAX;
    attributes.minreq = UINT32_MAX;
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(
        PulseCaptureBackend::kFragmentMicroseconds, pa_stream_get_sample_spec(stream_)));
    // DONT_MOVE: when the sink goes away the stream fails instead of quietly
    // recording some other device.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attributes, flags) < 0) return false;
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return false;
      pa_threaded_mainloop_wait(mainloop_);
    }
    started_ = true;
    return true;
  }

 private:
  static void onStateChanged(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseCaptureStream*>(userdata);
    if (!self->queueLabel_.empty() && pa_threaded_mainloop_in_thread(self->mainloop_)) {
      pa_threaded_mainloop_set_name(self->mainloop_, self->queueLabel_.c_str());
      self->queueLabel_.clear();
    }
    if (self->started_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      self->started_ = false;
      self->delegate_.didStopWithError(pa_context_errno(pa_stream_get_context(stream)));
    }
    pa_threaded_mainloop_signal(self->mainloop_, 0);
  }

  static void onReadable(pa_stream* stream, std::size_t /*readableBytes*/, void* userdata) {
    auto* self = static_cast<PulseCaptureStream*>(userdata);
    for (;;) {
      const void* data = nullptr;
      std::size_t byteSize = 0;
      if (pa_stream_peek(stream, &data, &byteSize) < 0) {
        self->fail(stream);
        return;
      }
      if (byteSize == 0) return;  // nothing left to read
      self->deliver(stream, data, byteSize);
      if (pa_stream_drop(stream) < 0) {
        self->fail(stream);
        return;
      }
    }
  }

  void deliver(pa_stream* stream, const void* data, std::size_t byteSize) {
    if (audioOutput_ == nullptr) return;
    const pa_sample_spec* sampleFormat = pa_stream_get_sample_spec(stream);
    SampleBuffer buffer;
    buffer.isValid = true;
    buffer.dataReady = data != nullptr;  // no data: a hole in the recording, dropped
    buffer.sampleCount = static_cast<std::int64_t>(byteSize / pa_frame_size(sampleFormat));
    buffer.format = audioFormatOf(*sampleFormat);
    buffer.bufferList = std::vector<AudioDataBuffer>{{data, byteSize}};
    audioOutput_->didOutputSampleBuffer(buffer, StreamOutputType::audio);
  }

  void fail(pa_stream* stream) {
    if (!started_) return;
    started_ = false;
    delegate_.didStopWithError(pa_context_errno(pa_stream_get_context(stream)));
  }

  pa_threaded_mainloop* mainloop_;
  pa_stream* stream_;
  std::string source_;
  StreamOutput& delegate_;
  // All guarded by the mainloop lock.
  std::string queueLabel_;
  StreamOutput* audioOutput_ = nullptr;
  bool started_ = false;
};

void onContextStateChanged(pa_context* /*context*/, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

struct SinkListing {
  pa_threaded_mainloop* mainloop;
  std::map<std::uint32_t, std::string> monitorSources;
  std::vector<std::uint32_t> order;
  bool failed = false;
};

void onSinkInfo(pa_context* /*context*/, const pa_sink_info* info, int eol, void* userdata) {
  auto* listing = static_cast<SinkListing*>(userdata);
  if (eol < 0) listing->failed = true;
  if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) {
    listing->order.push_back(info->index);
    listing->monitorSources[info->index] = info->monitor_source_name;
  }
  if (eol != 0) pa_threaded_mainloop_signal(listing->mainloop, 0);
}

}  // namespace

PulseCaptureBackend::PulseCaptureBackend() = default;

PulseCaptureBackend::~PulseCaptureBackend() {
  if (mainloop_ == nullptr) return;
  {
    MainloopLock lock(mainloop_);
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
}

bool PulseCaptureBackend::connect() {
  if (context_ != nullptr) return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
  if (mainloop_ == nullptr) {
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ == nullptr) return false;
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
      pa_threaded_mainloop_free(mainloop_);
      mainloop_ = nullptr;
      return false;
    }
  }
  MainloopLock lock(mainloop_);
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "earpipe");
  if (context_ == nullptr) return false;
  pa_context_set_state_callback(context_, &onContextStateChanged, mainloop_);
  // A capture helper has nothing to record without a running server, so it never spawns one.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(state)) return false;
    pa_threaded_mainloop_wait(mainloop_);
  }
}

std::optional<std::vector<std::uint32_t>> PulseCaptureBackend::shareableDisplays() {
  if (!connect()) return std::nullopt;
  MainloopLock lock(mainloop_);
  SinkListing listing{mainloop_, {}, {}, false};
  pa_operation* operation = pa_context_get_sink_info_list(context_, &onSinkInfo, &listing);
  if (operation == nullptr) return std::nullopt;
  waitFor(mainloop_, operation);
  const bool finished = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  if (!finished || listing.failed) return std::nullopt;
  monitorSources_ = std::move(listing.monitorSources);
  return listing.order;
}

std::unique_ptr<CaptureStream> PulseCaptureBackend::createStream(
    std::uint32_t displayId, const StreamConfiguration& configuration, StreamOutput& delegate) {
  if (context_ == nullptr || !configuration.capturesAudio) return nullptr;
  const auto source = monitorSources_.find(displayId);
  if (source == monitorSources_.end()) return nullptr;
  if (configuration.sampleRate <= 0 || configuration.channelCount <= 0 ||
      configuration.channelCount > static_cast<int>(PA_CHANNELS_MAX)) {
    return nullptr;
  }

  pa_sample_spec sampleFormat;
  sampleFormat.format = PA_SAMPLE_FLOAT32NE;
  sampleFormat.rate = static_cast<std::uint32_t>(configuration.sampleRate);
  sampleFormat.channels = static_cast<std::uint8_t>(configuration.channelCount);
  if (!pa_sample_spec_valid(&sampleFormat)) return nullptr;
  pa_channel_map channels;
  if (pa_channel_map_init_auto(&channels, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
    return nullptr;
  }

  pa_stream* stream = nullptr;
  {
    MainloopLock lock(mainloop_);
    stream = pa_stream_new(context_, "Display audio capture", &sampleFormat, &channels);
  }
  if (stream == nullptr) return nullptr;
  return std::make_unique<PulseCaptureStream>(mainloop_, stream, source->second, delegate);
}

}  // namespace earpipe
