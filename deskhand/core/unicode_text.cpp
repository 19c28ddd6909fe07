/*
 * Compares, lower-cases, trims, cuts and converts text with ICU, trying first the cheaper paths
 * where plain bytes settle the answer. Comparison and search decompose both sides to NFD before
 * matching, while trimming walks the UTF-8 bytes directly. The normalizer is shared by the
 * threads, but each thread cuts with its own clone of the break iterator.
 */
#include "deskhand/core/unicode_text.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "deskhand/base/utf8.h"

namespace deskhand {

namespace {

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// ICU lengths are int32_t, so longer input is cut at INT32_MAX bytes; a bare cast could turn the
// length negative.
icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(
                                                                        std::min<size_t>(text.size(), INT32_MAX))));
}

// A read-only alias of UTF-16 units (no copy).
icu::UnicodeString aliasOf(std::u16string_view text) {
  return icu::UnicodeString(false, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX)));
}

const icu::Normalizer2& nfd() {
  // ICU's normalizer instances are process-wide singletons, immutable and thread-safe.
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || !n) throw std::runtime_error("ICU: no NFD normalizer");
    return n;
  }();
  return *instance;
}

icu::UnicodeString decomposed(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = nfd().normalize(text, status);
  // When normalization fails, the text is compared as it stands.
  return U_FAILURE(status) ? text : out;
}

// Break iterators are not thread-safe: one prototype built once, one clone per thread.
icu::BreakIterator& characterBreaks() {
  static const icu::BreakIterator* prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::BreakIterator* it = icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status);
    if (U_FAILURE(status) || !it) throw std::runtime_error("ICU: no character break iterator");
    return it;
  }();
  thread_local std::unique_ptr<icu::BreakIterator> perThread(prototype->clone());
  return *perThread;
}

// U8_NEXT and U8_PREV give a negative value for ill-formed bytes, which therefore count as text
// and stop the trimming.
bool isWhiteSpace(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string unicodeLowercase(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString s = fromUtf8(text);
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string unicodeTrimmed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!isWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  // Stopping at begin covers text that is all white space: for " \r\n " begin is already 4, so the
  // result is empty.
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (!isWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isAscii(a) && isAscii(b)) return false;  // ASCII is its own canonical form
  return decomposed(fromUtf8(a)) == decomposed(fromUtf8(b));
}

bool canonicallyEqual(std::u16string_view a, std::u16string_view b) {
  if (a == b) return true;
  return decomposed(aliasOf(a)) == decomposed(aliasOf(b));
}

bool canonicallyContains(std::string_view text, std::string_view needle) {
  // A byte match is enough, and an empty needle is found here at once.
  if (text.find(needle) != std::string_view::npos) return true;
  if (isAscii(text) && isAscii(needle)) return false;
  return decomposed(fromUtf8(text)).indexOf(decomposed(fromUtf8(needle))) >= 0;
}

std::string graphemePrefix(std::string_view text, size_t maxCharacters) {
  // At most one character per byte: short texts are whole.
  if (text.size() <= maxCharacters) return std::string(text);
  // Plain ASCII is one character per byte, except CR LF; an ASCII byte never extends the
  // character before it, so the cut after maxCharacters bytes is exact.
  bool plain = true;
  // The byte at maxCharacters is in range, as the text is longer than that. It is checked too
  // because a non-ASCII one could start a combining mark belonging to the last character kept. A
  // CR there is harmless, since it lies beyond the cut.
  for (size_t i = 0; i <= maxCharacters && plain; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    plain = c < 0x80 && (c != '\r' || i == maxCharacters);
  }
  if (plain) return std::string(text.substr(0, maxCharacters));

  UErrorCode status = U_ZERO_ERROR;
  UText utext = UTEXT_INITIALIZER;
  utext_openUTF8(&utext, text.data(), static_cast<int64_t>(std::min<size_t>(text.size(), INT32_MAX)), &status);
  if (U_FAILURE(status)) return std::string(text);
  icu::BreakIterator& breaks = characterBreaks();
  breaks.setText(&utext, status);
  // The whole text stays the result if ICU fails or the text ends before maxCharacters is reached.
  size_t cut = text.size();
  if (U_SUCCESS(status)) {
    int32_t position = breaks.first();
    // Each next() gives the end of one more character: with three 8-byte flags and a maximum of 2,
    // position goes 0, 8, 16 and the cut falls at 16.
    for (size_t n = 0; n < maxCharacters && position != icu::BreakIterator::DONE; ++n) {
      position = breaks.next();
    }
    // UTF-8 UText indexes are byte offsets.
    if (position != icu::BreakIterator::DONE) cut = static_cast<size_t>(position);
  }
  utext_close(&utext);
  return std::string(text.substr(0, cut));
}

std::u16string toUtf16(std::string_view text) {
  // Each ASCII byte is one UTF-16 unit of the same value, so the bytes widen directly.
  if (isAscii(text)) return std::u16string(text.begin(), text.end());
  icu::UnicodeString s = fromUtf8(text);
  return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

std::string toUtf8(std::u16string_view text) { return utf8FromUtf16(text); }

}  // namespace deskhand
