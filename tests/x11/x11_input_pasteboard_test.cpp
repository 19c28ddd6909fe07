// The clipboard on a real desktop: snapshot and restore through the service while another
// client (xclip) owns the selection, reads it back, and takes it over.

#include <fstream>

#include "deskhand/base/base64.h"
#include "deskhand/pasteboard/pasteboard_methods.h"
#include "x11/x11_input_desktop.h"

namespace deskhand::x11test {
namespace {

class X11PasteboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DESKHAND_REQUIRE_DESKTOP();
    service_ = std::make_unique<InputHarness>();
    snapshots_ = std::make_unique<PasteboardSnapshots>(service_->platform());
  }

  // xclip owning the clipboard with these bytes, in the foreground until it loses it.
  std::unique_ptr<DesktopApp> xclipOwning(const std::string& data, const std::string& target = "UTF8_STRING") {
    const std::string path = std::string(std::getenv("DESKHAND_DESKTOP_DIR")) + "/clip-" + std::to_string(files_++);
    std::ofstream(path, std::ios::binary) << data;
    auto owner = std::make_unique<DesktopApp>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", path});
    EXPECT_TRUE(waitUntil([&] { return clipboardText(target) == data; }, 10s)) << "xclip did not take the clipboard";
    return owner;
  }

  int64_t call(JsonValue (*method)(PasteboardSnapshots&, const JsonObject&), const std::string& name) {
    JsonValue result = method(*snapshots_, JsonObject{{"name", name}});
    return result.as_object().at("items").as_int64();
  }

  std::unique_ptr<InputHarness> service_;
  std::unique_ptr<PasteboardSnapshots> snapshots_;
  int files_ = 0;
};

TEST_F(X11PasteboardTest, SnapshotAndRestoreGiveAnotherClientsClipboardBack) {
  const std::string text = "copied elsewhere: Grüße 中文 😀";
  auto owner = xclipOwning(text);
  EXPECT_EQ(call(pasteboardSnapshot, "saved"), 1);
  auto intruder = xclipOwning("the agent's own text");
  EXPECT_EQ(call(pasteboardRestore, "saved"), 1);
  // The service owns it now and serves the text to anyone, with its targets.
  EXPECT_EQ(clipboardText(), text);
  EXPECT_EQ(clipboardText("text/plain;charset=utf-8"), text);
  const std::string targets = clipboardText("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("TIMESTAMP"), std::string::npos) << targets;
  // The restore consumed the snapshot: a second one (a retry) leaves the clipboard as it is,
  // and so does a name never saved (a typo).
  EXPECT_EQ(call(pasteboardRestore, "saved"), 0);
  EXPECT_EQ(clipboardText(), text);
  EXPECT_EQ(call(pasteboardRestore, "never-made"), 0);
  EXPECT_EQ(clipboardText(), text);
}

// What another client put on the clipboard is read; what is written is what another client
// reads, text and image alike.
TEST_F(X11PasteboardTest, ReadAndWriteAreWhatAnotherClientSees) {
  const std::string text = "copied elsewhere: Grüße 中文 😀";
  auto owner = xclipOwning(text);
  JsonValue read = pasteboardRead(*snapshots_, {});
  const JsonArray& items = read.at("items").as_array();
  ASSERT_EQ(items.size(), 1u) << serialize(read);
  EXPECT_EQ(items[0].at("text").as_string(), text);

  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string written = "written: Zoë 中文 🙂\nsecond line";
  JsonValue answer = pasteboardWrite(*snapshots_, {{"text", written}, {"pngBase64", base64Encode(png.data(), png.size())}});
  EXPECT_EQ(answer.at("items"), 1);
  EXPECT_EQ(clipboardText(), written);
  EXPECT_EQ(clipboardText("image/png"), png);
  // Read back through the service too.
  JsonValue again = pasteboardRead(*snapshots_, {});
  EXPECT_EQ(again.at("items").as_array()[0].at("text").as_string(), written);
  EXPECT_EQ(again.at("items").as_array()[0].at("pngBase64").as_string(), base64Encode(png.data(), png.size()));
}

// A saved empty clipboard still restores as empty.
TEST_F(X11PasteboardTest, AnEmptySnapshotRestoresAsEmpty) {
  std::unique_ptr<platform::Pasteboards> otherClient = x11::makeX11Pasteboards();
  otherClient->clearContents(otherClient->generalPasteboard());
  ASSERT_TRUE(waitUntil([] { return clipboardText("TARGETS").find("UTF8_STRING") == std::string::npos; }));
  EXPECT_EQ(call(pasteboardSnapshot, "empty"), 0);
  auto intruder = xclipOwning("the agent's own text");
  EXPECT_EQ(call(pasteboardRestore, "empty"), 0);
  EXPECT_EQ(clipboardText(), "");
  EXPECT_EQ(clipboardText("TARGETS").find("UTF8_STRING"), std::string::npos);
}

// Every representation comes back under its targets, binary data intact.
TEST_F(X11PasteboardTest, EveryTypeComesBack) {
  std::unique_ptr<platform::Pasteboards> otherClient = x11::makeX11Pasteboards();
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  platform::NewPasteboardItem item;
  item.setDataForType("plain words", "public.utf8-plain-text");
  item.setDataForType("<b>bold</b> words", "public.html");
  item.setDataForType(png, "public.png");
  platform::PasteboardRef general = otherClient->generalPasteboard();
  otherClient->clearContents(general);
  ASSERT_TRUE(otherClient->writeObjects(general, {item}));
  ASSERT_TRUE(waitUntil([] { return clipboardText() == "plain words"; }));

  EXPECT_EQ(call(pasteboardSnapshot, "every-type"), 1);
  std::optional<std::vector<platform::PasteboardItemRef>> saved =
      service_->platform().pasteboards.pasteboardItems(service_->platform().pasteboards.pasteboardWithName("every-type"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->front()->types(),
            (std::vector<std::string>{"public.utf8-plain-text", "public.html", "public.png"}));

  auto intruder = xclipOwning("something else");
  EXPECT_EQ(call(pasteboardRestore, "every-type"), 1);
  EXPECT_EQ(clipboardText(), "plain words");
  EXPECT_EQ(clipboardText("text/html"), "<b>bold</b> words");
  EXPECT_EQ(clipboardText("image/png"), png);
}

// Megabytes go in INCR chunks both ways: read from xclip, served to xclip.
TEST_F(X11PasteboardTest, LargeClipboardTravelsInIncrements) {
  std::string large;
  for (int i = 0; large.size() < (3u << 20); ++i) large += "line " + std::to_string(i) + " ü\n";
  auto owner = xclipOwning(large);
  EXPECT_EQ(call(pasteboardSnapshot, "large"), 1);
  auto intruder = xclipOwning("small");
  EXPECT_EQ(call(pasteboardRestore, "large"), 1);
  const std::string served = clipboardText();
  EXPECT_EQ(served.size(), large.size());
  EXPECT_TRUE(served == large);
}

// Once another client takes the clipboard over, the service reads it from that client.
TEST_F(X11PasteboardTest, ANewOwnerTakesTheClipboardOver) {
  auto first = xclipOwning("first");
  EXPECT_EQ(call(pasteboardSnapshot, "first"), 1);
  EXPECT_EQ(call(pasteboardRestore, "first"), 1);  // the service owns "first" now
  auto owner = xclipOwning("taken over");
  platform::Pasteboards& pasteboards = service_->platform().pasteboards;
  std::optional<std::vector<platform::PasteboardItemRef>> items = pasteboards.pasteboardItems(pasteboards.generalPasteboard());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front()->dataForType("public.utf8-plain-text"), "taken over");
}

}  // namespace
}  // namespace deskhand::x11test
