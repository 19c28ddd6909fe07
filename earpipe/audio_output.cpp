#include "audio_output.h"

#include <cerrno>
#include <unistd.h>

#include <bit>
#include <utility>

namespace earpipe {

namespace {

constexpr bool kMachineIsBigEndian = std::endian::native == std::endian::big;

bool isStreamedFormat(const AudioFormat& format) {
  return format.formatId == kLinearPCMFormatId && format.isFloat &&
         format.isBigEndian == kMachineIsBigEndian && format.sampleRate == kOutputSampleRate &&
         format.channelsPerFrame == kOutputChannels &&
         format.bitsPerChannel == kOutputBitsPerChannel;
}

}  // namespace

AudioOutput::AudioOutput(int pcmFd, ExitProcess exitProcess)
    : pcmFd_(pcmFd), exitProcess_(std::move(exitProcess)) {}

void AudioOutput::didOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) {
  if (type != StreamOutputType::audio) return;
  if (writePCM(buffer) == PcmWriteOutcome::failed) exitProcess_(1);
}

void AudioOutput::didStopWithError(int /*errorCode*/) { exitProcess_(1); }

PcmWriteOutcome AudioOutput::writePCM(const SampleBuffer& buffer) {
  if (!buffer.isValid || !buffer.dataReady || buffer.sampleCount <= 0) {
    return PcmWriteOutcome::skipped;
  }
  if (!buffer.format || !isStreamedFormat(*buffer.format)) return PcmWriteOutcome::failed;

  if (!buffer.bufferList || buffer.bufferList->size() != 1) return PcmWriteOutcome::failed;
  const AudioDataBuffer& data = buffer.bufferList->front();
  // byteSize == sampleCount * 4, checked without multiplying so that no count overflows.
  const auto samples = static_cast<std::uint64_t>(buffer.sampleCount);
  if (data.data == nullptr || data.byteSize % kOutputBytesPerSample != 0 ||
      data.byteSize / kOutputBytesPerSample != samples) {
    return PcmWriteOutcome::failed;
  }

  if (!writeAll(pcmFd_, data.data, data.byteSize)) return PcmWriteOutcome::failed;
  return PcmWriteOutcome::written;
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace earpipe
