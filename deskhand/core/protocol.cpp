#include "deskhand/core/protocol.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <malloc.h>
#include <sys/ioctl.h>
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

void appendHead(std::string& line, const std::string& id, bool ok) {
  line.reserve(64);
  line += "{\"id\":";
  appendJsonString(line, id);
  line += ",\"version\":";
  line += std::to_string(protocolVersion);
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
  if (::fstat(fd, &st) == 0) {
    regularFile_ = S_ISREG(st.st_mode);
    if (S_ISFIFO(st.st_mode)) {
      // A screenshot answer is a few hundred KiB: with the default 64 KiB pipe it would be
      // written in many rounds, each waiting for the host to read. Ask for a larger pipe (best
      // effort: the system's limit for unprivileged users may refuse it).
      (void)::fcntl(fd, F_SETPIPE_SZ, kPreferredPipeCapacity);
      int capacity = ::fcntl(fd, F_GETPIPE_SZ);
      if (capacity > 0) {
        pipe_ = true;
        pipeCapacity_ = static_cast<size_t>(capacity);
      }
    }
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
  Line line;
  line.keep = std::move(result);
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
  Line line;
  line.keep = std::move(object);
  appendJson(line.text, line.keep, &line.inPlace);
  line.text += '\n';
  submit(std::move(line));
}

void ProtocolOutput::writeLine(std::string text) {
  Line line;
  line.text = std::move(text);
  line.text += '\n';
  submit(std::move(line));
}

bool ProtocolOutput::wouldNotBlock(size_t size) const {
  if (regularFile_) return true;
  if (!pipe_ || size > pipeCapacity_ / 2) return false;
  // An empty pipe takes a write of up to its capacity without waiting for the reader.
  int queued = -1;
  return ::ioctl(fd_, FIONREAD, &queued) == 0 && queued == 0;
}

void ProtocolOutput::submit(Line line) {
  const size_t size = line.size();
  MutexLock lock(mutex_);
  if (broken_) return;
  if (!writing_ && lines_.empty() && wouldNotBlock(size)) {
    writing_ = true;
    pendingBytes_ += size;
    lock.unlock();
    std::vector<Line> one;
    one.push_back(std::move(line));
    const bool ok = writeAll(one);
    one.clear();
    lock.lock();
    writing_ = false;
    pendingBytes_ -= size;
    if (!ok) {
      broken_ = true;
      lines_.clear();
      pendingBytes_ = 0;
    }
    work_.notify_all();  // the writer may wait for this write (lines queued meanwhile, or stopping)
    drained_.notify_all();
    return;
  }
  lines_.push_back(std::move(line));
  pendingBytes_ += size;
  if (!writer_.joinable()) {
    writer_ = std::thread([this] { writerLoop(); });
  } else {
    work_.notify_all();
  }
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
      size += lines_.front().size();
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

bool ProtocolOutput::writeAll(std::vector<Line>& lines) {
  std::vector<iovec> parts;
  for (Line& line : lines) {
    size_t from = 0;
    for (const auto& [offset, s] : line.inPlace.at) {
      if (offset > from) parts.push_back({line.text.data() + from, offset - from});
      if (!s.empty()) parts.push_back({const_cast<char*>(s.data()), s.size()});
      from = offset;
    }
    parts.push_back({line.text.data() + from, line.text.size() - from});
  }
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

size_t ProtocolOutput::pendingBytes() {
  MutexLock lock(mutex_);
  return pendingBytes_;
}

}  // namespace deskhand
