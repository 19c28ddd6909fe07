#include "deskhand/core/protocol.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace deskhand {

namespace {

// After this many bytes went through the queue, memory is handed back to the system once the
// queue is empty again (a burst of large answers leaves freed arenas behind otherwise).
constexpr size_t kTrimAfterBytes = 16u << 20;
// The writer gathers up to this many queued lines into one write.
constexpr size_t kLinesPerWrite = 64;

void appendHead(std::string& line, std::string_view id, bool ok) {
  static const std::string kVersion = ",\"version\":" + std::to_string(protocolVersion);
  line.reserve(line.size() + 64);
  line += "{\"id\":";
  appendJsonString(line, id);
  line += kVersion;
  line += ok ? ",\"ok\":true" : ",\"ok\":false";
}

}  // namespace

size_t ProtocolOutput::Line::size() const {
  size_t n = text.size();
  for (const auto& piece : inPlace.at) n += piece.second.size();
  return n;
}

ProtocolOutput::ProtocolOutput(int fd, size_t bound) : fd_(fd), bound_(bound) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  regularFile_ = S_ISREG(st.st_mode);
  socket_ = S_ISSOCK(st.st_mode);
  if (S_ISFIFO(st.st_mode)) {
    // A screenshot answer is a few hundred KiB: with the default 64 KiB pipe it would be
    // written in many rounds, each waiting for the host to read. Ask for a larger pipe (best
    // effort: the system's limit for unprivileged users may refuse it).
    (void)::fcntl(fd, F_SETPIPE_SZ, kPreferredPipeCapacity);
    // Our own opening of the same pipe, which may be made non-blocking without changing the
    // descriptor the host and our other users share.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    directFd_ = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
}

ProtocolOutput::~ProtocolOutput() {
  std::thread writer;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    writer = std::move(writer_);
  }
  if (writer.joinable()) writer.join();
  if (directFd_ >= 0) ::close(directFd_);
}

void ProtocolOutput::response(const std::string& id, const JsonValue* result, const std::string* error) {
  Line line;
  appendHead(line.text, id, error == nullptr);
  if (result) {
    line.keep = *result;  // the line may outlive the caller's value
    line.text += ",\"result\":";
    appendJson(line.text, line.keep, &line.inPlace);
  }
  if (error) {
    line.text += ",\"error\":";
    appendJsonString(line.text, *error);
  }
  line.text += "}\n";
  submit(std::move(line));
}

void ProtocolOutput::response(const std::string& id, JsonValue&& result) {
  // Moved in with its own storage (a capture's large text is in pooled storage): assigning it
  // to the line's value would copy it all into that value's storage.
  Line line{.text = {}, .inPlace = {kInPlaceStringSize, {}}, .keep = JsonValue(std::move(result))};
  appendHead(line.text, id, true);
  line.text += ",\"result\":";
  appendJson(line.text, line.keep, &line.inPlace);
  line.text += "}\n";
  submit(std::move(line));
}

void ProtocolOutput::writeProtocolValue(const JsonObject& object) {
  if (eventSink_) return eventSink_(object);
  Line line;
  line.keep = object;
  appendJson(line.text, line.keep, &line.inPlace);
  line.text += '\n';
  submit(std::move(line));
}

void ProtocolOutput::writeObject(JsonObject&& object) {
  Line line{.text = {}, .inPlace = {kInPlaceStringSize, {}}, .keep = JsonValue(std::move(object))};  // moved, as above
  appendJson(line.text, line.keep, &line.inPlace);
  line.text += '\n';
  submit(std::move(line));
}

void ProtocolOutput::appendResultText(std::string& out, std::string_view id, std::string_view result) {
  appendHead(out, id, true);
  out += ",\"result\":";
  out += result;
  out += "}\n";
}

void ProtocolOutput::appendResponse(std::string& out, std::string_view id, const JsonValue* result,
                                    const std::string* error) {
  appendHead(out, id, error == nullptr);
  if (result) {
    out += ",\"result\":";
    appendJson(out, *result);
  }
  if (error) {
    out += ",\"error\":";
    appendJsonString(out, *error);
  }
  out += "}\n";
}

void ProtocolOutput::writeLines(std::string lines) {
  if (lines.empty()) return;
  Line line;
  line.text = std::move(lines);
  submit(std::move(line));
}

void ProtocolOutput::writeLine(std::string text) {
  Line line;
  line.text = std::move(text);
  line.text += '\n';
  submit(std::move(line));
}

void ProtocolOutput::submit(Line line) {
  beforeLine();
  const size_t size = line.size();
  MutexLock lock(mutex_);
  if (broken_) return;
  pendingBytes_ += size;
  if (!writing_ && lines_.empty() && canWriteWithoutWaiting()) {
    writing_ = true;
    lock.unlock();
    const ssize_t n = writeWithoutWaiting(line);
    lock.lock();
    writing_ = false;
    if (n < 0) {
      broken_ = true;
      lines_.clear();
      pendingBytes_ = 0;
    } else {
      pendingBytes_ -= static_cast<size_t>(n);
      line.written = static_cast<size_t>(n);
    }
    // The writer waits for this write only when lines were queued meanwhile or it is stopping;
    // waking it otherwise costs a futex call and a wasted wake-up on every answer.
    if (!lines_.empty() || stopping_) work_.notify_all();
    drained_.notify_all();
    if (n < 0 || static_cast<size_t>(n) == size) return;
    // The rest of the line goes before anything queued meanwhile.
    lines_.push_front(std::move(line));
  } else {
    lines_.push_back(std::move(line));
  }
  if (!writer_.joinable()) {
    writer_ = std::thread([this] { writerLoop(); });
  } else {
    work_.notify_all();
  }
}

ssize_t ProtocolOutput::writeWithoutWaiting(Line& line) {
  std::vector<Line> one;
  one.push_back(std::move(line));
  std::vector<iovec> parts = piecesOf(one);
  size_t total = 0;
  for (;;) {
    ssize_t n;
    if (socket_) {
      msghdr message{};
      message.msg_iov = parts.data();
      message.msg_iovlen = std::min<size_t>(parts.size(), IOV_MAX);
      n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      n = ::writev(regularFile_ ? fd_ : directFd_, parts.data(), static_cast<int>(std::min<size_t>(parts.size(), IOV_MAX)));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) total = SIZE_MAX;
      break;
    }
    total += static_cast<size_t>(n);
    size_t written = static_cast<size_t>(n);
    while (!parts.empty() && written >= parts.front().iov_len) {
      written -= parts.front().iov_len;
      parts.erase(parts.begin());
    }
    if (parts.empty() || n == 0) break;
    parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + written;
    parts.front().iov_len -= written;
    if (!regularFile_) break;  // the pipe or socket is full for now
  }
  line = std::move(one.front());
  return total == SIZE_MAX ? -1 : static_cast<ssize_t>(total);
}

void ProtocolOutput::writerLoop() {
  std::vector<Line> batch;
  MutexLock lock(mutex_);
  for (;;) {
    while ((lines_.empty() || writing_) && !stopping_) lock.wait(work_);
    if (writing_) {
      lock.wait(work_);
      continue;
    }
    if (lines_.empty()) break;  // stopping, everything written
    size_t size = 0;
    while (!lines_.empty() && batch.size() < kLinesPerWrite) {
      size += lines_.front().size() - lines_.front().written;
      batch.push_back(std::move(lines_.front()));
      lines_.pop_front();
    }
    writing_ = true;
    lock.unlock();
    const bool ok = writeAll(batch);
    batch.clear();
    lock.lock();
    writing_ = false;
    pendingBytes_ -= size;
    writtenSinceTrim_ += size;
    if (!ok) {
      broken_ = true;
      lines_.clear();
      pendingBytes_ = 0;
    }
    drained_.notify_all();
    if (lines_.empty() && writtenSinceTrim_ >= kTrimAfterBytes) {
      writtenSinceTrim_ = 0;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }
}

std::vector<iovec> ProtocolOutput::piecesOf(std::vector<Line>& lines) {
  std::vector<iovec> parts;
  for (Line& line : lines) {
    size_t from = 0;
    size_t skip = line.written;  // bytes of the line already written
    auto add = [&](const char* data, size_t size) {
      const size_t skipped = std::min(skip, size);
      skip -= skipped;
      if (size > skipped) parts.push_back({const_cast<char*>(data) + skipped, size - skipped});
    };
    for (const auto& [offset, s] : line.inPlace.at) {
      if (offset > from) add(line.text.data() + from, offset - from);
      add(s.data(), s.size());
      from = offset;
    }
    add(line.text.data() + from, line.text.size() - from);
  }
  return parts;
}

bool ProtocolOutput::writeAll(std::vector<Line>& lines) {
  std::vector<iovec> parts = piecesOf(lines);
  iovec* next = parts.data();
  size_t left = parts.size();
  while (left > 0) {
    ssize_t n = ::writev(fd_, next, static_cast<int>(std::min<size_t>(left, IOV_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // the host stopped reading; nothing more can be said
    }
    auto written = static_cast<size_t>(n);
    while (left > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return true;
}

void ProtocolOutput::waitForRoom() {
  MutexLock lock(mutex_);
  while (pendingBytes_ > bound_ && !broken_) lock.wait(drained_);
}

void ProtocolOutput::flush() {
  MutexLock lock(mutex_);
  while ((pendingBytes_ != 0 || writing_) && !broken_) lock.wait(drained_);
}

void ProtocolOutput::flushUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mutex_);
  while ((pendingBytes_ != 0 || writing_) && !broken_) {
    if (!lock.waitUntil(drained_, deadline) && std::chrono::steady_clock::now() >= deadline) return;
  }
}

size_t ProtocolOutput::pendingBytes() {
  MutexLock lock(mutex_);
  return pendingBytes_;
}

}  // namespace deskhand
