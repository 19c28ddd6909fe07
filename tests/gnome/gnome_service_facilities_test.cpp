// Input, capture and the clipboard of deskhand --desktop gnome, through the built service, on
// the full-screen GTK 3 and GTK 4 forms (tests/fixtures/gnome_form.py). What the service says
// is checked against the tests' own AT-SPI reader, the shell extension's window list (gdbus)
// and another clipboard client (wl-copy, wl-paste).

#include <png.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deskhand/base/base64.h"
#include "gnome/gnome_media_support.h"
#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;

// The form's text view fills the top half of the 1920x1080 monitor.
constexpr int kTextX = 960, kTextY = 270;

struct Rgb {
  int r, g, b;
};

// Two forms (GTK 3 below, GTK 4 above) and one service, shared by the tests of this file.
struct Shared {
  std::unique_ptr<GnomeForm> gtk3, gtk4;
  std::unique_ptr<ServiceProcess> service;
};
Shared* shared = nullptr;

constexpr Rgb kGtk3Colour{0xc0, 0x60, 0x20};
constexpr Rgb kGtk4Colour{0x20, 0x60, 0xc0};

class GnomeServiceFacilitiesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("WAYLAND_DISPLAY") || !gnomeSession()) return;
    shared = new Shared;
    shared->gtk3 = std::make_unique<GnomeForm>(3, "Service form 3", "#c06020");
    shared->gtk4 = std::make_unique<GnomeForm>(4, "Service form 4", "#2060c0");
    ServiceOptions options;
    options.control = false;
    options.extraArgs = {"--desktop", "gnome"};
    shared->service = std::make_unique<ServiceProcess>(options);
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    DESKHAND_REQUIRE_GNOME();
    ASSERT_TRUE(shared && shared->gtk3->ready && shared->gtk4->ready) << "the forms did not come up";
  }
  ServiceProcess& service() { return *shared->service; }
  GnomeForm& form(int gtk) { return gtk == 3 ? *shared->gtk3 : *shared->gtk4; }

  json::object ok(const json::object& response) {
    EXPECT_TRUE(response.at("ok").as_bool()) << json::serialize(response);
    if (!response.at("ok").as_bool()) return {};
    return response.at("result").as_object();
  }
  void front(int gtk) {
    json::object r = ok(service().call("bringToFront", {{"pid", form(gtk).app.pid()}}));
    ASSERT_TRUE(r["front"].as_bool()) << json::serialize(r);
  }
  void remote(json::object params) {
    json::object r = ok(service().call("remoteDesktopInput", std::move(params)));
    EXPECT_EQ(r["posted"], json::value(true));
  }
  // The pointer first goes elsewhere: Mutter finds the surface under the pointer when it moves
  // (or draws), so a press at the same place after another window came to front could reach
  // the window that was there before.
  void clickAt(int x, int y) {
    remote({{"type", "pointer"}, {"phase", "move"}, {"button", 0}, {"x", x + 40}, {"y", y + 40}});
    remote({{"type", "pointer"}, {"phase", "down"}, {"button", 0}, {"x", x}, {"y", y}});
    remote({{"type", "pointer"}, {"phase", "up"}, {"button", 0}, {"x", x}, {"y", y}});
  }
  // The characters of the form's text view as the reader sees them: its text, or (GTK 4.8
  // gives no text through GetText) its count.
  bool textShows(int gtk, const std::string& expected, int64_t scalars) {
    json::object row = form(gtk).textRow();
    const json::value* text = row.if_contains("text");
    if (text && text->is_string() && !text->as_string().empty()) return text->as_string() == expected;
    const json::value* count = row.if_contains("count");
    return count && count->is_int64() && count->as_int64() == scalars;
  }
  // Brings the form to front with its text view focused and empty: a click there, then a
  // character typed until it shows (the client learns of its keyboard focus a little later
  // than the shell gives it), then emptied.
  void focusEmptyText(int gtk) {
    front(gtk);
    bool typed = false;
    for (int attempt = 0; attempt < 5 && !typed; ++attempt) {
      clickAt(kTextX, kTextY);
      clearText();
      remote({{"type", "text"}, {"text", "x"}});
      typed = waitUntil([&] { return textShows(gtk, "x", 1); }, std::chrono::seconds(2));
    }
    ASSERT_TRUE(typed) << json::serialize(form(gtk).textRow());
    clearText();
    ASSERT_TRUE(waitUntil([&] { return textShows(gtk, "", 0); })) << json::serialize(form(gtk).textRow());
  }
  // Empties the text view in front: select all, delete.
  void clearText() {
    remote({{"type", "key"}, {"keyCode", 59}, {"down", true}});
    remote({{"type", "key"}, {"keyCode", 0}, {"down", true}});
    remote({{"type", "key"}, {"keyCode", 0}});
    remote({{"type", "key"}, {"keyCode", 59}});
    remote({{"type", "key"}, {"keyCode", 51}, {"down", true}});
    remote({{"type", "key"}, {"keyCode", 51}});
  }
};

// The window catalog's row of a process (the form has one window).
std::optional<json::object> catalogRow(ServiceProcess& service, int pid) {
  json::object response = service.call("windowCatalog");
  if (!response["ok"].as_bool()) return std::nullopt;
  for (const json::value& row : response["result"].as_array()) {
    if (row.at("pid").as_int64() == pid) return row.as_object();
  }
  return std::nullopt;
}

// RGBA pixels of a PNG file; empty when it does not decode.
std::vector<uint8_t> decodePng(const std::string& file, uint32_t& width, uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<uint8_t> pixels;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return pixels;
  image.format = PNG_FORMAT_RGBA;
  pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return pixels;
}

double shareOf(const std::vector<uint8_t>& rgba, Rgb colour) {
  if (rgba.empty()) return 0;
  size_t near = 0;
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    near += std::abs(rgba[i] - colour.r) <= 3 && std::abs(rgba[i + 1] - colour.g) <= 3 &&
            std::abs(rgba[i + 2] - colour.b) <= 3;
  }
  return static_cast<double>(near) / static_cast<double>(rgba.size() / 4);
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(GnomeServiceFacilitiesTest, TypedTextIsReadBackOnBothToolkits) {
  struct Case {
    const char* text;
    int64_t scalars;
  } cases[] = {{"Hello, Wayland 42!", 18}, {"\u00e9t\u00e9 \u20ac \u4e2d", 6}};
  for (int gtk : {3, 4}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("GTK ") + std::to_string(gtk) + ": " + c.text);
      focusEmptyText(gtk);
      remote({{"type", "text"}, {"text", c.text}});
      EXPECT_TRUE(waitUntil([&] { return textShows(gtk, c.text, c.scalars); }))
          << json::serialize(form(gtk).textRow());
    }
  }
}

// A rate for the note: 1,000 characters typed, read back in order.
TEST_F(GnomeServiceFacilitiesTest, TypingRate) {
  focusEmptyText(4);
  std::string text;
  for (int i = 0; text.size() < 1000; ++i) text += "word" + std::to_string(i % 10) + " ";
  text.resize(1000);
  const auto started = std::chrono::steady_clock::now();
  remote({{"type", "text"}, {"text", text}});
  const double posted = msSince(started);
  ASSERT_TRUE(waitUntil([&] { return textShows(4, text, 1000); }, std::chrono::seconds(30)));
  const double shown = msSince(started);
  std::printf("typing: 1000 characters posted in %.0f ms (%.0f chars/s), read back after %.0f ms (%.0f chars/s)\n",
              posted, 1000 / posted * 1000, shown, 1000 / shown * 1000);
  // Read back in order: GTK 3's reader gives the text itself.
  focusEmptyText(3);
  remote({{"type", "text"}, {"text", text}});
  EXPECT_TRUE(waitUntil([&] { return textShows(3, text, 1000); }, std::chrono::seconds(30)))
      << json::serialize(form(3).textRow());
}

// A click at the centre of the tree's button presses it.
TEST_F(GnomeServiceFacilitiesTest, AClickAtAnElementsCentreHitsIt) {
  for (int gtk : {3, 4}) {
    SCOPED_TRACE("GTK " + std::to_string(gtk));
    front(gtk);
    const std::vector<std::string> before = form(gtk).buttons();
    std::string label;
    for (const std::string& b : before) {
      if (b.rfind("Clicks ", 0) == 0) label = b;
    }
    ASSERT_FALSE(label.empty());
    const int count = std::stoi(label.substr(7));
    json::object found = ok(service().call(
        "findElements", {{"pid", form(gtk).app.pid()}, {"role", "AXButton"}, {"title", label}}));
    const json::array& elements = found.at("elements").as_array();
    ASSERT_EQ(elements.size(), 1u) << json::serialize(found);
    const json::object& e = elements[0].as_object();
    const double x = e.at("x").to_number<double>() + e.at("w").to_number<double>() / 2;
    const double y = e.at("y").to_number<double>() + e.at("h").to_number<double>() / 2;
    json::object receipt = ok(service().call("postMouse", {{"pid", form(gtk).app.pid()}, {"x", x}, {"y", y}}));
    const std::string next = "Clicks " + std::to_string(count + 1);
    EXPECT_TRUE(waitUntil([&] { return form(gtk).hasButton(next); })) << json::serialize(receipt);
  }
}

// The window below is pictured as it shows itself, at the extension's frame size.
TEST_F(GnomeServiceFacilitiesTest, ACoveredWindowIsCapturedInItsOwnColour) {
  front(4);
  std::optional<json::object> row = catalogRow(service(), form(3).app.pid());
  ASSERT_TRUE(row);
  const int64_t id = row->at("id").as_int64();
  auto capture = [&] { return service().call("captureWindow", {{"windowId", id}, {"guiCapture", true}}); };
  const auto first = std::chrono::steady_clock::now();
  json::object shot = ok(capture());
  const double firstMs = msSince(first);
  ASSERT_TRUE(shot.contains("dataBase64"));
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> pixels = decodePng(base64Decode(std::string(shot["dataBase64"].as_string())).value_or(""), w, h);
  EXPECT_EQ(static_cast<int64_t>(w), row->at("w").to_number<int64_t>());
  EXPECT_EQ(static_cast<int64_t>(h), row->at("h").to_number<int64_t>());
  EXPECT_GT(shareOf(pixels, kGtk3Colour), 0.4) << "the covered window's own colour";
  EXPECT_LT(shareOf(pixels, kGtk4Colour), 0.01) << "the window in front";
  const auto warm = std::chrono::steady_clock::now();
  ok(capture());
  std::printf("capture of a %ux%u window through the service: first %.0f ms, once its stream is up %.0f ms\n", w, h,
              firstMs, msSince(warm));
  // A window the shell does not list.
  json::object gone = service().call("captureWindow", {{"windowId", 0x7ffffff0}, {"guiCapture", true}});
  EXPECT_FALSE(gone["ok"].as_bool()) << json::serialize(gone);
}

TEST_F(GnomeServiceFacilitiesTest, TheClipboardIsSharedWithAnotherClient) {
  json::object written = ok(service().call("pasteboardWrite", {{"text", "from deskhand \u00e9"}}));
  EXPECT_EQ(written["items"], json::value(1));
  EXPECT_EQ(commandOutput("wl-paste --no-newline 2>/dev/null"), "from deskhand \u00e9");

  commandOutput("wl-copy 'from wl-copy \u00e9' 2>/dev/null");
  ASSERT_TRUE(waitUntil([&] {
    json::object r = service().call("pasteboardRead");
    if (!r["ok"].as_bool()) return false;
    const json::array& items = r["result"].at("items").as_array();
    return items.size() == 1 && items[0].as_object().contains("text") &&
           items[0].at("text") == json::value("from wl-copy \u00e9");
  })) << json::serialize(service().call("pasteboardRead"));
}

// Wayland gives input only to the window in front: a post to another process is an error, and
// nothing reaches it.
TEST_F(GnomeServiceFacilitiesTest, InputToABackgroundProcessIsRefused) {
  focusEmptyText(3);
  front(4);
  const std::vector<std::string> buttons = form(3).buttons();
  json::object key = service().call("postKey", {{"pid", form(3).app.pid()}, {"keyCode", 0}, {"flags", 0}});
  EXPECT_FALSE(key["ok"].as_bool()) << json::serialize(key);
  EXPECT_NE(json::serialize(key).find("not in front"), std::string::npos) << json::serialize(key);
  json::object mouse = service().call("postMouse", {{"pid", form(3).app.pid()}, {"x", 960}, {"y", 810}});
  EXPECT_FALSE(mouse["ok"].as_bool()) << json::serialize(mouse);
  front(3);
  EXPECT_TRUE(textShows(3, "", 0)) << json::serialize(form(3).textRow());
  EXPECT_EQ(form(3).buttons(), buttons);
}


// A key held when the service ends is let go: the toolkit's key repeat stops.
TEST_F(GnomeServiceFacilitiesTest, AHeldKeyIsReleasedAtEveryEnding) {
  for (const char* ending : {"end of input", "SIGTERM"}) {
    SCOPED_TRACE(ending);
    focusEmptyText(4);
    ServiceOptions options;
    options.control = false;
    options.extraArgs = {"--desktop", "gnome"};
    ServiceProcess holder(options);
    json::object down = holder.call("remoteDesktopInput", {{"type", "key"}, {"keyCode", 0}, {"down", true}});
    ASSERT_TRUE(down["ok"].as_bool()) << json::serialize(down);
    auto count = [&] {
      const json::object row = form(4).textRow();
      const json::value* c = row.if_contains("count");
      return c && c->is_int64() ? c->as_int64() : -1;
    };
    ASSERT_TRUE(waitUntil([&] { return count() >= 3; })) << "the held key does not repeat";
    if (std::string(ending) == "SIGTERM") {
      holder.signalAndWait(SIGTERM);
    } else {
      EXPECT_EQ(holder.closeAndWait(), 0);
    }
    int64_t settled = count();
    ASSERT_TRUE(waitUntil([&] {
      const int64_t now = count();
      const bool same = now == settled;
      settled = now;
      return same;
    }));
    EXPECT_FALSE(waitUntil([&] { return count() != settled; }, std::chrono::seconds(1)))
        << "still repeating: " << count();
  }
}

}  // namespace
}  // namespace deskhand::testing
