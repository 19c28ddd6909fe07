#pragma once

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace deskhand {

inline constexpr size_t base64Length(size_t bytes) { return (bytes + 2) / 3 * 4; }

// Writes exactly base64Length(size) characters to out.
void base64Encode(const uint8_t* data, size_t size, char* out);

std::string base64Encode(const void* data, size_t size);

// The bytes of base64 text: groups of four characters of the standard alphabet, "=" padding
// only at the end; nullopt for anything else (other characters, white space, a length that is
// not a multiple of four).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace deskhand
