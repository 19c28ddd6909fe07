#include "deskhand/core/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace deskhand {
namespace {

using namespace std::chrono_literals;

// A pipe, or a connected pair of stream sockets, as the host may give either.
struct Pipe {
  int read = -1, write = -1;
  explicit Pipe(bool socket = false) {
    int fds[2];
    EXPECT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    ::close(read);
    ::close(write);
  }
  // Reads bytes, or up to the end when the write end is closed first.
  std::string readAll(size_t bytes) const {
    std::string text;
    char chunk[1 << 16];
    while (text.size() < bytes) {
      ssize_t n = ::read(read, chunk, std::min(sizeof chunk, bytes - text.size()));
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    return text;
  }
};

// Threads that hand in large lines while nobody reads never wait for the reader; the lines
// then come out whole, each thread's in its order (a line that fits only partly goes on from
// where the direct write stopped).
class OutputChannel : public ::testing::TestWithParam<bool> {};

TEST_P(OutputChannel, WritersNeverWaitForTheHostAndLinesStayWhole) {
  Pipe pipe(GetParam());
  constexpr int kThreads = 6, kLines = 8;
  const std::string big(200 * 1024, 'x');
  std::string text;
  std::thread reader;
  {
    ProtocolOutput output(pipe.write);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          output.response(std::to_string(t) + "-" + std::to_string(i),
                          JsonValue(JsonObject{{"data", big}, {"n", i}}));
        }
      });
    }
    for (auto& t : threads) t.join();  // returns although nothing was read
    EXPECT_GT(output.pendingBytes(), size_t{kThreads * kLines - 1} * big.size() / 2);
    reader = std::thread([&] { text = pipe.readAll(SIZE_MAX / 2); });
    output.flush();
    EXPECT_EQ(output.pendingBytes(), 0u);
    ::close(pipe.write);
    pipe.write = -1;
  }  // the output's own opening of the pipe closes with it: the reader sees the end
  reader.join();
  std::vector<int> next(kThreads, 0);
  size_t start = 0, lines = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    boost::json::error_code ec;
    auto v = boost::json::parse(std::string_view(text).substr(start, nl - start), ec);
    ASSERT_FALSE(ec) << "line " << lines << " is broken";
    std::string id(v.at("id").as_string());
    int t = std::stoi(id.substr(0, id.find('-')));
    EXPECT_EQ(v.at("result").at("n").as_int64(), next[t]++);
    EXPECT_EQ(v.at("result").at("data").as_string().size(), big.size());
  }
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

INSTANTIATE_TEST_SUITE_P(PipeAndSocket, OutputChannel, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Socket" : "Pipe"; });

TEST(ProtocolOutput, WaitForRoomWaitsWhileMoreThanTheBoundWaits) {
  Pipe pipe;
  ProtocolOutput output(pipe.write, 256 * 1024);
  // More than the pipe holds (the output asks for a 1 MiB pipe) plus the bound.
  const std::string big(100 * 1024, 'y');
  constexpr int kLines = 24;
  for (int i = 0; i < kLines; ++i) output.writeLine("\"" + big + "\"");
  std::atomic<bool> room{false};
  std::thread reader([&] {
    output.waitForRoom();
    room = true;
  });
  EXPECT_FALSE(room) << "2.4 MB wait behind a full pipe";
  std::string text = pipe.readAll(kLines * (big.size() + 3));
  reader.join();
  EXPECT_TRUE(room);
  EXPECT_EQ(text.size(), kLines * (big.size() + 3));
  output.flush();
}

}  // namespace
}  // namespace deskhand
