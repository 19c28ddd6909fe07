#include "deskhand/core/protocol.h"

#include <algorithm>
#include <string>
#include <cerrno>
#include <climits>
#include <sys/uio.h>
#include <unistd.h>

namespace deskhand {

void ProtocolOutput::response(const std::string& id, const JsonValue* result, const std::string* error) {
  Pieces pieces;
  std::string& line = pieces.text;
  line.reserve(64);
  line += "{\"id\":";
  appendJsonString(line, id);
  line += ",\"version\":";
  line += std::to_string(protocolVersion);
  line += ",\"ok\":";
  line += error ? "false" : "true";
  if (result) {
    line += ",\"result\":";
    appendJson(line, *result, &pieces.inPlace);
  }
  if (error) {
    line += ",\"error\":";
    appendJsonString(line, *error);
  }
  line += '}';
  writePieces(pieces);
}

void ProtocolOutput::writeProtocolValue(const JsonObject& object) {
  if (eventSink_) return eventSink_(object);
  writeObject(object);
}

void ProtocolOutput::writeObject(const JsonObject& object) {
  Pieces pieces;
  appendJson(pieces.text, object, &pieces.inPlace);
  writePieces(pieces);
}

void ProtocolOutput::writeLine(std::string line) {
  Pieces pieces;
  pieces.text = std::move(line);
  writePieces(pieces);
}

void ProtocolOutput::writePieces(Pieces& pieces) {
  pieces.text.push_back('\n');
  std::vector<iovec> parts;
  parts.reserve(pieces.inPlace.at.size() * 2 + 1);
  size_t from = 0;
  for (const auto& [offset, s] : pieces.inPlace.at) {
    if (offset > from) parts.push_back({pieces.text.data() + from, offset - from});
    if (!s.empty()) parts.push_back({const_cast<char*>(s.data()), s.size()});
    from = offset;
  }
  parts.push_back({pieces.text.data() + from, pieces.text.size() - from});

  MutexLock lock(protocolOutputLock);
  iovec* next = parts.data();
  size_t left = parts.size();
  while (left > 0) {
    ssize_t n = ::writev(fd_, next, static_cast<int>(std::min<size_t>(left, IOV_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the host stopped reading; nothing more can be said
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
}

}  // namespace deskhand
