/*
 * Tests UTF-8 validation and UTF-16 conversion against byte sequences written out by hand.
 */
#include "deskhand/base/utf8.h"

#include <gtest/gtest.h>

namespace deskhand {
namespace {

TEST(Utf8, TellsWellFormedFromMalformed) {
  // f4 8f bf bf is U+10FFFF, the last valid code point; f4 90 80 80 below is the first value past
  // it.
  for (const char* good : {"", "plain", "caf\xc3\xa9", "\xe5\xaf\x86", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(isValidUtf8(good)) << good;
  }
  for (const char* bad : {"\xff", "\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe5\xaf",
                          "\xf0\x9f\x98"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
}

TEST(Utf8, ConvertsUtf16AndReplacesLoneSurrogates) {
  EXPECT_EQ(utf8FromUtf16(u"caf\u00e9 \u5bc6"), "caf\xc3\xa9 \xe5\xaf\x86");
  EXPECT_EQ(utf8FromUtf16(u"\U0001F600"), "\xf0\x9f\x98\x80");
  // The literal is split because a b right after \xbd would be read as another hex digit.
  EXPECT_EQ(utf8FromUtf16(std::u16string{u'a', char16_t(0xD83D), u'b'}), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(utf8FromUtf16(std::u16string{char16_t(0xDE00)}), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace deskhand
