#pragma once

// Keys as a model names them ("cmd+shift+z", "Return", "é" is not one) turned into the
// service's key vocabulary: virtual key codes of the US keyboard layout and modifier flags.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deskhand::mcp {

inline constexpr uint64_t kShiftFlag = 0x20000;
inline constexpr uint64_t kControlFlag = 0x40000;
inline constexpr uint64_t kOptionFlag = 0x80000;
inline constexpr uint64_t kCommandFlag = 0x100000;

struct KeyStroke {
  uint16_t keyCode = 0;
  uint64_t flags = 0;
  friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

// One combination: modifiers and one key joined by "+" ("cmd+s", "shift+Tab", "ctrl+alt+F4",
// "+" itself, "space" or " "). Names are not case-sensitive. The modifier "primary" is the one
// the desktop's shortcuts use, given as primaryFlag (Control on Linux, Command on macOS).
// nullopt when a part is unknown or the key is missing.
std::optional<KeyStroke> parseKeyCombination(std::string_view combination, uint64_t primaryFlag = kControlFlag);

// The strokes that type text on a US layout (capitals and symbols with shift, line feeds as
// Return, tabs as Tab). On failure, nullopt and the characters that no key types.
struct Typing {
  std::vector<KeyStroke> strokes;
  std::string untypable;  // each character once, in the order met
};
Typing strokesForText(std::string_view text);

}  // namespace deskhand::mcp
