#include "deskhand/base/base64.h"

#include <array>
#include <cstring>

namespace deskhand {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit group, in memory order.
struct PairTable {
  std::array<uint16_t, 4096> pairs{};
  constexpr PairTable() {
    for (unsigned i = 0; i < 4096; ++i) {
      auto hi = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]));
      auto lo = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[i & 63]));
      pairs[i] = static_cast<uint16_t>(hi | (lo << 8));  // little-endian: hi is the first byte
    }
  }
};
constexpr PairTable kPairs;

inline uint64_t loadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

}  // namespace

void base64Encode(const uint8_t* in, size_t size, char* out) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the pair table is laid out for little-endian stores");
  const uint16_t* pairs = kPairs.pairs.data();
  size_t i = 0;
  // 12 input bytes -> 16 characters per round, reading 8 bytes at a time (2 spare).
  while (size - i >= 14) {
    uint64_t a = loadBigEndian64(in + i);
    uint64_t b = loadBigEndian64(in + i + 6);
    uint64_t x = uint64_t{pairs[(a >> 52) & 0xFFF]} | uint64_t{pairs[(a >> 40) & 0xFFF]} << 16 |
                 uint64_t{pairs[(a >> 28) & 0xFFF]} << 32 | uint64_t{pairs[(a >> 16) & 0xFFF]} << 48;
    uint64_t y = uint64_t{pairs[(b >> 52) & 0xFFF]} | uint64_t{pairs[(b >> 40) & 0xFFF]} << 16 |
                 uint64_t{pairs[(b >> 28) & 0xFFF]} << 32 | uint64_t{pairs[(b >> 16) & 0xFFF]} << 48;
    std::memcpy(out, &x, 8);
    std::memcpy(out + 8, &y, 8);
    i += 12;
    out += 16;
  }
  while (size - i >= 3) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    uint16_t p0 = pairs[v >> 12];
    uint16_t p1 = pairs[v & 0xFFF];
    std::memcpy(out, &p0, 2);
    std::memcpy(out + 2, &p1, 2);
    i += 3;
    out += 4;
  }
  size_t rest = size - i;
  if (rest == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
  } else if (rest == 2) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = '=';
  }
}

std::string base64Encode(const void* data, size_t size) {
  std::string out(base64Length(size), '\0');
  base64Encode(static_cast<const uint8_t*>(data), size, out.data());
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        values[k] = 0;
        ++padding;
      } else if (padding > 0 || (values[k] = digit(c)) < 0) {
        return std::nullopt;
      }
    }
    uint32_t bits = (uint32_t(values[0]) << 18) | (uint32_t(values[1]) << 12) | (uint32_t(values[2]) << 6) |
                    uint32_t(values[3]);
    out += static_cast<char>((bits >> 16) & 0xff);
    if (padding < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

}  // namespace deskhand
