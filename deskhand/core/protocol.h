#pragma once

#include <functional>

// The protocol channel: response and event lines on standard output.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/core/json.h"

namespace deskhand {

inline constexpr int64_t protocolVersion = 1;

// Writes whole lines to one file descriptor. Every line is serialised first, then written and
// flushed under protocolOutputLock, so lines never interleave.
//
// Large strings (64 KiB and more) that need no escaping, such as the base64 text of a
// screenshot, are not copied into the serialised line: the line is written as the text around
// them plus the strings in place, with one gathered write under the lock.
class ProtocolOutput {
 public:
  explicit ProtocolOutput(int fd) : fd_(fd) {}

  // {"id", "version", "ok", "result" | "error"} as one line.
  void response(const std::string& id, const JsonValue* result, const std::string* error);
  // One event line, written as it is; or, when a front has its own form for events, handed
  // to its sink.
  void writeProtocolValue(const JsonObject& object);
  // Where events go instead of standard output. Set before the first request is read.
  using EventSink = std::function<void(const JsonObject& event)>;
  void setEventSink(EventSink sink) { eventSink_ = std::move(sink); }
  // One object as one line, whatever the event sink (the messages of another front).
  void writeObject(const JsonObject& object);
  // One line of already serialised JSON text (without the line feed).
  void writeLine(std::string line);

  // Strings at least this long are written in place when they need no escaping.
  static constexpr size_t kInPlaceStringSize = 64 * 1024;

 private:
  // Serialised text with strings to write in place: each goes at its offset of text.
  struct Pieces {
    std::string text;
    JsonInPlaceStrings inPlace{kInPlaceStringSize, {}};
  };
  void writePieces(Pieces& pieces) EXCLUDES(protocolOutputLock);

  int fd_;
  EventSink eventSink_;  // written before the reader starts, read-only afterwards
  Mutex protocolOutputLock;
};

}  // namespace deskhand
