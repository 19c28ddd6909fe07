#include "deskhand/base/base64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DESKHAND_BASE64_X86 1
#endif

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

namespace base64_detail {

void encodePortable(const uint8_t* in, size_t size, char* out) {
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

#ifdef DESKHAND_BASE64_X86

bool avx2Supported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

// 24 input bytes become 32 characters per step, 12 bytes in each 128-bit lane:
//  1. two unaligned 16-byte loads (at 0 and 12) fill the lanes; only their first 12 bytes are
//     used, so a step needs 28 readable bytes and the last steps are left to the portable loop;
//  2. a byte shuffle puts each group of three bytes b0 b1 b2 into a 32-bit word as b1 b0 b2 b1,
//     so that its 16-bit halves are b0:b1 and b1:b2 read most significant byte first;
//  3. the four 6-bit values are moved to the four bytes of the word: in the low half, bits
//     15..10 (the first value) go to bits 5..0 by a high multiply by 2^6 and bits 9..4 (the
//     second) to bits 13..8 by a low multiply by 2^4; in the high half, bits 11..6 (the third)
//     go to bits 5..0 by a high multiply by 2^10 and bits 5..0 (the fourth) to bits 13..8 by a
//     low multiply by 2^8;
//  4. each value 0..63 becomes its character by adding the offset of its alphabet range
//     ('A' for 0..25, 'a' - 26 for 26..51, '0' - 52 for 52..61, then '+' - 62 and '/' - 63),
//     picked from a 16-entry table by a small range number: value - 51 saturated at zero
//     (0 for 0..51, 1..12 for 52..63), replaced by 13 where the value is below 26.
__attribute__((target("avx2"))) void encodeAvx2(const uint8_t* in, size_t size, char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i highMask = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i highMultiplier = _mm256_set1_epi32(0x04000040);
  const __m256i lowMask = _mm256_set1_epi32(0x003f03f0);
  const __m256i lowMultiplier = _mm256_set1_epi32(0x01000010);
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  const __m256i fiftyOne = _mm256_set1_epi8(51);
  const __m256i twentySix = _mm256_set1_epi8(26);
  const __m256i thirteen = _mm256_set1_epi8(13);
  size_t i = 0;
  while (size - i >= 28) {
    __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
    v = _mm256_shuffle_epi8(v, spread);
    __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(v, highMask), highMultiplier);
    __m256i low = _mm256_mullo_epi16(_mm256_and_si256(v, lowMask), lowMultiplier);
    __m256i values = _mm256_or_si256(high, low);
    __m256i range = _mm256_subs_epu8(values, fiftyOne);
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(twentySix, values), thirteen));
    __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    i += 24;
    out += 32;
  }
  // The upper halves of the vector registers are left dirty otherwise (the compiler puts no
  // clearing before the tail call below), and every later SSE instruction of this thread pays
  // for it: zlib compressed a capture at a third of its speed on a thread that had encoded one.
  _mm256_zeroupper();
  encodePortable(in + i, size - i, out);
}

#else

bool avx2Supported() { return false; }
void encodeAvx2(const uint8_t* in, size_t size, char* out) { encodePortable(in, size, out); }

#endif

}  // namespace base64_detail

void base64Encode(const uint8_t* in, size_t size, char* out) {
  if (base64_detail::avx2Supported()) {
    base64_detail::encodeAvx2(in, size, out);
  } else {
    base64_detail::encodePortable(in, size, out);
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
