#pragma once

// Unicode text rules shared by the subsystems, all done with ICU: locale-independent
// lower-casing, canonical equivalence, cuts at user-perceived characters, Unicode white-space
// trimming and UTF-16 conversion. Strings are UTF-8 unless the type says otherwise; invalid
// UTF-8 is read as U+FFFD. Every function is thread-safe; the ICU objects they need are built
// once per process (and cloned once per thread where ICU requires it).

#include <cstddef>
#include <string>
#include <string_view>

namespace deskhand {

// The full Unicode lower-case mapping, independent of any locale.
std::string unicodeLowercase(std::string_view text);

// The text without its leading and trailing white space and line breaks (the Unicode
// White_Space property).
std::string unicodeTrimmed(std::string_view text);

// Whether two texts are canonically equivalent (precomposed and decomposed forms of the same
// text are equal).
bool canonicallyEqual(std::string_view a, std::string_view b);
bool canonicallyEqual(std::u16string_view a, std::u16string_view b);

// Whether text contains needle, comparing canonically equivalent sequences as equal.
bool canonicallyContains(std::string_view text, std::string_view needle);

// The first maxCharacters user-perceived characters (extended grapheme clusters) of text;
// text itself when it has no more than that.
std::string graphemePrefix(std::string_view text, size_t maxCharacters);

// UTF-16 code units of a UTF-8 text, and back (a lone surrogate becomes U+FFFD).
std::u16string toUtf16(std::string_view text);
std::string toUtf8(std::u16string_view text);

}  // namespace deskhand
