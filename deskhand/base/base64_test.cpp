#include "deskhand/base/base64.h"

#include <gtest/gtest.h>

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

TEST(Base64, RejectsWhatIsNotBase64) {
  for (const char* text : {"TWF", "TW=u", "T===", "=TWF", "TWE=TWFu", "TW u", "TWF\n", "TWF-"}) {
    EXPECT_FALSE(base64Decode(text)) << text;
  }
}

}  // namespace
}  // namespace deskhand
