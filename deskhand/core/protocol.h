#pragma once

// The protocol channel: response and event lines on standard output.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <sys/types.h>
#include <sys/uio.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/core/json.h"

namespace deskhand {

inline constexpr int64_t protocolVersion = 1;

// Writes whole lines to one file descriptor, in the order they were handed in; lines never
// interleave. Nobody who hands in a line ever waits for the host to read: a line that cannot
// be written at once (the host is slow or has stopped reading) joins a queue that one writer
// thread empties, writing each line whole. What waits in the queue is counted; the request
// reader asks waitForRoom() before reading more, so that a host that stops reading stops the
// service taking requests instead of growing its memory. Nothing is dropped, except after the
// host closed its end (a write fails), when nothing more can be said.
//
// A line goes out directly from the calling thread when nothing else is queued or being
// written, through a write that cannot block: a pipe is opened a second time for that, without
// blocking (its other users keep theirs as it was), a socket is sent to without waiting, a
// regular file never waits. Whatever such a write leaves over goes to the writer, first.
//
// Large strings (64 KiB and more) that need no escaping, such as the base64 text of a
// screenshot, are not copied into the serialised line: the line is written as the text around
// them plus the strings in place, with one gathered write.
class ProtocolOutput {
 public:
  // Beyond this many bytes waiting to be written, waitForRoom() waits.
  static constexpr size_t kDefaultBound = 64u << 20;
  // The capacity asked for when the output is a pipe.
  static constexpr int kPreferredPipeCapacity = 1 << 20;

  explicit ProtocolOutput(int fd, size_t bound = kDefaultBound);
  // Writes what is queued (unless the host stopped reading), then ends the writer.
  ~ProtocolOutput();
  ProtocolOutput(const ProtocolOutput&) = delete;
  ProtocolOutput& operator=(const ProtocolOutput&) = delete;

  // {"id", "version", "ok", "result" | "error"} as one line.
  void response(const std::string& id, const JsonValue* result, const std::string* error);
  // The same with a result the line keeps until it is written (its large strings are written
  // in place, never copied).
  void response(const std::string& id, JsonValue&& result);
  // One event line, written as it is; or, when a front has its own form for events, handed
  // to its sink.
  void writeProtocolValue(const JsonObject& object);
  // Where events go instead of standard output. Set before the first request is read.
  using EventSink = std::function<void(const JsonObject& event)>;
  void setEventSink(EventSink sink) { eventSink_ = std::move(sink); }
  // What must be written down before the host can see a line (the --log file): run before
  // each line is handed in here, and by fronts with a channel of their own before each message
  // they send (beforeLine()). Set before the first request is read.
  void setBeforeLine(std::function<void()> hook) { beforeLine_ = std::move(hook); }
  void beforeLine() const {
    if (beforeLine_) beforeLine_();
  }
  // One object as one line, whatever the event sink (the messages of another front). The line
  // keeps the object until it is written: its large strings are written in place.
  void writeObject(JsonObject&& object);
  // One line of already serialised JSON text (without the line feed).
  void writeLine(std::string line);
  // Whole lines already serialised, each ending in a line feed, written together in one piece.
  void writeLines(std::string lines);
  // A response line as response() writes it, appended to out (line feed included).
  static void appendResponse(std::string& out, std::string_view id, const JsonValue* result,
                             const std::string* error);
  // A successful response whose result is already serialised JSON text.
  static void appendResultText(std::string& out, std::string_view id, std::string_view result);

  // Waits while more than the bound waits to be written (returns at once after the host
  // stopped reading).
  void waitForRoom() EXCLUDES(mutex_);
  // Waits until every line handed in so far has been written, or the host stopped reading.
  void flush() EXCLUDES(mutex_);
  // The same, giving up at deadline.
  void flushUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);
  // Bytes handed in and not yet written.
  size_t pendingBytes() EXCLUDES(mutex_);

  // Strings at least this long are written in place when they need no escaping.
  static constexpr size_t kInPlaceStringSize = 64 * 1024;

 private:
  // One serialised line; each in-place string goes at its offset of text. keep holds what the
  // in-place strings point into.
  struct Line {
    std::string text;
    JsonInPlaceStrings inPlace{kInPlaceStringSize, {}};
    JsonValue keep;
    size_t written = 0;  // bytes of it already written
    size_t size() const;
  };
  void submit(Line line) EXCLUDES(mutex_);
  // The pieces of the lines still to be written.
  static std::vector<iovec> piecesOf(std::vector<Line>& lines);
  // false when the host stopped reading.
  bool writeAll(std::vector<Line>& lines);
  // Writes what it can of line without waiting; -1 when the host stopped reading.
  ssize_t writeWithoutWaiting(Line& line);
  bool canWriteWithoutWaiting() const { return directFd_ >= 0 || socket_ || regularFile_; }
  void writerLoop() EXCLUDES(mutex_);

  const int fd_;
  const size_t bound_;
  bool regularFile_ = false;
  bool socket_ = false;
  int directFd_ = -1;  // the pipe opened again, not blocking

  Mutex mutex_;
  std::condition_variable work_;     // the writer: lines queued, or stopping
  std::condition_variable drained_;  // waitForRoom and flush: bytes written
  std::deque<Line> lines_ GUARDED_BY(mutex_);
  size_t pendingBytes_ GUARDED_BY(mutex_) = 0;  // queued plus the one being written
  bool writing_ GUARDED_BY(mutex_) = false;      // a line is being written (by anyone)
  bool broken_ GUARDED_BY(mutex_) = false;       // a write failed: the host is gone
  bool stopping_ GUARDED_BY(mutex_) = false;
  size_t writtenSinceTrim_ GUARDED_BY(mutex_) = 0;
  std::thread writer_ GUARDED_BY(mutex_);        // started when a line first has to wait
  EventSink eventSink_;                          // set before the reader starts, read-only afterwards
  std::function<void()> beforeLine_;             // the same
};

}  // namespace deskhand
