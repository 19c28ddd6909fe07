// Input through the service's Mutter session, read back by the tests' own AT-SPI reader from
// real GTK 3 and GTK 4 applications.

#include <chrono>
#include <cstdio>
#include <string>

#include "deskhand/platform/gnome/gnome_input.h"
#include "deskhand/platform/gnome/gnome_input_keymap.h"
#include "gnome/gnome_media_support.h"

namespace deskhand::testing {
namespace {

using platform::Point;

// The form's places on the 1920x1080 monitor: the text view fills the top half, the button
// the bottom half.
constexpr Point kTextView{960, 270};
constexpr Point kButton{960, 810};

// The scalar values of well-formed UTF-8.
std::u32string scalars(const std::string& utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char b = static_cast<unsigned char>(utf8[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

std::u16string utf16(char32_t c) {
  if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
  c -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
}

void click(platform::Events& events, Point at) {
  auto down = events.createMouseEvent(platform::kEventLeftMouseDown, at, platform::kMouseButtonLeft);
  auto up = events.createMouseEvent(platform::kEventLeftMouseUp, at, platform::kMouseButtonLeft);
  events.postToHidTap(*down);
  events.postToHidTap(*up);
}

// Types text as the remote-input feature does: a press and a release per character.
void type(platform::Events& events, const std::string& utf8) {
  for (char32_t c : scalars(utf8)) {
    const std::u16string one = utf16(c);
    auto down = events.createKeyboardEvent(0, true);
    auto up = events.createKeyboardEvent(0, false);
    events.keyboardSetUnicodeString(*down, one);
    events.keyboardSetUnicodeString(*up, one);
    events.postToHidTap(*down);
    events.postToHidTap(*up);
  }
}

// What the reader sees in the form's text view: its text, or (GTK 4.8 gives no text through
// GetText) as many characters.
bool textViewShows(const GnomeForm& form, const std::string& expected) {
  boost::json::object row = form.textRow();
  const auto* text = row.if_contains("text");
  const auto* count = row.if_contains("count");
  if (text && text->is_string() && !text->as_string().empty()) return std::string(text->as_string()) == expected;
  const int64_t characters = static_cast<int64_t>(scalars(expected).size());
  return count && count->is_int64() && count->as_int64() == characters && characters > 0;
}

class GnomeInputTest : public ::testing::TestWithParam<int> {};

TEST_P(GnomeInputTest, TypedTextIsReadBackAsTyped) {
  DESKHAND_REQUIRE_GNOME();
  auto events = gnome::makeGnomeEvents(*gnomeSession(), {});
  GnomeForm form(GetParam(), "Typing " + std::to_string(GetParam()));
  ASSERT_TRUE(form.ready);
  click(*events, kTextView);
  // ASCII with shifted characters and white space, then characters beyond ASCII that the US
  // keymap lacks (é, ü, 中, an emoji beyond the BMP) and one it has (€).
  const std::string text = "Hello, World! ~`|\\ {1+2=3} \"quote\" \ttab é ü 中 € 😀 end";
  type(*events, text);
  EXPECT_TRUE(waitUntil([&] { return textViewShows(form, text); }, std::chrono::seconds(10)))
      << boost::json::serialize(form.textRow());
  EXPECT_EQ(events->failedCalls(), 0u);
}

TEST_P(GnomeInputTest, ClicksLandOnTheButton) {
  DESKHAND_REQUIRE_GNOME();
  auto events = gnome::makeGnomeEvents(*gnomeSession(), {});
  GnomeForm form(GetParam(), "Clicks " + std::to_string(GetParam()));
  ASSERT_TRUE(form.ready);
  // Two clicks, the second once the first has landed (together they would be a double click).
  click(*events, kButton);
  ASSERT_TRUE(waitUntil([&] { return form.hasButton("Clicks 1"); }, std::chrono::seconds(10)));
  click(*events, kButton);
  EXPECT_TRUE(waitUntil([&] { return form.hasButton("Clicks 2"); }, std::chrono::seconds(10)));
  ASSERT_TRUE(events->createEvent());
  EXPECT_EQ(events->location(*events->createEvent()).x, kButton.x);
}

TEST_P(GnomeInputTest, ThousandCharactersArriveInOrder) {
  DESKHAND_REQUIRE_GNOME();
  auto events = gnome::makeGnomeEvents(*gnomeSession(), {});
  GnomeForm form(GetParam(), "Speed " + std::to_string(GetParam()));
  ASSERT_TRUE(form.ready);
  click(*events, kTextView);
  std::string text;
  for (int i = 0; text.size() < 1000; ++i) text += "line" + std::to_string(i) + " The quick brown fox; ";
  text.resize(1000);
  const auto start = std::chrono::steady_clock::now();
  type(*events, text);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ figure ] GTK %d: 1000 characters posted in %.3f s (%.0f characters/s)\n", GetParam(), seconds,
              1000 / seconds);
  EXPECT_TRUE(waitUntil([&] { return textViewShows(form, text); }, std::chrono::seconds(20)))
      << boost::json::serialize(form.textRow());
}

// Characters the keymap may lack go through the Unicode entry, their digits in order.
TEST(GnomeInputKeymapTest, CharactersAsKeystrokes) {
  using gnome::Keysym;
  const Keysym ctrl = 0xffe3, shift = 0xffe1, space = 0x20;
  struct Case {
    char32_t c;
    std::vector<std::vector<Keysym>> held;
    std::vector<std::vector<Keysym>> taps;
  };
  const Case cases[] = {
      {U'a', {{}}, {{'a'}}},
      {U'~', {{}}, {{'~'}}},
      {U'\n', {{}}, {{0xff0d}}},
      {U'\t', {{}}, {{0xff09}}},
      {U'\u00e9', {{ctrl, shift}, {}}, {{'u'}, {'e', '9', space}}},
      {U'\u4e2d', {{ctrl, shift}, {}}, {{'u'}, {'4', 'e', '2', 'd', space}}},
      {U'\U0001F600', {{ctrl, shift}, {}}, {{'u'}, {'1', 'f', '6', '0', '0', space}}},
      {U'\u0001', {}, {}},
      {U'\u0085', {}, {}},
      {char32_t{0xD800}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<gnome::Keystrokes> strokes = gnome::keystrokesForCharacter(c.c);
    ASSERT_EQ(strokes.size(), c.taps.size()) << static_cast<uint32_t>(c.c);
    for (size_t i = 0; i < strokes.size(); ++i) {
      EXPECT_EQ(strokes[i].held, c.held[i]) << static_cast<uint32_t>(c.c);
      EXPECT_EQ(strokes[i].taps, c.taps[i]) << static_cast<uint32_t>(c.c);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Gtk, GnomeInputTest, ::testing::Values(3, 4),
                         [](const auto& info) { return "Gtk" + std::to_string(info.param); });

TEST(GnomeInputPostTest, PostsToAProcessNotInFrontAreRefusedAndSendNothing) {
  DESKHAND_REQUIRE_GNOME();
  GnomeForm form(3, "Refusal");
  ASSERT_TRUE(form.ready);
  int front = form.app.pid();
  auto events = gnome::makeGnomeEvents(*gnomeSession(), [&] { return std::optional<int32_t>(front); });
  click(*events, kTextView);
  auto key = [&](bool down) {
    auto e = events->createKeyboardEvent(0x00, down);  // "a"
    return e;
  };
  // In front: the key goes through.
  events->postToPid(form.app.pid(), *key(true));
  events->postToPid(form.app.pid(), *key(false));
  ASSERT_TRUE(waitUntil([&] { return textViewShows(form, "a"); }, std::chrono::seconds(10)))
      << boost::json::serialize(form.textRow());
  // Another process is in front: refused, and the form gets nothing.
  front = form.app.pid() + 100000;
  EXPECT_THROW(events->postToPid(form.app.pid(), *key(true)), gnome::BackgroundInputRefused);
  auto press = events->createMouseEvent(platform::kEventLeftMouseDown, kButton, platform::kMouseButtonLeft);
  EXPECT_THROW(events->postToPid(form.app.pid(), *press), gnome::BackgroundInputRefused);
  front = form.app.pid();
  type(*events, "b");
  ASSERT_TRUE(waitUntil([&] { return textViewShows(form, "ab"); }, std::chrono::seconds(10)));
  EXPECT_TRUE(form.hasButton("Clicks 0"));
}

TEST(GnomeInputPostTest, FinishReleasesHeldKeysAndButtons) {
  DESKHAND_REQUIRE_GNOME();
  GnomeForm form(3, "Held");
  ASSERT_TRUE(form.ready);
  {
    auto events = gnome::makeGnomeEvents(*gnomeSession(), {});
    click(*events, kTextView);
    // Shift (virtual key 0x38) held down, and the button pressed on the button, then the end.
    events->postToHidTap(*events->createKeyboardEvent(0x38, true));
    events->postToHidTap(*events->createMouseEvent(platform::kEventLeftMouseDown, kButton, platform::kMouseButtonLeft));
    events->finish();
    // Posts after the end do nothing.
    events->postToHidTap(*events->createKeyboardEvent(0x00, true));
  }
  // The release of the button was a click; and a fresh "a" is typed without shift.
  EXPECT_TRUE(waitUntil([&] { return form.hasButton("Clicks 1"); }, std::chrono::seconds(10)));
  auto events = gnome::makeGnomeEvents(*gnomeSession(), {});
  click(*events, kTextView);
  events->postToHidTap(*events->createKeyboardEvent(0x00, true));
  events->postToHidTap(*events->createKeyboardEvent(0x00, false));
  EXPECT_TRUE(waitUntil([&] { return textViewShows(form, "a"); }, std::chrono::seconds(10)))
      << boost::json::serialize(form.textRow());
}

}  // namespace
}  // namespace deskhand::testing
