#include "capture.h"

#include <fcntl.h>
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

EndOfInput::EndOfInput(int fd, ExitProcess exitProcess)
    : fd_(fd), exitProcess_(std::move(exitProcess)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
}

EndOfInput::~EndOfInput() {
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void EndOfInput::watch() {
  char discarded[4096];
  for (;;) {
    pollfd watched[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(watched, wakeRead_ >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0) {
      unsigned char status = 1;
      if (::read(wakeRead_, &status, 1) != 1) status = 1;
      decide(inputEndedByNow() ? 0 : status);
      return;
    }
    const ssize_t count = ::read(fd_, discarded, sizeof discarded);
    if (count > 0) continue;
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    break;  // end of file, or an input that can no longer be read
  }
  decide(0);
}

bool EndOfInput::inputEndedByNow() {
  // A host that keeps writing must not keep the failure waiting: look at what has
  // arrived, a bounded amount of it.
  char discarded[4096];
  for (int reads = 0; reads < 256; ++reads) {
    pollfd readable{fd_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready < 0;  // nothing more has arrived; an unusable input has ended
    // Only this thread reads, and the input is readable: the read does not wait.
    const ssize_t count = ::read(fd_, discarded, sizeof discarded);
    if (count > 0) continue;
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return true;
  }
  return false;
}

void EndOfInput::decide(int status) {
  exitProcess_(status);
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  decided_.notify_all();
}

void EndOfInput::fail(int status) {
  if (wakeWrite_ < 0) {
    exitProcess_(status);  // no way to ask the watcher: the failure stands
    return;
  }
  const unsigned char byte = static_cast<unsigned char>(status);
  while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
  std::unique_lock<std::mutex> lock(mutex_);
  decided_.wait(lock, [this] { return done_; });
}

}  // namespace earpipe
