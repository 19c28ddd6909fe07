// The request loop and the envelope, through the built program.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

json::object parseObject(const std::string& line) { return json::parse(line).as_object(); }

TEST(Protocol, PingAnswersItsVersions) {
  ServiceProcess service;
  auto response = service.call("ping", {{"anything", 1}}, "p1");
  EXPECT_EQ(response, parseObject(R"({"id":"p1","version":1,"ok":true,"result":{"service":"Deskhand",
      "protocolVersion":1,"windowGuardVersion":1,"remoteDesktopInputVersion":1,"remoteDisplayVersion":1}})"));
}

struct EnvelopeCase {
  const char* name;
  std::string line;
  std::string expected;
};

void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class Envelope : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(Envelope, AnswersEveryLineExactlyOnce) {
  ServiceProcess service({.control = false});
  service.writeRaw(GetParam().line + "\n");
  // A ping after it proves the reader goes on.
  service.writeRaw(R"({"id":"after","version":1,"method":"ping"})" "\n");
  // Responses may leave in any order.
  auto after = service.responseFor("after");
  ASSERT_TRUE(after);
  auto answer = service.readLine();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, parseObject(GetParam().expected));
  EXPECT_EQ(service.closeAndWait(), 0);
  EXPECT_EQ(service.stderrText(), "");
}

const std::string kInvalid = R"({"id":"","version":1,"ok":false,"error":"Invalid JSON request"})";
const std::string kPingResult =
    R"({"service":"Deskhand","protocolVersion":1,"windowGuardVersion":1,"remoteDesktopInputVersion":1,"remoteDisplayVersion":1})";

INSTANTIATE_TEST_SUITE_P(
    Lines, Envelope,
    ::testing::Values(
        EnvelopeCase{"EmptyLine", "", kInvalid},
        EnvelopeCase{"Array", "[1,2]", kInvalid},
        EnvelopeCase{"String", "\"ping\"", kInvalid},
        EnvelopeCase{"Number", "12", kInvalid},
        EnvelopeCase{"Truncated", R"({"id":"x","version":1)", kInvalid},
        EnvelopeCase{"InvalidUtf8", "{\"id\":\"\xff\xfe\",\"version\":1,\"method\":\"ping\"}", kInvalid},
        EnvelopeCase{"LoneSurrogateEscape", R"({"id":"\ud800","version":1,"method":"ping"})", kInvalid},
        EnvelopeCase{"DeepNesting", std::string(100000, '[') + std::string(100000, ']'), kInvalid},
        EnvelopeCase{"DeepObjectNesting",
                     [] {
                       std::string s;
                       for (int i = 0; i < 5000; ++i) s += "{\"a\":";
                       s += "1";
                       s += std::string(5000, '}');
                       return s;
                     }(),
                     kInvalid},
        EnvelopeCase{"VersionTwo", R"({"id":"a","version":2,"method":"ping"})",
                     R"({"id":"a","version":1,"ok":false,"error":"Unsupported protocol version"})"},
        EnvelopeCase{"VersionMissing", R"({"id":"b","method":"ping"})",
                     R"({"id":"b","version":1,"ok":false,"error":"Unsupported protocol version"})"},
        EnvelopeCase{"VersionString", R"({"id":"c","version":"1","method":"ping"})",
                     R"({"id":"c","version":1,"ok":false,"error":"Unsupported protocol version"})"},
        EnvelopeCase{"VersionHuge", R"({"id":"d","version":1e400,"method":"ping"})",
                     R"({"id":"d","version":1,"ok":false,"error":"Unsupported protocol version"})"},
        EnvelopeCase{"VersionNegativeHuge", R"({"id":"e","version":-1e400,"method":"ping"})",
                     R"({"id":"e","version":1,"ok":false,"error":"Unsupported protocol version"})"},
        EnvelopeCase{"VersionTruncated", R"({"id":"f","version":1.9,"method":"ping"})",
                     R"({"id":"f","version":1,"ok":true,"result":)" + kPingResult + "}"},
        EnvelopeCase{"VersionTrue", R"({"id":"g","version":true,"method":"ping"})",
                     R"({"id":"g","version":1,"ok":true,"result":)" + kPingResult + "}"},
        EnvelopeCase{"NumericId", R"({"id":7,"version":1,"method":"ping"})",
                     R"({"id":"","version":1,"ok":true,"result":)" + kPingResult + "}"},
        EnvelopeCase{"CrLf", "{\"id\":\"h\",\"version\":1,\"method\":\"ping\"}\r",
                     R"({"id":"h","version":1,"ok":true,"result":)" + kPingResult + "}"},
        EnvelopeCase{"MissingMethod", R"({"id":"i","version":1})",
                     R"({"id":"i","version":1,"ok":false,"error":"Unknown method "})"},
        EnvelopeCase{"MethodNotString", R"({"id":"j","version":1,"method":5})",
                     R"({"id":"j","version":1,"ok":false,"error":"Unknown method "})"},
        EnvelopeCase{"MethodCase", R"({"id":"k","version":1,"method":"Ping"})",
                     R"({"id":"k","version":1,"ok":false,"error":"Unknown method Ping"})"},
        EnvelopeCase{"ParamsNotObject", R"({"id":"l","version":1,"method":"ping","params":[1]})",
                     R"({"id":"l","version":1,"ok":true,"result":)" + kPingResult + "}"},
        EnvelopeCase{"HugeNumbersInParams",
                     R"({"id":"m","version":1,"method":"ping","params":{"a":1e400,"b":-1e400,"c":18446744073709551615}})",
                     R"({"id":"m","version":1,"ok":true,"result":)" + kPingResult + "}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Protocol, FiftyMegabyteLineIsAnsweredAndServingGoesOn) {
  ServiceProcess service({.control = false});
  std::string line = R"({"id":"big","version":1,"method":"nope","params":{"blob":")";
  line.append(50u << 20, 'x');
  line += "\"}}\n";
  service.writeRaw(line);
  auto response = service.responseFor("big", 60s);
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)["error"], "Unknown method nope");
  EXPECT_EQ(service.call("ping")["ok"], true);
}

TEST(Protocol, LineAboveTheLimitIsRefusedWithoutBeingHeld) {
  // 200 MiB in one line, written in pieces while the service reads: refused with the envelope
  // error as soon as it passes the limit, the rest skipped unread, then served as before.
  ServiceProcess service({.control = false});
  std::string piece(1u << 20, 'x');
  service.writeRaw(R"({"id":"huge","version":1,"method":"ping","params":{"blob":")");
  for (int i = 0; i < 200; ++i) service.writeRaw(piece);
  service.writeRaw("\"}}\n" R"({"id":"after","version":1,"method":"ping"})" "\n");
  auto refused = service.readLine(60s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ok"], false);
  EXPECT_EQ((*refused)["error"], "Invalid JSON request");
  EXPECT_EQ((*refused)["id"], "");
  auto after = service.responseFor("after", 60s);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["ok"], true);
  // Never much more than the limit held for the line (plus the program itself). A sanitizer
  // build keeps freed memory aside for a while, so its peak says nothing here.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(processStatus(service.pid(), "VmHWM:"), 100.0 * 1024);
#endif
}

TEST(Protocol, FinalLineWithoutLineFeedCounts) {
  auto result = runToExit({}, R"({"id":"last","version":1,"method":"ping"})");
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.stdoutText.find(R"("id":"last")"), std::string::npos);
  EXPECT_EQ(result.stderrText, "");
}

TEST(Protocol, EndOfInputExitsWithStatusZero) {
  ServiceProcess service;
  EXPECT_EQ(service.call("ping")["ok"], true);
  EXPECT_EQ(service.closeAndWait(), 0);
  EXPECT_EQ(service.stderrText(), "");
}

TEST(Protocol, RemoteInputRequestsAnswerInArrivalOrder) {
  ServiceProcess service({.control = false});
  std::string batch;
  for (int i = 0; i < 50; ++i) {
    batch += R"({"id":")" + std::to_string(i) + R"(","version":1,"method":"remoteDesktopInput","params":{}})" "\n";
  }
  service.writeRaw(batch);
  for (int i = 0; i < 50; ++i) {
    auto line = service.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["id"], json::value(std::to_string(i)));
  }
}

// Answers the reader gives itself (pings, envelope faults) and answers of workers share the
// output: every line whole, every request answered once.
TEST(Protocol, EveryLineIsOneWholeJsonObject) {
  ServiceProcess service({.control = false});
  const char* kMethods[] = {"ping", "listRunningApps", "noSuchMethod"};
  constexpr int kRequests = 600;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) {
    batch += R"({"id":")" + std::to_string(i) + R"(","version":1,"method":")" + kMethods[i % 3] + "\"}\n";
    if (i % 50 == 0) batch += "{broken\n";
  }
  service.writeRaw(batch);
  std::set<std::string> seen;
  int broken = 0;
  for (int i = 0; i < kRequests + kRequests / 50; ++i) {
    auto line = service.readRawLine();
    ASSERT_TRUE(line);
    auto value = json::parse(*line).as_object();
    const std::string id(value.at("id").as_string());
    if (id.empty()) {
      EXPECT_EQ(value.at("error"), "Invalid JSON request");
      ++broken;
      continue;
    }
    EXPECT_TRUE(seen.insert(id).second) << "answered twice: " << id;
    EXPECT_EQ(value.at("ok").as_bool(), std::stoi(id) % 3 != 2) << *line;
  }
  EXPECT_EQ(seen.size(), size_t{kRequests});
  EXPECT_EQ(broken, kRequests / 50);
  EXPECT_EQ(service.closeAndWait(), 0);
}

// A host that writes one line and waits gets its answer while its end stays open, whatever
// answers it (the reader itself, a worker, the envelope check), and lines written in one piece
// together are answered whole, none held back for more input.
TEST(Protocol, HostThatWaitsGetsEachAnswerBeforeWritingMore) {
  ServiceProcess service({.control = false});
  const std::string kLines[] = {
      R"({"id":"a","version":1,"method":"ping"})",
      R"({"id":"b","version":1,"method":"frontmostApp"})",
      "{broken",
      R"({"id":"c","version":2,"method":"ping"})",
  };
  for (int round = 0; round < 50; ++round) {
    for (const std::string& line : kLines) {
      service.writeRaw(line + "\n");
      auto answer = service.readRawLine();
      ASSERT_TRUE(answer) << "no answer to " << line;
      EXPECT_NO_THROW(json::parse(*answer).as_object()) << *answer;
    }
    std::string together;
    for (int i = 0; i < 3; ++i) together += R"({"id":"t","version":1,"method":"ping"})" "\n";
    service.writeRaw(together);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(service.readRawLine()) << "round " << round << " line " << i;
  }
  EXPECT_EQ(service.closeAndWait(), 0);
}

TEST(Protocol, BadWorldFileNamesTheFileTheMemberAndTheExpectation) {
  auto result = runToExit({"--world", fixturePath("bad-world.json")}, "");
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.stderrText.find("bad-world.json"), std::string::npos) << result.stderrText;
  EXPECT_NE(result.stderrText.find("/windows/1/bounds"), std::string::npos) << result.stderrText;
}

TEST(Protocol, BadCommandLineExitsWithStatusTwoAndOneLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"},
        {"--world"},
        {"--world", "/nonexistent/world.json"},
        {"--world", fixturePath("bad-world.json")},
        {"--control", "/nonexistent/dir/control.sock"},
        {"--log", "/nonexistent/dir/log.jsonl"}}) {
    auto result = runToExit(args, R"({"id":"x","version":1,"method":"ping"})" "\n");
    EXPECT_EQ(result.status, 2) << args[0];
    EXPECT_EQ(result.stdoutText, "");
    EXPECT_FALSE(result.stderrText.empty());
    EXPECT_EQ(result.stderrText.find('\n'), result.stderrText.size() - 1) << result.stderrText;
  }
}

}  // namespace
}  // namespace deskhand::testing
