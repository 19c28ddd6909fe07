// Pictures through Mutter's screen casts and PipeWire, checked against the colour the GTK form
// paints itself with, a covered window included.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "deskhand/platform/gnome/gnome_capture.h"
#include "gnome/gnome_media_support.h"

namespace deskhand::testing {
namespace {

// Levels run from 0 to 255, matching the hex colours handed to the forms: "#20c040" is {0x20,
// 0xc0, 0x40}.
struct Rgb {
  int r, g, b;
};

// The share of the image's pixels within a few levels of the colour.
double shareOf(const platform::CapturedImage& image, Rgb colour) {
  size_t near = 0;
  for (uint32_t y = 0; y < image.height; ++y) {
    // Rows are stepped by bytesPerRow and not by width * 4, since a row may carry padding after
    // its last pixel.
    const uint8_t* row = image.pixels.data() + y * image.bytesPerRow;
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint8_t* p = row + x * 4;
      // A pixel counts only if all three channels are within 3 levels: for 0x20, which is 32, that
      // means 29 to 35. The fourth byte is ignored.
      near += std::abs(p[0] - colour.r) <= 3 && std::abs(p[1] - colour.g) <= 3 && std::abs(p[2] - colour.b) <= 3;
    }
  }
  // Widening the width first makes the product a size_t instead of a 32-bit one that could wrap.
  const size_t pixels = size_t{image.width} * image.height;
  // An image without pixels has a share of 0, which avoids dividing by zero and fails every "more
  // than" check.
  return pixels > 0 ? static_cast<double>(near) / pixels : 0;
}

// The compositor's id of the process's window, from the shell extension's window list.
std::optional<uint64_t> windowIdOf(int pid) {
  // Callers poll this until the window is listed, so output that is not the expected JSON gives
  // nullopt, just like a window not found.
  const std::string out = commandOutput(
      "busctl --user --json=short call dev.deskhand.Shell /dev/deskhand/Shell dev.deskhand.Shell1 ListWindows");
  // This overload reports bad input through the error code instead of throwing, which covers empty
  // output too.
  boost::system::error_code error;
  boost::json::value v = boost::json::parse(out, error);
  if (error || !v.is_object()) return std::nullopt;
  const auto* data = v.as_object().if_contains("data");
  // The order of the checks matters: each one makes the next access valid. The window list is the
  // first element of "data".
  if (!data || !data->is_array() || data->as_array().empty() || !data->as_array()[0].is_array()) return std::nullopt;
  for (const auto& w : data->as_array()[0].as_array()) {
    if (!w.is_object()) continue;
    const auto* p = w.as_object().if_contains("pid");
    const auto* id = w.as_object().if_contains("id");
    // Each property is itself an object with its value under a "data" key, hence the second
    // lookup.
    if (p && id && p->as_object().at("data").to_number<int64_t>() == pid) {
      return id->as_object().at("data").to_number<uint64_t>();
    }
  }
  return std::nullopt;
}

// The pointer leads into the result passed in, so that result has to outlive it. An error is
// recorded as a test failure and gives nullptr, so callers only need to stop.
const platform::CapturedImage* image(const gnome::WindowPicture& result) {
  if (const auto* error = std::get_if<platform::CaptureError>(&result)) {
    ADD_FAILURE() << error->domain << " " << error->code << ": " << error->message;
    return nullptr;
  }
  return &std::get<platform::CapturedImage>(result);
}

TEST(GnomeCaptureTest, TheMonitorCroppedShowsTheWindowInFront) {
  DESKHAND_REQUIRE_GNOME();
  auto pictures = gnome::makeGnomeWindowPictures(*gnomeSession());
  GnomeForm form(3, "Green", "#20c040");
  ASSERT_TRUE(form.ready);
  const platform::Rect part{{100, 120}, {300, 200}};
  // The form fills the screen: the part shows its colour, once its frame has come.
  ASSERT_TRUE(waitUntil([&] {
    // Without a window id the picture is of the monitor, cropped to the given part.
    auto result = pictures->windowImage(std::nullopt, part);
    const auto* picture = std::get_if<platform::CapturedImage>(&result);
    return picture && shareOf(*picture, {0x20, 0xc0, 0x40}) > 0.95;
  }, std::chrono::seconds(10)));
  // The pictures taken while polling are gone with the lambda, so one more is taken for the checks
  // on size and opacity.
  auto result = pictures->windowImage(std::nullopt, part);
  const platform::CapturedImage* picture = image(result);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->width, 300u);
  EXPECT_EQ(picture->height, 200u);
  EXPECT_TRUE(picture->opaque);
  // A part beyond the monitor is clipped to it.
  auto clipped = pictures->windowImage(std::nullopt, platform::Rect{{1800, 1000}, {400, 400}});
  if (const platform::CapturedImage* p = image(clipped)) {
    // The monitor is 1920 by 1080, so from 1800, 1000 only 1920 - 1800 = 120 by 1080 - 1000 = 80
    // pixels remain of the 400 by 400 asked for.
    EXPECT_EQ(p->width, 120u);
    EXPECT_EQ(p->height, 80u);
  }
}

TEST(GnomeCaptureTest, ACoveredWindowIsPicturedAsItShowsItself) {
  DESKHAND_REQUIRE_GNOME();
  auto pictures = gnome::makeGnomeWindowPictures(*gnomeSession());
  GnomeForm below(3, "Below", "#c02040");
  ASSERT_TRUE(below.ready);
  std::optional<uint64_t> id;
  // The predicate stores the id as it polls, so once the wait succeeds, id holds a value and can
  // be dereferenced below.
  ASSERT_TRUE(waitUntil([&] { return (id = windowIdOf(below.app.pid())).has_value(); }, std::chrono::seconds(10)));
  // Its stream starts while it is in front; then another full-screen window covers it.
  const auto start = std::chrono::steady_clock::now();
  // The empty second argument asks for the whole window, without a crop.
  auto first = pictures->windowImage(*id, {});
  const double firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ASSERT_NE(image(first), nullptr);
  GnomeForm above(4, "Above", "#2040c0");
  ASSERT_TRUE(above.ready);
  // The monitor has to show the upper form's colour first; otherwise the next picture might be
  // taken before the window is covered and would prove nothing.
  ASSERT_TRUE(waitUntil([&] {
    auto screen = pictures->windowImage(std::nullopt, platform::Rect{{100, 120}, {300, 200}});
    const auto* picture = std::get_if<platform::CapturedImage>(&screen);
    return picture && shareOf(*picture, {0x20, 0x40, 0xc0}) > 0.95;
  }, std::chrono::seconds(10))) << "the covering window is not in front";

  auto covered = pictures->windowImage(*id, {});
  const platform::CapturedImage* picture = image(covered);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->width, 1920u);
  EXPECT_EQ(picture->height, 1080u);
  EXPECT_GT(shareOf(*picture, {0xc0, 0x20, 0x40}), 0.4) << "the covered window's own colour";
  // One percent of 1920 by 1080 is about 20,700 pixels, so even a small patch of the covering
  // window would fail this.
  EXPECT_LT(shareOf(*picture, {0x20, 0x40, 0xc0}), 0.01) << "none of the window on top";

  // The stream is warm now: a picture costs the conversion of its pixels.
  constexpr int kRounds = 20;
  const auto warmStart = std::chrono::steady_clock::now();
  // Each picture is a temporary that ends with its statement, so the pointer is only compared with
  // null and not kept.
  for (int i = 0; i < kRounds; ++i) ASSERT_NE(image(pictures->windowImage(*id, {})), nullptr);
  const double warmMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - warmStart).count() / kRounds;
  // The timings are printed and not checked, so a slow machine does not fail the test; -1.0 stands
  // for no first frame time.
  std::printf("[ figure ] 1920x1080 window: first picture %.1f ms (its own new screen cast), the monitor "
              "stream's first frame %.1f ms, warm picture %.2f ms\n",
              firstMs, pictures->lastFirstFrame() ? pictures->lastFirstFrame()->count() / 1000.0 : -1.0, warmMs);
}

TEST(GnomeCaptureTest, TheCaptureFacilityPicturesAListedWindowAndRefusesOthers) {
  DESKHAND_REQUIRE_GNOME();
  auto pictures = gnome::makeGnomeWindowPictures(*gnomeSession());
  GnomeForm form(4, "Listed", "#c0a020");
  ASSERT_TRUE(form.ready);
  std::optional<uint64_t> id;
  ASSERT_TRUE(waitUntil([&] { return (id = windowIdOf(form.app.pid())).has_value(); }, std::chrono::seconds(10)));
  // The facility learns of windows only through this callback, which offers one: number 7, tied to
  // the compositor's own id. It reads id by reference, so id must stay alive as long as the
  // facility may ask.
  auto capture = gnome::makeGnomeCapture(*pictures, [&] {
    return std::vector<gnome::CapturableWindow>{{7, *id, platform::Rect{{0, 0}, {1920, 1080}}, true}};
  });
  // Turns the callback interface into a plain call: the promise is fulfilled by the completion
  // callback, and the result is moved out of the future.
  auto shoot = [&](uint32_t windowId) {
    std::promise<platform::WindowImageResult> done;
    auto future = done.get_future();
    capture->captureWindow(
        windowId, [](const platform::CapturableWindow&) { return platform::ImageSize{1920, 1080}; },
        [&](platform::WindowImageResult r) { done.set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  };
  platform::WindowImageResult listed = shoot(7);
  if (const auto* error = std::get_if<platform::CaptureError>(&listed)) {
    ADD_FAILURE() << error->domain << " " << error->code << ": " << error->message;
  } else {
    ASSERT_TRUE(std::holds_alternative<platform::CapturedImage>(listed));
    EXPECT_GT(shareOf(std::get<platform::CapturedImage>(listed), {0xc0, 0xa0, 0x20}), 0.4);
  }
  // Number 8 is not in the offered list, and the answer has its own alternative for that, distinct
  // from a CaptureError.
  EXPECT_TRUE(std::holds_alternative<platform::WindowNotCapturable>(shoot(8)));
}

TEST(GnomeCaptureTest, AWindowThatIsGoneIsAnError) {
  DESKHAND_REQUIRE_GNOME();
  auto pictures = gnome::makeGnomeWindowPictures(*gnomeSession());
  // The id is assumed to belong to no window, so the request must come back as a CaptureError with
  // the facility's domain and a message.
  auto result = pictures->windowImage(uint64_t{0x7fffffff}, {});
  const auto* error = std::get_if<platform::CaptureError>(&result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, gnome::kCaptureErrorDomain);
  EXPECT_FALSE(error->message.empty());
}

}  // namespace
}  // namespace deskhand::testing
