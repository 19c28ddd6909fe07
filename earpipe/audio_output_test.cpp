#include "audio_output.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "testing/fake_capture_backend.h"
#include "testing/pipe.h"

namespace earpipe {
namespace {

using testing::ExitRecorder;
using testing::Pipe;

// Samples that stay alive while a SampleBuffer points at them.
struct Samples {
  std::vector<float> values;
  explicit Samples(std::size_t count) : values(count) {
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i) / 1024.0f - 0.25f;
  }
  std::string bytes() const {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  }
};

// A buffer as the platform delivers it when all is well: 48 kHz mono float32.
SampleBuffer goodBuffer(const Samples& samples) {
  SampleBuffer buffer;
  buffer.isValid = true;
  buffer.dataReady = true;
  buffer.sampleCount = static_cast<std::int64_t>(samples.values.size());
  buffer.format = AudioFormat{kLinearPCMFormatId, true, false, 48000, 1, 32};
  buffer.bufferList =
      std::vector<AudioDataBuffer>{{samples.values.data(), samples.values.size() * sizeof(float)}};
  return buffer;
}

struct WriteCase {
  const char* name;
  std::function<void(SampleBuffer&)> change;
  PcmWriteOutcome outcome;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WritePCMTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WritePCMTest, WritesOnlyWellFormedBuffersAndNothingElse) {
  const Samples samples(480);
  SampleBuffer buffer = goodBuffer(samples);
  GetParam().change(buffer);
  Pipe pcm;
  AudioOutput output(pcm.writeFd(), [](int) { FAIL() << "writePCM itself never exits"; });

  EXPECT_EQ(output.writePCM(buffer), GetParam().outcome);
  const std::string written = pcm.drain();
  if (GetParam().outcome == PcmWriteOutcome::written) {
    EXPECT_EQ(written.size(), 1920u);
    EXPECT_EQ(written, samples.bytes());
  } else {
    EXPECT_TRUE(written.empty());
  }
}

const Samples kOtherSamples(480);

INSTANTIATE_TEST_SUITE_P(
    Buffers, WritePCMTest,
    ::testing::Values(
        WriteCase{"WellFormed480Samples", [](SampleBuffer&) {}, PcmWriteOutcome::written},
        WriteCase{"Invalid", [](SampleBuffer& b) { b.isValid = false; }, PcmWriteOutcome::skipped},
        WriteCase{"NotReady", [](SampleBuffer& b) { b.dataReady = false; },
                  PcmWriteOutcome::skipped},
        WriteCase{"NoSamples", [](SampleBuffer& b) { b.sampleCount = 0; },
                  PcmWriteOutcome::skipped},
        WriteCase{"NegativeSampleCount", [](SampleBuffer& b) { b.sampleCount = -1; },
                  PcmWriteOutcome::skipped},
        // An invalid buffer is dropped before its (broken) format is even looked at.
        WriteCase{"InvalidWithoutFormat",
                  [](SampleBuffer& b) {
                    b.isValid = false;
                    b.format.reset();
                  },
                  PcmWriteOutcome::skipped},
        WriteCase{"NoFormat", [](SampleBuffer& b) { b.format.reset(); }, PcmWriteOutcome::failed},
        WriteCase{"NotLinearPCM", [](SampleBuffer& b) { b.format->formatId = 0x616C6177; },
                  PcmWriteOutcome::failed},
        WriteCase{"Integer16Bit",
                  [](SampleBuffer& b) {
                    b.format->isFloat = false;
                    b.format->bitsPerChannel = 16;
                  },
                  PcmWriteOutcome::failed},
        WriteCase{"Float64", [](SampleBuffer& b) { b.format->bitsPerChannel = 64; },
                  PcmWriteOutcome::failed},
        WriteCase{"Rate44100", [](SampleBuffer& b) { b.format->sampleRate = 44100; },
                  PcmWriteOutcome::failed},
        WriteCase{"TwoChannels", [](SampleBuffer& b) { b.format->channelsPerFrame = 2; },
                  PcmWriteOutcome::failed},
        WriteCase{"ForeignByteOrder", [](SampleBuffer& b) { b.format->isBigEndian = true; },
                  PcmWriteOutcome::failed},
        WriteCase{"NoBufferList", [](SampleBuffer& b) { b.bufferList.reset(); },
                  PcmWriteOutcome::failed},
        WriteCase{"EmptyBufferList", [](SampleBuffer& b) { b.bufferList->clear(); },
                  PcmWriteOutcome::failed},
        WriteCase{"TwoBuffers",
                  [](SampleBuffer& b) {
                    b.bufferList->push_back({kOtherSamples.values.data(), 1920});
                  },
                  PcmWriteOutcome::failed},
        WriteCase{"NoData", [](SampleBuffer& b) { b.bufferList->front().data = nullptr; },
                  PcmWriteOutcome::failed},
        WriteCase{"ShortData", [](SampleBuffer& b) { b.bufferList->front().byteSize = 1916; },
                  PcmWriteOutcome::failed},
        WriteCase{"PartialSample", [](SampleBuffer& b) { b.bufferList->front().byteSize = 1919; },
                  PcmWriteOutcome::failed},
        WriteCase{"CountWhoseByteSizeOverflows",
                  [](SampleBuffer& b) { b.sampleCount = INT64_MAX / 2; },
                  PcmWriteOutcome::failed}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST(WritePCM, FailsWhenTheReaderIsGone) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does: a closed reader is a failed write
  const Samples samples(480);
  Pipe pcm;
  pcm.closeRead();
  AudioOutput output(pcm.writeFd(), [](int) {});
  EXPECT_EQ(output.writePCM(goodBuffer(samples)), PcmWriteOutcome::failed);
}

TEST(WritePCM, WritesABufferLargerThanThePipeCompletely) {
  const Samples samples(48000);  // 192000 bytes, more than a pipe holds at once
  Pipe pcm;
  std::string received;
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.size() < 192000 && std::chrono::steady_clock::now() < deadline) {
      received += pcm.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  AudioOutput output(pcm.writeFd(), [](int) {});
  EXPECT_EQ(output.writePCM(goodBuffer(samples)), PcmWriteOutcome::written);
  reader.join();
  EXPECT_EQ(received, samples.bytes());
}

TEST(AudioOutput, StreamsAudioBuffersInOrderAndIgnoresEverythingElse) {
  const Samples first(480), second(960);
  SampleBuffer notReady = goodBuffer(first);
  notReady.dataReady = false;
  SampleBuffer video;  // a 2 x 2 frame: no audio format, no audio buffer list
  video.isValid = true;
  video.dataReady = true;
  video.sampleCount = 1;

  Pipe pcm;
  ExitRecorder exits;
  AudioOutput output(pcm.writeFd(), exits.function());
  output.didOutputSampleBuffer(goodBuffer(first), StreamOutputType::audio);
  output.didOutputSampleBuffer(video, StreamOutputType::screen);
  output.didOutputSampleBuffer(notReady, StreamOutputType::audio);
  output.didOutputSampleBuffer(goodBuffer(second), StreamOutputType::audio);

  EXPECT_EQ(pcm.drain(), first.bytes() + second.bytes());
  EXPECT_TRUE(exits.statuses().empty());
}

TEST(AudioOutput, ExitsWithStatus1OnABufferInAnotherFormat) {
  const Samples samples(480);
  SampleBuffer stereo = goodBuffer(samples);
  stereo.format->channelsPerFrame = 2;
  Pipe pcm;
  ExitRecorder exits;
  AudioOutput output(pcm.writeFd(), exits.function());

  output.didOutputSampleBuffer(stereo, StreamOutputType::screen);  // not audio: ignored
  EXPECT_TRUE(exits.statuses().empty());
  output.didOutputSampleBuffer(stereo, StreamOutputType::audio);
  EXPECT_EQ(exits.statuses(), std::vector<int>{1});
  EXPECT_TRUE(pcm.drain().empty());
}

TEST(AudioOutput, ExitsWithStatus1WhenThePlatformStopsTheStream) {
  Pipe pcm;
  ExitRecorder exits;
  AudioOutput output(pcm.writeFd(), exits.function());
  output.didStopWithError(-3805);
  EXPECT_EQ(exits.statuses(), std::vector<int>{1});
}

}  // namespace
}  // namespace earpipe
