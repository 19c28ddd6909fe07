#include "deskhand/core/params.h"

#include <gtest/gtest.h>

namespace deskhand {
namespace {

JsonObject parse(const char* text) {
  bool ok = false;
  return parseJsonLine(text, ok).as_object();
}

TEST(Params, NumberReadsOnlyNumbersAndBooleans) {
  JsonObject p = parse(R"({"i":7,"d":-2.5,"t":true,"f":false,"s":"3","n":null,"a":[1],"o":{},"big":1e400})");
  const std::pair<const char*, double> cases[] = {
      {"i", 7}, {"d", -2.5}, {"t", 1}, {"f", 0}, {"s", 0}, {"n", 0}, {"a", 0}, {"o", 0}, {"missing", 0},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(number(p, key), expected) << key;
  EXPECT_TRUE(std::isinf(number(p, "big")));
}

TEST(Params, IntegerReaderTruncatesAndRejectsWhatDoesNotFit) {
  JsonObject p = parse(
      R"({"a":2.9,"b":-2.9,"c":4294967295,"d":4294967296,"e":-1,"f":-0.5,"g":1e400,"h":-1e400,"i":2147483647.9,"j":-2147483648.5})");
  EXPECT_EQ(integerParam<int32_t>(p, "a"), 2);
  EXPECT_EQ(integerParam<int32_t>(p, "b"), -2);
  EXPECT_EQ(integerParam<uint32_t>(p, "c"), 4294967295u);
  EXPECT_EQ(integerParam<uint32_t>(p, "d"), std::nullopt);
  EXPECT_EQ(integerParam<uint32_t>(p, "e"), std::nullopt);
  EXPECT_EQ(integerParam<uint32_t>(p, "f"), 0u);
  EXPECT_EQ(integerParam<int64_t>(p, "g"), std::nullopt);
  EXPECT_EQ(integerParam<int64_t>(p, "h"), std::nullopt);
  EXPECT_EQ(integerParam<int32_t>(p, "i"), 2147483647);
  EXPECT_EQ(integerParam<int32_t>(p, "j"), -2147483648);
  EXPECT_EQ(integerParam<int32_t>(p, "missing"), 0);
  EXPECT_EQ(truncatedInteger<int64_t>(9223372036854775807.0), std::nullopt);  // rounds to 2^63
  EXPECT_EQ(truncatedInteger<int64_t>(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(truncatedInteger<uint64_t>(18446744073709551615.0), std::nullopt);  // rounds to 2^64
  EXPECT_EQ(truncatedInteger<uint16_t>(65535.5), 65535);
  EXPECT_EQ(truncatedInteger<uint16_t>(65536), std::nullopt);
  EXPECT_EQ(truncatedInteger<int32_t>(std::nan("")), std::nullopt);
}

TEST(Params, StringAndBooleanReaders) {
  JsonObject p = parse(R"({"s":" x ","n":5,"t":true,"one":1,"zero":0.0,"two":2,"str":"true"})");
  EXPECT_EQ(stringParam(p, "s"), " x ");
  EXPECT_EQ(stringParam(p, "n"), std::nullopt);
  EXPECT_EQ(boolParam(p, "t"), true);
  EXPECT_EQ(boolParam(p, "one"), true);
  EXPECT_EQ(boolParam(p, "zero"), false);
  EXPECT_EQ(boolParam(p, "two"), std::nullopt);
  EXPECT_EQ(boolParam(p, "str"), std::nullopt);
  EXPECT_EQ(boolParam(p, "missing"), std::nullopt);
}

}  // namespace
}  // namespace deskhand
