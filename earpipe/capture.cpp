#include "capture.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace earpipe {

std::optional<std::uint32_t> parseDisplayIdentifier(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> displayIdentifierFromArguments(int argc, const char* const argv[]) {
  if (argc != 2 || argv[1] == nullptr) return std::nullopt;
  return parseDisplayIdentifier(argv[1]);
}

StreamConfiguration captureConfiguration() {
  StreamConfiguration configuration;
  configuration.capturesAudio = true;
  configuration.sampleRate = static_cast<int>(kOutputSampleRate);
  configuration.channelCount = static_cast<int>(kOutputChannels);
  configuration.width = 2;
  configuration.height = 2;
  return configuration;
}

std::optional<CaptureSession> startCapture(CaptureBackend& backend, std::uint32_t displayId,
                                           int pcmFd, int readinessFd,
                                           const ExitProcess& exitProcess) {
  const std::optional<std::vector<std::uint32_t>> displays = backend.shareableDisplays();
  if (!displays) return std::nullopt;
  if (std::find(displays->begin(), displays->end(), displayId) == displays->end()) {
    exitProcess(1);
    return std::nullopt;
  }

  CaptureSession session;
  session.output = std::make_unique<AudioOutput>(pcmFd, exitProcess);
  session.stream = backend.createStream(displayId, captureConfiguration(), *session.output);
  if (!session.stream) return std::nullopt;
  if (!session.stream->addStreamOutput(*session.output, StreamOutputType::audio,
                                       kAudioQueueLabel)) {
    return std::nullopt;
  }
  if (!session.stream->startCapture()) return std::nullopt;

  static constexpr char kReadinessLine[] = "READY\n";
  if (!writeAll(readinessFd, kReadinessLine, sizeof kReadinessLine - 1)) return std::nullopt;
  return session;
}

void capture(CaptureBackend& backend, std::uint32_t displayId, int pcmFd, int readinessFd,
             const ExitProcess& exitProcess) {
  std::optional<CaptureSession> session =
      startCapture(backend, displayId, pcmFd, readinessFd, exitProcess);
  if (!session) return;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

void watchForEndOfInput(int fd, const std::function<void()>& onEnd) {
  char discarded[4096];
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t count = ::read(fd, discarded, sizeof discarded);
    if (count > 0) continue;
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    break;  // end of file, or an input that can no longer be read
  }
  onEnd();
}

}  // namespace earpipe
