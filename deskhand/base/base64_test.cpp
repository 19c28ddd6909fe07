#include "deskhand/base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

namespace deskhand {
namespace {

TEST(Base64, EncodesAndDecodesEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  for (size_t n = 0; n <= bytes.size(); ++n) {
    std::string text = base64Encode(bytes.data(), n);
    EXPECT_EQ(text.size(), base64Length(n));
    EXPECT_EQ(base64Decode(text), bytes.substr(0, n)) << n;
  }
  EXPECT_EQ(base64Encode("Man", 3), "TWFu");
  EXPECT_EQ(base64Encode("Ma", 2), "TWE=");
  EXPECT_EQ(base64Decode("TQ=="), "M");
}

// Both encoders on random bytes, at every length up to past two vector steps and at every
// start offset within a vector, each into a buffer of exactly the text's size (so that the
// address sanitizer sees any access past either end), then on one long run.
TEST(Base64, VectorAndPortableEncodersWriteTheSameText) {
  std::mt19937 random(20240613);
  std::vector<uint8_t> bytes(1 << 16);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  const bool avx2 = base64_detail::avx2Supported();
  if (!avx2) std::printf("this CPU has no AVX2: only the portable encoder is checked\n");
  auto check = [&](size_t offset, size_t n) {
    std::vector<uint8_t> input(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                               bytes.begin() + static_cast<std::ptrdiff_t>(offset + n));
    std::string portable(base64Length(n), '\0'), vector(base64Length(n), '\0');
    base64_detail::encodePortable(input.data(), n, portable.data());
    if (avx2) base64_detail::encodeAvx2(input.data(), n, vector.data());
    std::string expected(reinterpret_cast<const char*>(input.data()), n);
    ASSERT_EQ(base64Decode(portable), expected) << "offset " << offset << " length " << n;
    if (avx2) {
      ASSERT_EQ(vector, portable) << "offset " << offset << " length " << n;
    }
    EXPECT_EQ(base64Encode(input.data(), n), portable);
  };
  for (size_t offset = 0; offset < 32; ++offset) {
    for (size_t n = 0; n <= 100; ++n) check(offset, n);
  }
  check(3, bytes.size() - 3);
}

#if defined(__x86_64__)
// Whether the upper halves of the vector registers are in use (dirty) in this thread, read
// from the processor (XGETBV with ECX=1); nullopt where the processor cannot say.
std::optional<bool> upperVectorStateInUse() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__builtin_cpu_supports("avx")) return std::nullopt;
  asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0xd), "c"(1));
  if ((eax & 4) == 0) return std::nullopt;  // no XGETBV with ECX=1
  uint32_t low = 0, high = 0;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(1));
  return (low & 4) != 0;  // bit 2: the AVX state
}

// A thread that encoded with the vector encoder must not be left with the upper halves of its
// vector registers dirty: every SSE instruction it runs afterwards (zlib compressing the next
// capture) would pay for it.
TEST(Base64, VectorEncoderLeavesTheVectorStateClean) {
  if (!base64_detail::avx2Supported()) GTEST_SKIP() << "no AVX2";
  std::vector<uint8_t> input(4096, 0xa5);
  std::string text(base64Length(input.size()), '\0');
  base64_detail::encodeAvx2(input.data(), input.size(), text.data());
  const std::optional<bool> dirty = upperVectorStateInUse();
  if (!dirty) GTEST_SKIP() << "the processor does not report its vector state";
  EXPECT_FALSE(*dirty);
}
#endif

TEST(Base64, RejectsWhatIsNotBase64) {
  for (const char* text : {"TWF", "TW=u", "T===", "=TWF", "TWE=TWFu", "TW u", "TWF\n", "TWF-"}) {
    EXPECT_FALSE(base64Decode(text)) << text;
  }
}

}  // namespace
}  // namespace deskhand
