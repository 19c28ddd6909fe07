// The clipboard of the service's Mutter session, checked with another Wayland client
// (wl-copy, wl-paste).

#include <chrono>
#include <memory>
#include <string>

#include "deskhand/platform/gnome/gnome_pasteboard.h"
#include "gnome/gnome_media_support.h"

namespace deskhand::testing {
namespace {

// Writes and reads the clipboard through one Pasteboards object and compares the results with what
// wl-copy and wl-paste, run as separate processes, offer or receive. Items go in as pairs of type
// and data, under names such as public.html that the other client sees as MIME types. The tests
// share the object, which is built on first use from the program's Mutter session, so
// DESKHAND_REQUIRE_GNOME must come first: it ends a test that has no session to dereference.
platform::NewPasteboardItem item(std::vector<std::pair<std::string, std::string>> representations) {
  platform::NewPasteboardItem out;
  out.representations = std::move(representations);
  return out;
}

// The program's one clipboard facility (the session's clipboard is enabled once).
platform::Pasteboards& pasteboards() {
  static std::unique_ptr<platform::Pasteboards> boards = gnome::makeGnomePasteboards(*gnomeSession());
  return *boards;
}

std::optional<std::string> generalData(platform::Pasteboards& boards, const std::string& type) {
  auto items = boards.pasteboardItems(boards.generalPasteboard());
  // No answer and an empty list both count as nothing; otherwise the first item alone is asked.
  if (!items || items->empty()) return std::nullopt;
  return items->front()->dataForType(type);
}

TEST(GnomePasteboardTest, AWriteIsWhatAnotherClientPastes) {
  DESKHAND_REQUIRE_GNOME();
  platform::Pasteboards* boards = &pasteboards();
  const std::string text = "Grüße ✓ from the service";
  const std::string html = "<b>bold</b>";
  ASSERT_TRUE(boards->writeObjects(boards->generalPasteboard(),
                                   {item({{"public.utf8-plain-text", text}, {"public.html", html}})}));
  // This thread waits for wl-paste, so the data has to be served meanwhile; the timeout ends a
  // paste that gets no answer.
  EXPECT_EQ(commandOutput("timeout 10 wl-paste --no-newline"), text);
  EXPECT_EQ(commandOutput("timeout 10 wl-paste --no-newline --type text/html"), html);
  const std::string types = commandOutput("timeout 10 wl-paste --list-types");
  EXPECT_NE(types.find("text/plain;charset=utf-8"), std::string::npos) << types;
  EXPECT_NE(types.find("text/html"), std::string::npos) << types;
  // The service reads its own write back as it stands.
  EXPECT_EQ(generalData(*boards, "public.html"), html);
}

TEST(GnomePasteboardTest, AnotherClientsCopyIsReadAndAWriteReplacesIt) {
  DESKHAND_REQUIRE_GNOME();
  platform::Pasteboards* boards = &pasteboards();
  const std::string copied = "copied by wl-copy ☂";
  {
    // In the foreground wl-copy stays the process that copier holds, and it still offers its text
    // when the write below replaces it.
    DesktopApp copier({"wl-copy", "--foreground", copied});
    ASSERT_TRUE(waitUntil([&] { return generalData(*boards, "public.utf8-plain-text") == copied; },
                          std::chrono::seconds(10)))
        << generalData(*boards, "public.utf8-plain-text").value_or("(nothing)");
    ASSERT_TRUE(boards->writeObjects(boards->generalPasteboard(), {item({{"public.utf8-plain-text", "ours"}})}));
    EXPECT_EQ(commandOutput("timeout 10 wl-paste --no-newline"), "ours");
  }
  // Cleared: nothing to paste.
  boards->clearContents(boards->generalPasteboard());
  EXPECT_FALSE(boards->pasteboardItems(boards->generalPasteboard()).has_value());
  EXPECT_EQ(commandOutput("timeout 5 wl-paste --no-newline 2>/dev/null"), "");
}

}  // namespace
}  // namespace deskhand::testing
