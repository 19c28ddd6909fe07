#include "capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/fake_capture_backend.h"
#include "testing/pipe.h"

namespace earpipe {
namespace {

using testing::ExitRecorder;
using testing::FakeCaptureBackend;
using testing::Pipe;

struct IdentifierCase {
  const char* text;
  std::optional<std::uint32_t> value;
};

void PrintTo(const IdentifierCase& c, std::ostream* os) {
  *os << '"';
  for (const unsigned char byte : std::string_view(c.text)) {
    if (byte >= 0x20 && byte < 0x7F) {
      *os << byte;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      *os << "\\x" << kHex[byte >> 4] << kHex[byte & 0xF];
    }
  }
  *os << '"';
}

class ParseDisplayIdentifierTest : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(ParseDisplayIdentifierTest, AcceptsOnlyUnsigned32BitDecimal) {
  EXPECT_EQ(parseDisplayIdentifier(GetParam().text), GetParam().value) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ParseDisplayIdentifierTest,
    ::testing::Values(IdentifierCase{"0", 0u}, IdentifierCase{"1", 1u},
                      IdentifierCase{"+7", 7u}, IdentifierCase{"0069", 69u},
                      IdentifierCase{"4294967295", 4294967295u},
                      IdentifierCase{"+004294967295", 4294967295u},
                      IdentifierCase{"", std::nullopt}, IdentifierCase{"+", std::nullopt},
                      IdentifierCase{"abc", std::nullopt}, IdentifierCase{"12a", std::nullopt},
                      IdentifierCase{"-1", std::nullopt}, IdentifierCase{"-0", std::nullopt},
                      IdentifierCase{"++1", std::nullopt}, IdentifierCase{"+-1", std::nullopt},
                      IdentifierCase{" 1", std::nullopt}, IdentifierCase{"1 ", std::nullopt},
                      IdentifierCase{"0x10", std::nullopt}, IdentifierCase{"1.0", std::nullopt},
                      IdentifierCase{"٣", std::nullopt},  // a digit, but not an ASCII one
                      IdentifierCase{"4294967296", std::nullopt},
                      IdentifierCase{"99999999999999999999999", std::nullopt}),
    [](const ::testing::TestParamInfo<IdentifierCase>& info) {
      return "Case" + std::to_string(info.index);
    });

TEST(DisplayIdentifierFromArguments, NeedsExactlyOneArgument) {
  const char* none[] = {"earpipe", nullptr};
  const char* one[] = {"earpipe", "+12", nullptr};
  const char* two[] = {"earpipe", "1", "2", nullptr};
  EXPECT_EQ(displayIdentifierFromArguments(1, none), std::nullopt);
  EXPECT_EQ(displayIdentifierFromArguments(2, one), 12u);
  EXPECT_EQ(displayIdentifierFromArguments(3, two), std::nullopt);
}

class CaptureTest : public ::testing::Test {
 protected:
  std::optional<CaptureSession> start(std::uint32_t displayId) {
    return startCapture(backend, displayId, pcm.writeFd(), readiness.writeFd(), exits.function());
  }

  FakeCaptureBackend backend;
  Pipe pcm;
  Pipe readiness;
  ExitRecorder exits;
};

TEST_F(CaptureTest, StartsTheChosenDisplayThenSaysReadyAndStreams) {
  backend.displays = std::vector<std::uint32_t>{5, 7, 9};
  bool readyDuringStart = true;
  backend.duringStart = [&] { readyDuringStart = !readiness.drain().empty(); };

  std::optional<CaptureSession> session = start(7);

  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE(readyDuringStart) << "READY must wait until the capture has started";
  EXPECT_EQ(readiness.drain(), "READY\n");
  EXPECT_EQ(backend.streamDisplay, 7u);
  EXPECT_TRUE(backend.configuration.capturesAudio);
  EXPECT_EQ(backend.configuration.sampleRate, 48000);
  EXPECT_EQ(backend.configuration.channelCount, 1);
  EXPECT_EQ(backend.configuration.width, 2);
  EXPECT_EQ(backend.configuration.height, 2);
  EXPECT_EQ(backend.outputType, StreamOutputType::audio);
  EXPECT_EQ(backend.queueLabel, "remote.audio");
  EXPECT_EQ(backend.startCalls, 1);

  std::vector<float> samples(480, 0.5f);
  SampleBuffer buffer;
  buffer.isValid = true;
  buffer.dataReady = true;
  buffer.sampleCount = 480;
  buffer.format = AudioFormat{kLinearPCMFormatId, true, false, 48000, 1, 32};
  buffer.bufferList = std::vector<AudioDataBuffer>{{samples.data(), 1920}};
  SampleBuffer empty = buffer;
  empty.sampleCount = 0;
  backend.deliver({{buffer, StreamOutputType::audio}, {empty, StreamOutputType::audio},
                   {buffer, StreamOutputType::audio}});
  EXPECT_EQ(pcm.drain().size(), 3840u);
  EXPECT_TRUE(exits.statuses().empty());

  SampleBuffer sixteenBit = buffer;
  sixteenBit.format->isFloat = false;
  sixteenBit.format->bitsPerChannel = 16;
  backend.deliver({{sixteenBit, StreamOutputType::audio}});
  EXPECT_EQ(exits.statuses(), std::vector<int>{1});
  EXPECT_TRUE(pcm.drain().empty());
  EXPECT_TRUE(readiness.drain().empty()) << "READY is written once";
}

TEST_F(CaptureTest, AStreamStoppedByThePlatformEndsWithStatus1) {
  backend.displays = std::vector<std::uint32_t>{1};
  std::optional<CaptureSession> session = start(1);
  ASSERT_TRUE(session.has_value());
  backend.stopWithError(-3821);
  EXPECT_EQ(exits.statuses(), std::vector<int>{1});
}

TEST_F(CaptureTest, AnUnknownDisplayExitsWithStatus1BeforeBuildingAStream) {
  backend.displays = std::vector<std::uint32_t>{1, 2};
  EXPECT_FALSE(start(3).has_value());
  EXPECT_EQ(exits.statuses(), std::vector<int>{1});
  EXPECT_FALSE(backend.streamDisplay.has_value());
  EXPECT_TRUE(readiness.drain().empty());
}

struct FailureCase {
  const char* name;
  std::function<void(FakeCaptureBackend&)> breakBackend;
  int expectedStartCalls;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CaptureFailureTest : public CaptureTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CaptureFailureTest, FailsWithoutSayingReady) {
  backend.displays = std::vector<std::uint32_t>{4};
  GetParam().breakBackend(backend);
  EXPECT_FALSE(start(4).has_value());
  EXPECT_TRUE(readiness.drain().empty());
  EXPECT_TRUE(pcm.drain().empty());
  EXPECT_EQ(backend.startCalls, GetParam().expectedStartCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CaptureFailureTest,
    ::testing::Values(
        FailureCase{"DisplaysUnavailable", [](FakeCaptureBackend& b) { b.displays.reset(); }, 0},
        FailureCase{"NoDisplays", [](FakeCaptureBackend& b) { b.displays->clear(); }, 0},
        FailureCase{"StreamRefused", [](FakeCaptureBackend& b) { b.refuseStream = true; }, 0},
        FailureCase{"OutputRefused", [](FakeCaptureBackend& b) { b.refuseOutput = true; }, 0},
        FailureCase{"StartFailed", [](FakeCaptureBackend& b) { b.refuseStart = true; }, 1}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(CaptureReadiness, AFailedReadinessWriteIsAFailure) {
  FakeCaptureBackend backend;
  backend.displays = std::vector<std::uint32_t>{1};
  Pipe pcm;
  ExitRecorder exits;
  EXPECT_FALSE(startCapture(backend, 1, pcm.writeFd(), -1, exits.function()).has_value());
}

// The watcher reads a blocking descriptor, as standard input is.
void makeBlocking(Pipe& input) { ::fcntl(input.readFd(), F_SETFL, 0); }

TEST(EndOfInput, DiscardsInputAndEndsWith0OnlyAtEndOfFile) {
  Pipe input;
  makeBlocking(input);
  ExitRecorder exits;
  EndOfInput endOfInput(input.readFd(), exits.function());
  std::thread watcher([&] { endOfInput.watch(); });

  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::write(input.writeFd(), "line\n", 5), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(exits.statuses().empty());
  input.closeWrite();
  watcher.join();
  EXPECT_EQ(exits.statuses(), std::vector<int>{0});
  endOfInput.fail(1);  // too late: the process has already been ended
  EXPECT_EQ(exits.statuses(), std::vector<int>{0});
}

// A failure while the input is open ends with the failure's status, after what
// had arrived was read.
TEST(EndOfInput, AFailureWhileTheInputIsOpenEndsWithItsStatus) {
  Pipe input;
  makeBlocking(input);
  ASSERT_EQ(::write(input.writeFd(), "pending", 7), 7);
  ExitRecorder exits;
  EndOfInput endOfInput(input.readFd(), exits.function());
  std::thread watcher([&] { endOfInput.watch(); });
  endOfInput.fail(1);
  watcher.join();
  EXPECT_EQ(exits.statuses(), std::vector<int>{1});
}

// The race of a failure with an input that has already ended (behind pending
// data or not): whichever the watcher sees first, the end wins.
TEST(EndOfInput, AnInputThatHasEndedWinsOverAFailure) {
  for (int round = 0; round < 40; ++round) {
    const bool pendingData = round % 2 == 1;
    Pipe input;
    makeBlocking(input);
    if (pendingData) ASSERT_EQ(::write(input.writeFd(), "bye", 3), 3);
    input.closeWrite();
    ExitRecorder exits;
    EndOfInput endOfInput(input.readFd(), exits.function());
    std::thread failing([&] { endOfInput.fail(1); });
    std::thread watcher([&] { endOfInput.watch(); });
    failing.join();
    watcher.join();
    EXPECT_EQ(exits.statuses(), std::vector<int>{0}) << "round " << round;
  }
}

}  // namespace
}  // namespace earpipe
