#pragma once

// UTF-8 at the byte level: what every layer needs without a Unicode library (the simulated
// desktop, the JSON writer, the service's text rules).

#include <cstddef>
#include <string>
#include <string_view>

namespace deskhand {

// The length of the well-formed UTF-8 sequence that starts at s[i] (1 for ASCII), or 0 when
// none does there (a stray continuation byte, an overlong form, a surrogate, a value beyond
// U+10FFFF, a truncated sequence).
size_t utf8SequenceLength(std::string_view s, size_t i);

// Whether the whole text is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

// Appends the UTF-8 form of one code point.
void appendUtf8(std::string& out, char32_t c);

// The scalar value whose UTF-16 form starts at text[i], i moved past it; an unpaired surrogate
// gives U+FFFD. i must be inside the text.
char32_t nextScalarOfUtf16(std::u16string_view text, size_t& i);

// UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8FromUtf16(std::u16string_view text);

// The text with its backslashes doubled and its control characters (C0, DEL and, in UTF-8, C1)
// written as JSON string escapes ("\n", "\u0001"), so that a message naming a file, a member or
// an argument stays one line whatever those names hold.
std::string oneLine(std::string_view text);

}  // namespace deskhand
