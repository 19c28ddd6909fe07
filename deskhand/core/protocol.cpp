#include "deskhand/core/protocol.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/uio.h>
#include <unistd.h>

namespace deskhand {

bool isPlainJsonText(std::string_view s) {
  // Branch-free over blocks so that the compiler vectorises it; multi-megabyte strings pass
  // through here at memory speed.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  constexpr size_t kBlock = 256;
  while (n > 0) {
    size_t m = std::min(n, kBlock);
    unsigned bad = 0;
    for (size_t i = 0; i < m; ++i) {
      unsigned char c = p[i];
      bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c >= 0x7f) |
             static_cast<unsigned>(c == '"') | static_cast<unsigned>(c == '\\');
    }
    if (bad) return false;
    p += m;
    n -= m;
  }
  return true;
}

void ProtocolOutput::response(const std::string& id, const JsonValue* result, const std::string* error) {
  Pieces pieces;
  std::string& line = pieces.text;
  line.reserve(64);
  line += "{\"id\":";
  appendJsonString(line, id);
  line += ",\"version\":1,\"ok\":";
  line += error ? "false" : "true";
  if (result) {
    line += ",\"result\":";
    appendValue(pieces, *result);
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
  appendObject(pieces, object);  // not as a value: that would copy the whole object first
  writePieces(pieces);
}

void ProtocolOutput::writeLine(std::string line) {
  Pieces pieces;
  pieces.text = std::move(line);
  writePieces(pieces);
}

void ProtocolOutput::appendValue(Pieces& pieces, const JsonValue& value) {
  std::string& out = pieces.text;
  switch (value.kind()) {
    case boost::json::kind::string: {
      std::string_view s = value.get_string();
      if (s.size() >= kInPlaceStringSize && isPlainJsonText(s)) {
        out.push_back('"');
        pieces.splices.emplace_back(out.size(), s);
        out.push_back('"');
      } else {
        appendJsonString(out, s);
      }
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(pieces, element);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: return appendObject(pieces, value.get_object());
    default: appendJson(out, value); return;
  }
}

void ProtocolOutput::appendObject(Pieces& pieces, const JsonObject& object) {
  std::string& out = pieces.text;
  out.push_back('{');
  bool first = true;
  for (const auto& member : object) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, member.key());
    out.push_back(':');
    appendValue(pieces, member.value());
  }
  out.push_back('}');
}

void ProtocolOutput::writePieces(Pieces& pieces) {
  pieces.text.push_back('\n');
  std::vector<iovec> parts;
  parts.reserve(pieces.splices.size() * 2 + 1);
  size_t from = 0;
  for (const auto& [offset, s] : pieces.splices) {
    if (offset > from) parts.push_back({pieces.text.data() + from, offset - from});
    if (!s.empty()) parts.push_back({const_cast<char*>(s.data()), s.size()});
    from = offset;
  }
  parts.push_back({pieces.text.data() + from, pieces.text.size() - from});

  std::lock_guard<std::mutex> lock(protocolOutputLock);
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
