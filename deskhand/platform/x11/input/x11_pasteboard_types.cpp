/*
 * Maps pasteboard types to selection targets and back through one constant table, and converts
 * UTF-8 text for the target that carries Latin-1. Names outside the table pass through unchanged,
 * except that an unlisted target without a slash has no type. The order of targets inside an entry
 * is the order of preference, for serving and for reading.
 */
#include "deskhand/platform/x11/input/x11_pasteboard_types.h"

#include <algorithm>

namespace deskhand::x11 {

namespace {

constexpr const char* kPlainText = "public.utf8-plain-text";

struct TypeTargets {
  const char* type;
  std::vector<const char*> targets;  // served in this order; read in this order too
};

// Built at the first call and kept until the process ends, so no order of destruction at exit can
// take it away from a caller.
const std::vector<TypeTargets>& table() {
  static const auto* types = new std::vector<TypeTargets>{
      {kPlainText, {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"}},
      {"public.html", {"text/html"}},
      {"public.rtf", {"text/rtf", "application/rtf"}},
      {"public.png", {"image/png"}},
      {"public.jpeg", {"image/jpeg"}},
      {"public.tiff", {"image/tiff"}},
      {"com.compuserve.gif", {"image/gif"}},
      {"com.microsoft.bmp", {"image/bmp"}},
      {"public.svg-image", {"image/svg+xml"}},
      {"com.adobe.pdf", {"application/pdf"}},
      {"public.file-url", {"text/uri-list"}},
  };
  return *types;
}

}  // namespace

std::vector<std::string> targetsForType(const std::string& type) {
  for (const TypeTargets& entry : table()) {
    if (type == entry.type) return {entry.targets.begin(), entry.targets.end()};
  }
  return {type};
}

std::optional<std::string> typeForTarget(const std::string& target) {
  for (const TypeTargets& entry : table()) {
    for (const char* t : entry.targets) {
      if (target == t) return std::string(entry.type);
    }
  }
  if (target.find('/') != std::string::npos) return target;
  return std::nullopt;
}

std::vector<std::string> readableTargets(const std::string& type, const std::vector<std::string>& offered) {
  std::vector<std::string> out;
  for (const std::string& target : targetsForType(type)) {
    // In the table's order, so that TEXT (whose encoding the owner chooses) comes last.
    if (std::find(offered.begin(), offered.end(), target) != offered.end()) out.push_back(target);
  }
  return out;
}

bool isLatin1Target(const std::string& target) { return target == "STRING"; }

std::string utf8ToLatin1(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the length. A stray continuation byte, or a byte of 0xF8 and above,
    // gives 0, which counts as malformed.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = length != 0 && i + length <= utf8.size();
    char32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (!valid) {
      out += '?';
      // Only one byte is skipped, so decoding resumes at the very next one: the bytes C3 41 give
      // "?A".
      ++i;
      continue;
    }
    // C3 A9 becomes the single byte E9, while E2 82 AC (U+20AC) becomes '?'.
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    i += length;
  }
  return out;
}

}  // namespace deskhand::x11
