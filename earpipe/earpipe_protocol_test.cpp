// Runs the built earpipe against a private PulseAudio server with null sinks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "testing/child_process.h"
#include "testing/pulse_test_server.h"
#include "testing/signal_analysis.h"

namespace earpipe::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBytesPerSecond = 48000 * sizeof(float);

ChildProcess::Options earpipeWith(std::vector<std::string> arguments,
                                  const std::map<std::string, std::string>& environment) {
  ChildProcess::Options options;
  options.arguments = {EARPIPE_BINARY};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = environmentWith(environment);
  return options;
}

// A private server with two sinks: "speakers" (44.1 kHz stereo, so that the
// server has to resample and mix down) and "headphones".
class EarpipeWithServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseTestServer::serverProgram()) GTEST_SKIP() << "pulseaudio is not installed";
    server = std::make_unique<PulseTestServer>(std::vector<NullSink>{
        {"speakers", 44100, 2, "s16le"}, {"headphones", 48000, 2, "float32le"}});
  }

  // Starts earpipe on `sinkName` and waits for its readiness line.
  std::unique_ptr<ChildProcess> startOn(const std::string& sinkName) {
    auto earpipe = std::make_unique<ChildProcess>(
        earpipeWith({std::to_string(server->sinkIndex(sinkName))}, server->clientEnvironment()));
    EXPECT_EQ(ChildProcess::readLine(earpipe->stderrFd(), 10s), "READY\n") << server->log();
    return earpipe;
  }

  std::unique_ptr<PulseTestServer> server;
};

TEST_F(EarpipeWithServerTest, StreamsTheChosenSinksSoundUntilStdinCloses) {
  TonePlayer speakers(server->address(), "speakers", 1000, 0.5f);
  TonePlayer headphones(server->address(), "headphones", 440, 0.5f);
  std::unique_ptr<ChildProcess> earpipe = startOn("speakers");

  // Half a second of stream; the first 100 ms may still be the start of the tone.
  const std::string bytes = ChildProcess::readUpTo(earpipe->stdoutFd(), kBytesPerSecond / 2, 10s);
  ASSERT_EQ(bytes.size(), kBytesPerSecond / 2);
  std::vector<float> samples = samplesFromBytes(bytes);
  samples.erase(samples.begin(), samples.begin() + 4800);
  EXPECT_NEAR(zeroCrossingFrequency(samples, 48000), 1000, 10);
  EXPECT_NEAR(rootMeanSquare(samples), 0.5 / std::sqrt(2.0), 0.05);

  earpipe->closeStdin();
  EXPECT_EQ(earpipe->waitForExit(5s), 0);
  EXPECT_EQ(ChildProcess::readToEnd(earpipe->stderrFd(), 1s), "") << "only READY on stderr";
}

// Names of a process's threads, main thread first.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::filesystem::path> paths;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) paths.push_back(task.path());
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
    return std::stol(a.filename().string()) < std::stol(b.filename().string());
  });
  for (const auto& path : paths) {
    std::ifstream comm(path / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST_F(EarpipeWithServerTest, CapturesSilenceAsZerosOnTheRemoteAudioThread) {
  std::unique_ptr<ChildProcess> earpipe = startOn("headphones");
  const std::string bytes = ChildProcess::readUpTo(earpipe->stdoutFd(), kBytesPerSecond / 10, 10s);
  ASSERT_EQ(bytes.size(), kBytesPerSecond / 10);
  EXPECT_EQ(rootMeanSquare(samplesFromBytes(bytes)), 0);

  const std::vector<std::string> names = threadNames(earpipe->pid());
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "earpipe");
  EXPECT_EQ(std::count(names.begin(), names.end(), "remote.audio"), 1);
  earpipe->closeStdin();
  EXPECT_EQ(earpipe->waitForExit(5s), 0);
}

TEST_F(EarpipeWithServerTest, AnUnknownSinkIndexExitsWith1AndNoReadiness) {
  std::uint32_t unknown = 0;
  for (const std::uint32_t index : server->sinkIndices()) unknown = std::max(unknown, index + 1000);
  ChildProcess earpipe(earpipeWith({std::to_string(unknown)}, server->clientEnvironment()));
  EXPECT_EQ(earpipe.waitForExit(10s), 1);
  EXPECT_EQ(ChildProcess::readToEnd(earpipe.stderrFd(), 1s), "");
  EXPECT_EQ(ChildProcess::readToEnd(earpipe.stdoutFd(), 1s), "");
}

TEST_F(EarpipeWithServerTest, TheServerDyingWhileStreamingExitsWith1) {
  std::unique_ptr<ChildProcess> earpipe = startOn("headphones");
  server->kill();
  EXPECT_EQ(earpipe->waitForExit(10s), 1);
  EXPECT_EQ(ChildProcess::readToEnd(earpipe->stderrFd(), 1s), "");
}

// The capture follows its sink: when it goes away earpipe ends rather than
// recording whatever the server would move the stream to.
TEST_F(EarpipeWithServerTest, TheSinkGoingAwayExitsWith1) {
  std::unique_ptr<ChildProcess> earpipe = startOn("headphones");
  server->removeSink("headphones");
  EXPECT_EQ(earpipe->waitForExit(10s), 1);
  EXPECT_EQ(ChildProcess::readToEnd(earpipe->stderrFd(), 1s), "");
}

TEST_F(EarpipeWithServerTest, AReaderThatGoesAwayEndsItWith1) {
  TonePlayer tone(server->address(), "headphones", 440, 0.5f);
  std::unique_ptr<ChildProcess> earpipe = startOn("headphones");
  ::close(earpipe->stdoutFd());  // the host stops reading samples but keeps stdin open
  EXPECT_EQ(earpipe->waitForExit(10s), 1);
}

TEST(Earpipe, NoReachableServerExitsWith1) {
  TemporaryDirectory nowhere;
  ChildProcess earpipe(earpipeWith(
      {"0"}, {{"PULSE_SERVER", "unix:" + nowhere.path() + "/no-server"}, {"HOME", nowhere.path()}}));
  EXPECT_EQ(earpipe.waitForExit(10s), 1);
  EXPECT_EQ(ChildProcess::readToEnd(earpipe.stderrFd(), 1s), "");
}

// With no server, the capture fails at once; standard input that has already
// ended still decides the status, run after run (the two used to race).
TEST(Earpipe, AnInputAlreadyAtItsEndWinsOverAMissingServer) {
  TemporaryDirectory nowhere;
  for (int run = 0; run < 50; ++run) {
    ChildProcess::Options options = earpipeWith(
        {"0"}, {{"PULSE_SERVER", "unix:" + nowhere.path() + "/no-server"}, {"HOME", nowhere.path()}});
    options.pipeStdin = false;  // /dev/null: at its end from the start
    ChildProcess earpipe(options);
    ASSERT_EQ(earpipe.waitForExit(10s), 0) << "run " << run;
    EXPECT_EQ(ChildProcess::readToEnd(earpipe.stderrFd(), 1s), "");
  }
}

// A server that accepts the connection but never answers keeps earpipe from
// ever being ready; closing its standard input still ends it with status 0.
TEST(Earpipe, ClosingStdinBeforeReadyExitsWith0) {
  TemporaryDirectory directory;
  const std::string path = directory.path() + "/silent";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  ChildProcess earpipe(
      earpipeWith({"0"}, {{"PULSE_SERVER", "unix:" + path}, {"HOME", directory.path()}}));
  EXPECT_FALSE(earpipe.waitForExit(300ms).has_value()) << "earpipe should still be waiting";
  earpipe.closeStdin();
  EXPECT_EQ(earpipe.waitForExit(5s), 0);
  EXPECT_EQ(ChildProcess::readToEnd(earpipe.stderrFd(), 1s), "");
  ::close(listener);
}

struct BadArguments {
  const char* name;
  std::vector<std::string> arguments;
};

void PrintTo(const BadArguments& c, std::ostream* os) { *os << c.name; }

class BadArgumentsTest : public ::testing::TestWithParam<BadArguments> {};

TEST_P(BadArgumentsTest, ExitWith1WithoutOutput) {
  ChildProcess earpipe(earpipeWith(GetParam().arguments, {}));
  EXPECT_EQ(earpipe.waitForExit(10s), 1);
  EXPECT_EQ(ChildProcess::readToEnd(earpipe.stdoutFd(), 1s), "");
  EXPECT_EQ(ChildProcess::readToEnd(earpipe.stderrFd(), 1s), "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, BadArgumentsTest,
    ::testing::Values(BadArguments{"None", {}}, BadArguments{"Two", {"1", "2"}},
                      BadArguments{"Empty", {""}}, BadArguments{"Letters", {"abc"}},
                      BadArguments{"DigitsThenLetters", {"12a"}},
                      BadArguments{"Negative", {"-1"}}, BadArguments{"TooLarge", {"4294967296"}}),
    [](const ::testing::TestParamInfo<BadArguments>& info) { return info.param.name; });

}  // namespace
}  // namespace earpipe::testing
