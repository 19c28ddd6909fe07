#include "deskhand/base/json_writer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>

#include "deskhand/base/utf8.h"

namespace deskhand {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendReal(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[400];
  double magnitude = std::fabs(v);
  std::to_chars_result r;
  bool ordinary = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  if (ordinary) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v);
  }
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  out += text;
  // Keep a real recognisable as one: 100.0, not 100.
  if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  size_t runStart = 0;
  auto flush = [&](size_t end) { out.append(s.data() + runStart, end - runStart); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8SequenceLength(s, i);
      if (len != 0) {
        i += len;
        continue;
      }
      flush(i);
      out += "\xEF\xBF\xBD";
      ++i;
      runStart = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
    runStart = i;
  }
  flush(i);
  out.push_back('"');
}

void appendJson(std::string& out, const boost::json::value& value, JsonInPlaceStrings* inPlace) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, value.get_int64());
      out.append(buf, r.ptr);
      return;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, value.get_uint64());
      out.append(buf, r.ptr);
      return;
    }
    case boost::json::kind::double_: appendReal(out, value.get_double()); return;
    case boost::json::kind::string: {
      std::string_view s = value.get_string();
      if (inPlace && s.size() >= inPlace->minSize && isPlainJsonText(s)) {
        out.push_back('"');
        inPlace->at.emplace_back(out.size(), s);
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
        appendJson(out, element, inPlace);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: appendJson(out, value.get_object(), inPlace); return;
  }
}

void appendJson(std::string& out, const boost::json::object& object, JsonInPlaceStrings* inPlace) {
  out.push_back('{');
  bool first = true;
  for (const auto& member : object) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, member.key());
    out.push_back(':');
    appendJson(out, member.value(), inPlace);
  }
  out.push_back('}');
}

std::string toJson(const boost::json::value& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

bool isPlainJsonText(std::string_view s) {
  // Multi-megabyte strings (a screenshot's base64) pass through here: sixteen bytes at a time
  // where SSE2 is there (every x86-64), then byte by byte.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (n >= 64) {
    __m128i bad = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      // Signed: bytes from 0x80 up are negative, so "below a space" also finds them.
      bad = _mm_or_si128(bad, _mm_cmplt_epi8(v, space));
      bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, del));
      bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, quote));
      bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, backslash));
    }
    if (_mm_movemask_epi8(bad) != 0) return false;
    p += 64;
    n -= 64;
  }
#endif
  for (; n > 0; ++p, --n) {
    const unsigned char c = *p;
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace deskhand
