/*
 * Checks the text functions on cases where bytes, code points and perceived characters disagree,
 * so that a byte-wise answer would be wrong. The inputs reach both the plain ASCII paths and the
 * ICU ones. One test cuts the same text on four threads at once, since the break iterator behind
 * the cut cannot be shared.
 */
#include "deskhand/core/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace deskhand {
namespace {

TEST(UnicodeText, LowercasesWithoutLocale) {
  EXPECT_EQ(unicodeLowercase("Text EDITOR"), "text editor");
  EXPECT_EQ(unicodeLowercase("\u00c9CRAN \u00dcBER"), "\u00e9cran \u00fcber");
  // Full mapping, not the Turkish one: I is i, and dotted capital I keeps its dot as a mark.
  EXPECT_EQ(unicodeLowercase("I"), "i");
  EXPECT_EQ(unicodeLowercase("\u0130"), "i\u0307");
  // A sigma that ends a word becomes U+03C2 and the others U+03C3, so the mapping has to see its
  // context, not single characters.
  EXPECT_EQ(unicodeLowercase("\u03a3\u039f\u03a6\u039f\u03a3"), "\u03c3\u03bf\u03c6\u03bf\u03c2");
  EXPECT_EQ(unicodeLowercase("\xff"), "\ufffd");
}

TEST(UnicodeText, TrimsUnicodeWhiteSpaceAndLineBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Editor \n", "Editor"},
      {"\u3000\u00a0Editor\u2028\u0085\t", "Editor"},
      {"\u2003a b\u205f", "a b"},
      {" \r\n ", ""},
      {"\u200bEditor", "\u200bEditor"},  // a zero-width space is not white space
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicodeTrimmed(in), out) << in;
}

TEST(UnicodeText, ComparesCanonicalEquivalents) {
  EXPECT_TRUE(canonicallyEqual("Caf\u00e9", "Cafe\u0301"));
  EXPECT_TRUE(canonicallyEqual(u"Caf\u00e9", u"Cafe\u0301"));
  EXPECT_FALSE(canonicallyEqual("Cafe", "Caf\u00e9"));
  EXPECT_FALSE(canonicallyEqual("a", "A"));
  EXPECT_TRUE(canonicallyContains("the cafe\u0301 menu", "caf\u00e9"));
  EXPECT_FALSE(canonicallyContains("api-key", "api key"));
}

TEST(UnicodeText, CutsAtUserPerceivedCharacters) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, 5 code points
  const std::string flag = "\U0001F1E8\U0001F1ED";
  const std::string ascii(500, 'x');
  EXPECT_EQ(graphemePrefix(ascii, 120), std::string(120, 'x'));
  // The family takes 18 bytes (three of 4 and two joiners of 3) yet counts as the 120th character,
  // so the cut falls at byte 137.
  EXPECT_EQ(graphemePrefix(std::string(119, 'x') + family + "tail", 120), std::string(119, 'x') + family);
  EXPECT_EQ(graphemePrefix(std::string(119, 'x') + "e\u0301\u0301z", 120), std::string(119, 'x') + "e\u0301\u0301");
  EXPECT_EQ(graphemePrefix(std::string(119, 'x') + "\r\nz", 120), std::string(119, 'x') + "\r\n");
  EXPECT_EQ(graphemePrefix(flag + flag + flag, 2), flag + flag);
  EXPECT_EQ(graphemePrefix(family, 1), family);
  EXPECT_EQ(graphemePrefix("short", 120), "short");
  // 120 characters of two bytes each are whole.
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += "\u00e9";
  // At 240 bytes the text is past the size shortcut, so ICU has to count it.
  EXPECT_EQ(graphemePrefix(accents, 120), accents);
  EXPECT_EQ(graphemePrefix(accents + "\u00e9", 120), accents);
}

TEST(UnicodeText, CutsConsistentlyOnManyThreads) {
  const std::string text = std::string(100, 'a') + "\U0001F4C8" + std::string(100, 'b') + "\u00e9";
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // 100 letters, the 4-byte U+1F4C8 and 19 more letters make 120 characters in 123 bytes.
        // The non-ASCII character comes early enough to force the ICU path on every call.
        if (graphemePrefix(text, 120) != text.substr(0, 100 + 4 + 19)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(UnicodeText, CountsUtf16Units) {
  // U+1F4C8 does not fit in 16 bits and takes a surrogate pair: 1 + 2 + 1 units.
  EXPECT_EQ(toUtf16("a\U0001F4C8b").size(), 4u);
  EXPECT_EQ(toUtf8(toUtf16("Caf\u00e9 \U0001F4C8")), "Caf\u00e9 \U0001F4C8");
  EXPECT_EQ(toUtf8(std::u16string(1, u'\xd800')), "\ufffd");
}

}  // namespace
}  // namespace deskhand
