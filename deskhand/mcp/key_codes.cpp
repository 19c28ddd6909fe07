/*
 * Turns key names and text into virtual key codes with modifier flags. parseKeyCombination splits
 * a combination at "+", takes the parts before the last as modifiers and looks up the last as the
 * key; strokesForText goes through a text by UTF-16 units. Both use characterStroke for single
 * characters, but a combination keeps only the key code, so "A" is the bare key there and a
 * shifted one in text.
 */
#include "deskhand/mcp/key_codes.h"

#include <algorithm>
#include <array>
#include <utility>

#include "deskhand/core/unicode_text.h"

namespace deskhand::mcp {

namespace {

// Characters of the US layout: the unshifted character, the shifted one, and the key.
struct CharacterKey {
  char plain;
  char shifted;
  uint16_t keyCode;
};

// A character stands in the table once, so the first match is the only one. The size must follow
// the number of rows: with too few rows the rest would be zero-filled, and a NUL character would
// then match key 0.
constexpr std::array<CharacterKey, 47> kCharacterKeys = {{
    {'a', 'A', 0},   {'s', 'S', 1},   {'d', 'D', 2},   {'f', 'F', 3},   {'h', 'H', 4},   {'g', 'G', 5},
    {'z', 'Z', 6},   {'x', 'X', 7},   {'c', 'C', 8},   {'v', 'V', 9},   {'b', 'B', 11},  {'q', 'Q', 12},
    {'w', 'W', 13},  {'e', 'E', 14},  {'r', 'R', 15},  {'y', 'Y', 16},  {'t', 'T', 17},  {'1', '!', 18},
    {'2', '@', 19},  {'3', '#', 20},  {'4', '$', 21},  {'6', '^', 22},  {'5', '%', 23},  {'=', '+', 24},
    {'9', '(', 25},  {'7', '&', 26},  {'-', '_', 27},  {'8', '*', 28},  {'0', ')', 29},  {']', '}', 30},
    {'o', 'O', 31},  {'u', 'U', 32},  {'[', '{', 33},  {'i', 'I', 34},  {'p', 'P', 35},  {'l', 'L', 37},
    {'j', 'J', 38},  {'\'', '"', 39}, {'k', 'K', 40},  {';', ':', 41},  {'\\', '|', 42}, {',', '<', 43},
    {'/', '?', 44},  {'n', 'N', 45},  {'m', 'M', 46},  {'.', '>', 47},  {'`', '~', 50},
}};

// Named keys, lower-case.
constexpr std::pair<std::string_view, uint16_t> kNamedKeys[] = {
    {"return", 36},     {"enter", 36},       {"tab", 48},          {"space", 49},       {"delete", 51},
    {"backspace", 51},  {"escape", 53},      {"esc", 53},          {"forwarddelete", 117}, {"del", 117},
    {"home", 115},      {"end", 119},        {"pageup", 116},      {"pagedown", 121},   {"left", 123},
    {"right", 124},     {"down", 125},       {"up", 126},          {"arrowleft", 123},  {"arrowright", 124},
    {"arrowdown", 125}, {"arrowup", 126},    {"help", 114},        {"capslock", 57},    {"keypadenter", 76},
    {"f1", 122},        {"f2", 120},         {"f3", 99},           {"f4", 118},         {"f5", 96},
    {"f6", 97},         {"f7", 98},          {"f8", 100},          {"f9", 101},         {"f10", 109},
    {"f11", 103},       {"f12", 111},        {"f13", 105},         {"f14", 107},        {"f15", 113},
    {"f16", 106},       {"f17", 64},         {"f18", 79},          {"f19", 80},         {"f20", 90},
};

// "primary" is absent because its flag depends on the caller; parseKeyCombination resolves it
// before searching here.
constexpr std::pair<std::string_view, uint64_t> kModifiers[] = {
    {"shift", kShiftFlag},     {"ctrl", kControlFlag},   {"control", kControlFlag}, {"alt", kOptionFlag},
    {"option", kOptionFlag},   {"opt", kOptionFlag},     {"cmd", kCommandFlag},     {"command", kCommandFlag},
    {"meta", kCommandFlag},    {"super", kCommandFlag},
};

std::optional<KeyStroke> characterStroke(char c) {
  // These three are not in the character table. Other control characters fall through to nullopt.
  if (c == '\n') return KeyStroke{36, 0};
  if (c == '\t') return KeyStroke{48, 0};
  if (c == ' ') return KeyStroke{49, 0};
  for (const CharacterKey& key : kCharacterKeys) {
    if (key.plain == c) return KeyStroke{key.keyCode, 0};
    if (key.shifted == c) return KeyStroke{key.keyCode, kShiftFlag};
  }
  return std::nullopt;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  // Changes only A to Z, whatever the locale: 'S' (83) becomes 's' (115). Bytes of non-ASCII
  // characters pass unchanged.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::optional<KeyStroke> namedKey(std::string_view name) {
  // The size is in bytes, so "é", two bytes in UTF-8, takes the path for longer names and ends as
  // nullopt.
  if (name.size() == 1) {
    // A single character names its key; a capital letter means the letter's key, not shift.
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return characterStroke(c);
  }
  const std::string lower = asciiLower(name);
  for (const auto& [keyName, code] : kNamedKeys) {
    if (keyName == lower) return KeyStroke{code, 0};
  }
  return std::nullopt;
}

}  // namespace

std::optional<KeyStroke> parseKeyCombination(std::string_view combination, uint64_t primaryFlag) {
  // Split at "+", keeping a trailing "+" as the key itself ("cmd++", "+").
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound includes the size itself, so "a+" yields a last, empty part and is refused below
  // instead of passing as "a". An empty combination likewise yields one empty part; with no parts
  // at all the function would return key 0.
  while (start <= combination.size()) {
    size_t plus = combination.find('+', start);
    // For "cmd++" the first pass takes "cmd" and moves start to 4; the "+" found there is also the
    // last character, so it becomes the key.
    if (plus == start && plus + 1 == combination.size()) {  // the last part is "+"
      parts.push_back(combination.substr(start, 1));
      break;
    }
    if (plus == std::string_view::npos) {
      parts.push_back(combination.substr(start));
      break;
    }
    parts.push_back(combination.substr(start, plus - start));
    start = plus + 1;
  }
  KeyStroke stroke;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // Noted before trimming, which would lose it: the last part of "shift+ " trims to nothing and
    // is then set back to a space. A blank part in the middle stays empty and is refused.
    const bool blank = !part.empty() && part.find_first_not_of(' ') == std::string_view::npos;
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (blank && i + 1 == parts.size()) part = " ";  // the key is the space bar itself
    if (part.empty()) return std::nullopt;
    if (i + 1 < parts.size()) {
      const std::string lower = asciiLower(part);
      if (lower == "primary") {
        stroke.flags |= primaryFlag;
        continue;
      }
      auto modifier = std::find_if(std::begin(kModifiers), std::end(kModifiers),
                                   [&](const auto& m) { return m.first == lower; });
      if (modifier == std::end(kModifiers)) return std::nullopt;
      // Flags are combined with OR, so order and repetition of modifiers make no difference.
      stroke.flags |= modifier->second;
      continue;
    }
    // Modifier names are not among the keys, so "cmd" alone ends here as nullopt.
    std::optional<KeyStroke> key = namedKey(part);
    if (!key) return std::nullopt;
    // Only the code is taken. characterStroke finds "+" as the shifted form of key 24, and
    // dropping its flag gives the plain key that a combination means.
    stroke.keyCode = key->keyCode;
  }
  return stroke;
}

Typing strokesForText(std::string_view text) {
  Typing typing;
  std::u16string units = toUtf16(text);
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n') continue;  // CR LF types one Return
    // A lone CR is typed as Return too. The range test must come before the cast to char, which
    // would cut U+0161 down to 0x61 and type an "a".
    std::optional<KeyStroke> stroke =
        unit < 0x80 ? characterStroke(unit == u'\r' ? '\n' : static_cast<char>(unit)) : std::nullopt;
    if (stroke) {
      typing.strokes.push_back(*stroke);
      continue;
    }
    // A high surrogate is taken together with the unit after it, so an emoji such as U+1F600 (D83D
    // DE00) is reported whole, and i then moves past both units.
    const size_t length = (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size()) ? 2 : 1;
    std::string character = toUtf8(std::u16string_view(units).substr(i, length));
    // The loop carries on after an untypable character to gather them all, so strokes may hold
    // only part of the text. A caller must look at untypable before typing.
    if (typing.untypable.find(character) == std::string::npos) typing.untypable += character;
    i += length - 1;
  }
  return typing;
}

}  // namespace deskhand::mcp
