#pragma once

// The protocol channel: response and event lines on standard output.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "deskhand/core/json.h"

namespace deskhand {

inline constexpr int64_t protocolVersion = 1;

// Writes whole lines to one file descriptor. Every line is serialised first, then written and
// flushed under protocolOutputLock, so lines never interleave.
class ProtocolOutput {
 public:
  explicit ProtocolOutput(int fd) : fd_(fd) {}

  // {"id", "version", "ok", "result" | "error"} as one line.
  void response(const std::string& id, const JsonValue* result, const std::string* error);
  // One event line, written as it is.
  void writeProtocolValue(const JsonObject& object);
  // One line of already serialised JSON text (without the line feed).
  void writeLine(std::string line);

 private:
  int fd_;
  std::mutex protocolOutputLock;
};

}  // namespace deskhand
