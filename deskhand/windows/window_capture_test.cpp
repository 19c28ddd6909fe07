/*
 * Runs window captures from request parameters to decoded pictures on a simulated desktop, and
 * tests the size calculation and the base64 encoder on their own. A Desk is built from a JSON
 * description of applications and windows, passes each request to the capture method and blocks
 * until the reply comes. Successful results are decoded again with libpng or TurboJPEG, so that
 * the picture itself is compared as well as the reported fields. The timing tests depend on
 * windows that answer late or not at all, and on real clock time.
 */
#include "deskhand/windows/window_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <png.h>
#include <turbojpeg.h>

#include "deskhand/base/base64.h"
#include "deskhand/core/service_error.h"
#include "deskhand/core/timer_thread.h"
#include "deskhand/platform/sim/sim_capture.h"
#include "deskhand/platform/sim/sim_platform.h"

namespace deskhand {
namespace {

using namespace std::chrono_literals;

// The bytes of base64 text; a test failure when it is not base64.
std::string decodeBase64(std::string_view text) {
  std::optional<std::string> bytes = base64Decode(text);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void;
  // an empty string then stands in for the bytes.
  EXPECT_TRUE(bytes) << "not base64";
  return bytes.value_or("");
}

// A decoded picture in tightly packed RGBA rows, whichever format it came from, so that tests can
// compare pixels by position.
struct Decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  std::array<uint8_t, 3> at(uint32_t x, uint32_t y) const {
    // For a picture 1600 wide, pixel (50, 110) starts at byte (110 * 1600 + 50) * 4 = 704200. The
    // caller keeps x below width and y below height. Alpha is left out of the result.
    const uint8_t* p = &rgba[(size_t{y} * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

Decoded decodePng(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) << image.message;
  // Set between the two read calls: libpng then converts to RGBA whatever the file holds, so a PNG
  // written without alpha reads the same way, and PNG_IMAGE_SIZE below counts four bytes per
  // pixel.
  image.format = PNG_FORMAT_RGBA;
  Decoded d{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) << image.message;
  return d;
}

Decoded decodeJpeg(const std::string& bytes) {
  tjhandle h = tjInitDecompress();
  int w = 0, hgt = 0, sub = 0, cs = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Only the header is read here; its dimensions size the buffer that the decompression below
  // fills.
  EXPECT_EQ(tjDecompressHeader3(h, data, bytes.size(), &w, &hgt, &sub, &cs), 0);
  Decoded d{static_cast<uint32_t>(w), static_cast<uint32_t>(hgt), std::vector<uint8_t>(size_t(w) * hgt * 4)};
  // The 0 after the width is the row pitch and means tightly packed rows, as Decoded::at expects.
  EXPECT_EQ(tjDecompress2(h, data, bytes.size(), d.rgba.data(), w, 0, hgt, TJPF_RGBA, 0), 0);
  tjDestroy(h);
  return d;
}

// The capture method on a simulated desktop.
struct Desk {
  // The simulation is constructed with the loop, so loop has to stay declared before sim.
  explicit Desk(const std::string& worldJson) : sim(sim::parseWorld(boost::json::parse(worldJson), "test world"), loop) {}

  JsonObject capture(const std::string& params) {
    const JsonObject object = boost::json::parse(params).as_object();
    // Blocks until the capture is answered. A failure arrives as a thrown ServiceError, whether
    // the parameter checks threw it or the reply carried it.
    return awaitAnswer(timers, [&](Reply reply) { captureWindow(sim.platform(), slots, object, reply); }).as_object();
  }
  ServiceError captureFailure(const std::string& params) {
    try {
      capture(params);
    } catch (const ServiceError& e) {
      return e;
    }
    // A capture that succeeds where a failure was expected is recorded here, and the placeholder
    // error lets the test go on.
    ADD_FAILURE() << "no failure for " << params;
    return ServiceError(kUnexpectedError, "");
  }

  asio::io_context loop;
  sim::SimPlatform sim;
  CaptureSlots slots;
  // Declared last and so destroyed first, while the slots and the platform that capture tasks
  // refer to still exist.
  TimerThread timers;  // the deadlines and the continuations
};

// Most windows here stand for one behaviour of the platform: 13 cannot be shared, 14 fails with
// the platform's own error, 15 and 16 deliver a size other than the one asked for, 17 never
// completes, 18 completes after 400 ms, and 19 is too large for the GUI pixel budget. Window 11 is
// the ordinary one, also described to accessibility with its controls.
constexpr const char* kWorld = R"({"apps": [{"pid": 40, "bundleId": "com.example.Editor", "name": "Editor",
  "ax": {"windows": [{"id": "doc", "role": "AXWindow", "title": "Notes", "windowNumber": 11,
    "position": [100, 50], "size": [800, 600], "children": [
      {"role": "AXButton", "title": "Save", "position": [120, 100], "size": [200, 40]},
      {"role": "AXTextField", "subrole": "AXSecureTextField", "value": "hunter2", "position": [120, 300], "size": [400, 40]}]}]}}],
  "windows": [
    {"id": 11, "pid": 40, "title": "Notes", "onScreen": true, "bounds": {"x": 100, "y": 50, "w": 800, "h": 600}},
    {"id": 12, "pid": 40, "bounds": {"x": 0, "y": 0, "w": 1440, "h": 900}, "capture": {"scale": 2}},
    {"id": 13, "pid": 40, "bounds": {"x": 0, "y": 0, "w": 300, "h": 200}, "capture": {"shareable": false}},
    {"id": 14, "pid": 40, "bounds": {"x": 0, "y": 0, "w": 300, "h": 200},
     "capture": {"error": {"domain": "com.apple.ScreenCaptureKit.SCStreamErrorDomain", "code": -3801, "message": "The user declined"}}},
    {"id": 15, "pid": 40, "bounds": {"x": 0, "y": 0, "w": 300, "h": 200}, "capture": {"deliveredSize": [123, 45]}},
    {"id": 16, "pid": 40, "bounds": {"x": 0, "y": 0, "w": 300, "h": 200}, "capture": {"deliveredSize": [0, 0]}},
    {"id": 17, "pid": 40, "bounds": {"x": 0, "y": 0, "w": 300, "h": 200}, "capture": {"hang": true}},
    {"id": 18, "pid": 40, "bounds": {"x": 0, "y": 0, "w": 300, "h": 200}, "capture": {"delayMs": 400}},
    {"id": 19, "pid": 40, "bounds": {"x": 0, "y": 0, "w": 5000, "h": 3000}, "capture": {"scale": 2}},
    {"id": 20, "pid": 40, "bounds": {"x": 0, "y": 0, "w": 300, "h": 200}, "capture": {"scale": 0.5}}]})";

TEST(CaptureSize, FollowsTheDensityBudgetAndTheWidthLimit) {
  struct Case {
    platform::Size points;
    double scale;
    int64_t maxWidth;
    bool gui;
    CaptureSize expected;
  };
  // Compact: 800 points allow 1600 pixels, maxWidth cuts that to 1280, and the height is 600 *
  // 1280 / 800 = 960. GUI: 5000x3000 at scale 2 is 10000x6000, and the factor sqrt(12845056 /
  // 60000000), about 0.4627, gives 4626x2776 after rounding down. The 20000-point height is scaled
  // by 8192 / 20000 = 0.4096, so the width of 40.96 becomes 40. The huge size saturates at 1e12
  // points per side before any multiplication and so stays square.
  const Case cases[] = {
      {{800, 600}, 2, 1280, false, {1280, 960}},
      {{800, 600}, 2, 4096, false, {1600, 1200}},
      {{800, 600}, 2, 1, false, {1, 1}},
      {{801, 3}, 2, 400, false, {400, 1}},          // 1.498 rounds to 1
      {{0.4, 0.4}, 2, 4096, false, {2, 2}},         // point sizes are at least 1
      {{1440, 900}, 2, 1, true, {2880, 1800}},
      {{5000, 3000}, 2, 1, true, {4626, 2776}},
      {{300, 200}, 0.5, 1, true, {300, 200}},       // never below one pixel per point
      {{100, 20000}, 1, 1, true, {40, 8192}},        // 8192 pixels per side at most
      {{1e300, 1e300}, 2, 4096, false, {4096, 4096}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captureOutputSize(c.points, c.scale, c.maxWidth, c.gui), c.expected)
        << c.points.width << "x" << c.points.height << " gui " << c.gui;
  }
}

TEST(CaptureWindow, GuiCaptureIsALosslessPictureOfTheWindow) {
  Desk desk(kWorld);
  JsonObject result = desk.capture(R"({"windowId": 11, "guiCapture": true})");
  EXPECT_EQ(result.at("mediaType"), "image/png");
  EXPECT_EQ(result.at("width"), 1600);
  EXPECT_EQ(result.at("height"), 1200);
  Decoded png = decodePng(decodeBase64(result.at("dataBase64").as_string()));
  // Fatal on a mismatch, because the pixel positions below only make sense at this size.
  ASSERT_EQ(png.width, 1600u);
  ASSERT_EQ(png.height, 1200u);
  // The title bar, the body and the "Save" button (at 20,50 points in the window) differ.
  auto bar = png.at(800, 4), body = png.at(1500, 1100), button = png.at(50, 110);
  // At two pixels per point, (50, 110) is the point (25, 55), inside the button, which spans 20 to
  // 220 by 50 to 90. (1500, 1100) is the point (750, 550), clear of both controls.
  EXPECT_NE(bar, body);
  EXPECT_NE(button, body);
  // The same window captured twice is the same picture.
  EXPECT_EQ(desk.capture(R"({"windowId": 11, "guiCapture": 1})").at("dataBase64"), result.at("dataBase64"));
}

TEST(CaptureWindow, CompactCaptureIsAJpegWithinMaxWidth) {
  Desk desk(kWorld);
  // Loose parameter types are part of the test: 12.9 selects window 12, and the string "yes" does
  // not turn on GUI mode, so a JPEG comes back. The height is 900 * 1280 / 1440 = 800.
  JsonObject result = desk.capture(R"({"windowId": 12.9, "maxWidth": 1280, "guiCapture": "yes"})");
  EXPECT_EQ(result.at("mediaType"), "image/jpeg");
  EXPECT_EQ(result.at("width"), 1280);
  EXPECT_EQ(result.at("height"), 800);
  Decoded jpeg = decodeJpeg(decodeBase64(result.at("dataBase64").as_string()));
  EXPECT_EQ(jpeg.width, 1280u);
  EXPECT_EQ(jpeg.height, 800u);

  EXPECT_EQ(desk.capture(R"({"windowId": 12})").at("width"), 1);  // no maxWidth: one pixel wide
  // The width is first clamped to 4096, and twice the 1440 points is then the smaller limit.
  EXPECT_EQ(desk.capture(R"({"windowId": 12, "maxWidth": 10000})").at("width"), 2880);
  EXPECT_EQ(desk.capture(R"({"windowId": 19, "guiCapture": true})").at("height"), 2776);
}

TEST(CaptureWindow, SizeComesFromTheDeliveredImage) {
  Desk desk(kWorld);
  JsonObject result = desk.capture(R"({"windowId": 15, "maxWidth": 600})");
  // The request asks for 600x400, but the result reports the dimensions of the image that arrived,
  // so they agree with the encoded picture.
  EXPECT_EQ(result.at("width"), 123);
  EXPECT_EQ(result.at("height"), 45);
  EXPECT_EQ(decodeJpeg(decodeBase64(result.at("dataBase64").as_string())).width, 123u);
}

TEST(CaptureWindow, Failures) {
  Desk desk(kWorld);
  struct Case {
    const char* params;
    int64_t code;
    const char* message;
  };
  // The first six numbers are missing, truncate to 0, do not fit 32 bits or are not numbers, and
  // all count as not given. Window 99 does not exist and 13 is not shareable, which give the same
  // answer. Window 16 delivers an image of 0x0, which both encoders refuse.
  const Case cases[] = {
      {R"({})", 19, "Missing window id"},
      {R"({"windowId": 0.7})", 19, "Missing window id"},
      {R"({"windowId": -3})", 19, "Missing window id"},
      {R"({"windowId": 4294967296})", 19, "Missing window id"},
      {R"({"windowId": 1e400})", 19, "Missing window id"},
      {R"({"windowId": "11"})", 19, "Missing window id"},
      {R"({"windowId": 99, "maxWidth": 100})", 20, "Window 99 is not available to ScreenCaptureKit"},
      {R"({"windowId": 13, "maxWidth": 100})", 20, "Window 13 is not available to ScreenCaptureKit"},
      {R"({"windowId": 14, "maxWidth": 100})", -3801, "The user declined"},
      {R"({"windowId": 16, "maxWidth": 100})", 21, "Unable to encode captured window"},
      {R"({"windowId": 16, "guiCapture": true})", 21, "Unable to encode captured window"},
  };
  for (const Case& c : cases) {
    ServiceError e = desk.captureFailure(c.params);
    EXPECT_EQ(e.code(), c.code) << c.params;
    EXPECT_EQ(e.message(), c.message) << c.params;
  }
  // The platform's error keeps its own domain, while failures found by the service carry
  // "ComputerUse".
  EXPECT_EQ(desk.captureFailure(R"({"windowId": 14, "maxWidth": 100})").domain(),
            "com.apple.ScreenCaptureKit.SCStreamErrorDomain");
  EXPECT_EQ(desk.captureFailure(R"({"windowId": 99})").domain(), "ComputerUse");
}

TEST(CaptureWindow, ARegionIsCutFromTheWindowAtItsOwnDensity) {
  Desk desk(kWorld);
  const Decoded whole =
      decodePng(decodeBase64(desk.capture(R"({"windowId": 11, "guiCapture": true})").at("dataBase64").as_string()));
  ASSERT_EQ(whole.width, 1600u);
  struct Case {
    const char* region;
    uint32_t left, top, width, height;  // pixels of the whole window's picture
  };
  // Points double into pixels: (20, 50) becomes (40, 100), and 200x40 becomes 400x80. The second
  // region runs to (1200, 1000) but the window ends at (800, 600), which leaves 100x100 points, or
  // 200x200 pixels.
  const Case cases[] = {
      {R"({"x": 20, "y": 50, "w": 200, "h": 40})", 40, 100, 400, 80},      // the "Save" button
      {R"({"x": 700, "y": 500, "w": 500, "h": 500})", 1400, 1000, 200, 200},  // clamped to the window
  };
  for (const Case& c : cases) {
    // The maxWidth of 10 shows that a region is not scaled down.
    JsonObject result = desk.capture(std::string(R"({"windowId": 11, "guiCapture": true, "maxWidth": 10, "region": )") +
                                     c.region + "}");
    ASSERT_EQ(result.at("width"), c.width) << c.region;
    ASSERT_EQ(result.at("height"), c.height) << c.region;
    const Decoded part = decodePng(decodeBase64(result.at("dataBase64").as_string()));
    size_t differing = 0;
    for (uint32_t y = 0; y < c.height; ++y) {
      // Each comparison adds 0 or 1, so one count is reported instead of a failure per pixel.
      for (uint32_t x = 0; x < c.width; ++x) differing += part.at(x, y) != whole.at(c.left + x, c.top + y);
    }
    EXPECT_EQ(differing, 0u) << c.region;
  }
  // The region starts at x = 900, past the 800-point width, so nothing is left after clamping.
  ServiceError outside = desk.captureFailure(R"({"windowId": 11, "region": {"x": 900, "y": 0, "w": 10, "h": 10}})");
  EXPECT_EQ(outside.code(), 54);
  EXPECT_EQ(outside.domain(), "ComputerUse");
  EXPECT_EQ(outside.message(), "Region is outside window 11");
}

TEST(CaptureWindow, OlderSystemsAndShareableContentErrors) {
  Desk old(R"({"osVersion": "13.6", "windows": [{"id": 5, "pid": 1, "bounds": {"x": 0, "y": 0, "w": 10, "h": 10}}]})");
  EXPECT_EQ(old.captureFailure(R"({"windowId": 5})").code(), 24);
  EXPECT_EQ(old.captureFailure(R"({"windowId": 5})").message(),
            "ScreenCaptureKit window screenshots require macOS 14 or later");
  EXPECT_EQ(old.captureFailure(R"({})").code(), 19);  // the window number is tested first

  // Here the list of shareable content itself is refused, and that error has to reach the caller
  // unchanged too.
  Desk refused(R"({"shareableContentError": {"domain": "SCStreamErrorDomain", "code": -3817, "message": "No permission"},
    "windows": [{"id": 5, "pid": 1, "bounds": {"x": 0, "y": 0, "w": 10, "h": 10}}]})");
  ServiceError e = refused.captureFailure(R"({"windowId": 5, "maxWidth": 10})");
  EXPECT_EQ(e.domain(), "SCStreamErrorDomain");
  EXPECT_EQ(e.code(), -3817);
  EXPECT_EQ(e.message(), "No permission");
}

TEST(CaptureWindow, WaitsForASlowCapture) {
  Desk desk(kWorld);
  auto start = std::chrono::steady_clock::now();
  JsonObject result = desk.capture(R"({"windowId": 18, "maxWidth": 300})");
  // Slightly under the 400 ms delay, to allow for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 390ms);
  EXPECT_EQ(result.at("width"), 300);
}

TEST(CaptureWindow, GivesUpAfterSevenSecondsOnACaptureThatNeverEnds) {
  Desk desk(kWorld);
  auto start = std::chrono::steady_clock::now();
  ServiceError e = desk.captureFailure(R"({"windowId": 17, "maxWidth": 300})");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.code(), 22);
  EXPECT_EQ(e.message(), "ScreenCaptureKit window capture timed out");
  // The lower bound shows that the full deadline was waited out; the upper one leaves room for a
  // busy machine.
  EXPECT_GE(waited, 6900ms);
  EXPECT_LT(waited, 12s);
}

TEST(CaptureWindow, ALateResultIsDroppedSafely) {
  Desk desk(kWorld);
  // The capture takes 400 ms; the wait gives up after 50. The result that arrives later lands
  // in the box the waiting call has let go of.
  try {
    awaitAnswer(desk.timers, [&](Reply reply) {
      // Calls the inner function directly, because captureWindow does not let a request choose its
      // deadline.
      screenCaptureKitWindow(desk.sim.platform().capture, desk.slots, 18, 300, true, reply, 50ms);
    });
    ADD_FAILURE() << "no time-out";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), 22);
  }
  // Long enough for the 400 ms completion to arrive while the desk still exists.
  std::this_thread::sleep_for(600ms);
  // The facility still answers.
  EXPECT_EQ(desk.capture(R"({"windowId": 11, "maxWidth": 100})").at("width"), 100);
}

TEST(CaptureWindow, HungCapturesHoldTheirSlotsOnlyUntilTheirDeadline) {
  Desk desk(kWorld);
  // Two slots of its own instead of the desk's sixteen, so that two hung captures are enough to
  // make the next one queue.
  CaptureSlots slots(2);
  // Two captures that never complete take both slots; a third, of a healthy window, waits for
  // a slot and gets it when their deadline has passed.
  std::vector<std::future<RequestOutcome>> hung;
  for (int i = 0; i < 2; ++i) {
    // Shared because the reply's callback has to be copyable, which a promise is not. A second
    // set_value would throw, so this also relies on the request being answered once.
    auto outcome = std::make_shared<std::promise<RequestOutcome>>();
    hung.push_back(outcome->get_future());
    Reply reply([outcome](RequestOutcome o) { outcome->set_value(std::move(o)); }, std::make_shared<CancelSignal>(),
                desk.timers);
    screenCaptureKitWindow(desk.sim.platform().capture, slots, 17, 300, false, reply, 300ms);  // returns at once
  }
  const auto start = std::chrono::steady_clock::now();
  // Queued behind the hung pair. When the 300 ms deadline answers one of them, finish gives its
  // slot back, and leave starts this capture on the timer's path rather than the platform's. Its
  // own deadline is the default 7 seconds, well beyond that wait.
  JsonObject result = awaitAnswer(desk.timers, [&](Reply reply) {
                        screenCaptureKitWindow(desk.sim.platform().capture, slots, 11, 100, false, reply);
                      }).as_object();
  EXPECT_EQ(result.at("width"), 100);
  // Below 300 ms because the clock is read after the hung captures' deadlines have begun to run.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "it did not wait for a slot";
  for (auto& h : hung) {
    RequestOutcome outcome = h.get();
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->code(), 22);
  }
}

TEST(CaptureWindow, ConcurrentCapturesEachGetTheirOwnResult) {
  Desk desk(kWorld);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      // A different width for each thread, 100 to 105, so that a result delivered to the wrong
      // request shows up.
      int width = 100 + i;
      JsonObject r = desk.capture(R"({"windowId": 11, "maxWidth": )" + std::to_string(width) + "}");
      // The picture's own width is compared as well as the reported one, which would reveal
      // encoded bytes mixed up between threads.
      if (r.at("width") == width && decodeJpeg(decodeBase64(r.at("dataBase64").as_string())).width == uint32_t(width)) {
        ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 6);
}

TEST(Base64, EncodesEveryLengthAndByte) {
  EXPECT_EQ(base64Encode("", 0), "");
  EXPECT_EQ(base64Encode("f", 1), "Zg==");
  EXPECT_EQ(base64Encode("fo", 2), "Zm8=");
  EXPECT_EQ(base64Encode("foo", 3), "Zm9v");
  EXPECT_EQ(base64Encode("foobar", 6), "Zm9vYmFy");
  // Every length around the 12-byte rounds, every byte value, against a plain decoder.
  std::string bytes;
  // 151 is odd, so the first 256 steps pass through every byte value once before the sequence
  // repeats.
  for (int i = 0; i < 600; ++i) bytes.push_back(static_cast<char>((i * 151 + 7) & 0xFF));
  // Lengths 0 to 40 are taken one by one, then every 37th: 77, 114 and so on up to 595.
  for (size_t n = 0; n < bytes.size(); n += (n < 40 ? 1 : 37)) {
    std::string text = base64Encode(bytes.data(), n);
    // Callers reserve base64Length bytes before encoding in place, so the formula has to match the
    // text's real length, padding included.
    ASSERT_EQ(text.size(), base64Length(n));
    EXPECT_EQ(decodeBase64(text), bytes.substr(0, n)) << n;
  }
}

}  // namespace
}  // namespace deskhand
