#include "deskhand/core/protocol.h"

#include <cerrno>
#include <unistd.h>

namespace deskhand {

void ProtocolOutput::response(const std::string& id, const JsonValue* result, const std::string* error) {
  std::string line;
  line.reserve(64);
  line += "{\"id\":";
  appendJsonString(line, id);
  line += ",\"version\":1,\"ok\":";
  line += error ? "false" : "true";
  if (result) {
    line += ",\"result\":";
    appendJson(line, *result);
  }
  if (error) {
    line += ",\"error\":";
    appendJsonString(line, *error);
  }
  line += '}';
  writeLine(std::move(line));
}

void ProtocolOutput::writeProtocolValue(const JsonObject& object) {
  std::string line;
  appendJson(line, object);
  writeLine(std::move(line));
}

void ProtocolOutput::writeLine(std::string line) {
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(protocolOutputLock);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the host stopped reading; nothing more can be said
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace deskhand
