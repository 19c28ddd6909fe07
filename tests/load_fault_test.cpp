// The service under load and faults, through the built program: concurrent large answers to a
// host that lets the pipe fill, several writers with mixed methods while the world changes,
// hung captures, a host that pauses reading, the end of input with requests in flight, and
// termination signals. Every id is answered once, every line whole, held input released.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Window 31 shows sixty text fields (its PNG answer is well over 100 KB, larger than a pipe
// holds); window 32's capture never completes.
std::string world() {
  json::array fields;
  for (int i = 0; i < 60; ++i) {
    fields.push_back(json::object{{"role", "AXTextField"},
                                  {"value", "line " + std::to_string(i) + " of the draft, with some words in it"},
                                  {"position", json::array{10 + (i % 3) * 470, 10 + (i / 3) * 42}},
                                  {"size", json::array{460, 36}}});
  }
  json::object main{{"id", "main"}, {"role", "AXWindow"}, {"title", "Draft"}, {"windowNumber", 31},
                    {"position", json::array{0, 0}}, {"size", json::array{1440, 900}}, {"children", fields}};
  json::object stuck{{"id", "stuck"}, {"role", "AXWindow"}, {"title", "Stuck"}, {"windowNumber", 32},
                     {"position", json::array{0, 0}}, {"size", json::array{300, 200}}};
  json::object app{{"pid", 300}, {"bundleId", "com.example.Editor"}, {"name", "Editor"},
                   {"ax", json::object{{"title", "Editor"}, {"focusedWindow", "main"}, {"windows", json::array{main, stuck}}}}};
  return json::serialize(json::object{
      {"apps", json::array{app}},
      {"windows", json::parse(R"([
        {"id": 31, "pid": 300, "owner": "Editor", "title": "Draft", "layer": 0, "onScreen": true,
         "bounds": {"x": 0, "y": 0, "w": 1440, "h": 900}},
        {"id": 32, "pid": 300, "owner": "Editor", "title": "Stuck", "layer": 0, "onScreen": true,
         "bounds": {"x": 0, "y": 0, "w": 300, "h": 200}, "capture": {"hang": true}}])")}});
}

ServiceOptions withWorld(bool log = false) {
  ServiceOptions options;
  options.worldJson = world();
  options.log = log;
  return options;
}

std::string request(const std::string& id, const std::string& method, const json::object& params = {}) {
  return json::serialize(json::object{{"id", id}, {"version", 1}, {"method", method}, {"params", params}}) + "\n";
}

size_t queuedOnPipe(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

// Waits (with a deadline) until the host's end of the pipe holds at least `bytes`.
void waitUntilPipeHolds(ServiceProcess& service, size_t bytes, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (queuedOnPipe(service.outputFd()) < bytes && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

// Reads lines until `expected` distinct ids have been answered or the output ends; every line
// must be one whole JSON object, every id answered at most once.
std::map<std::string, json::object> readAnswers(ServiceProcess& service, size_t expected,
                                               std::chrono::milliseconds timeout) {
  std::map<std::string, json::object> answers;
  auto deadline = Clock::now() + timeout;
  while (answers.size() < expected && Clock::now() < deadline) {
    auto line = service.readRawLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) break;
    json::error_code ec;
    json::value v = json::parse(*line, ec);
    EXPECT_FALSE(ec) << "broken line of " << line->size() << " bytes: " << line->substr(0, 120);
    if (ec || !v.is_object()) continue;
    const json::object& o = v.as_object();
    if (!o.contains("ok")) continue;  // an event line
    std::string id(o.at("id").as_string());
    EXPECT_FALSE(answers.contains(id)) << "answered twice: " << id;
    answers[id] = o;
  }
  return answers;
}

TEST(LoadAndFault, ConcurrentLargeAnswersStayWholeWhenTheHostLetsThePipeFill) {
  ServiceProcess service(withWorld());
  constexpr int kCaptures = 24;
  std::string burst;
  for (int i = 0; i < kCaptures; ++i) {
    burst += request("c" + std::to_string(i), "captureWindow", {{"windowId", 31}, {"guiCapture", true}});
  }
  service.writeRaw(burst);
  // The host reads nothing until the pipe is full, so that answers wait on each other.
  waitUntilPipeHolds(service, 60 * 1024, 10s);
  auto answers = readAnswers(service, kCaptures, 60s);
  ASSERT_EQ(answers.size(), static_cast<size_t>(kCaptures));
  // Each is the whole image; on a machine too slow to encode them all within the capture
  // deadline (two capture threads encode them in turn), the last ones time out instead.
  int large = 0;
  for (auto& [id, answer] : answers) {
    if (answer.at("ok") == false) {
      EXPECT_EQ(answer.at("error"), "ScreenCaptureKit window capture timed out") << id;
      continue;
    }
    EXPECT_GT(answer.at("result").at("dataBase64").as_string().size(), 100u * 1024) << id;
    ++large;
  }
  EXPECT_GE(large, 4) << "several answers larger than the pipe";
  EXPECT_EQ(service.closeAndWait(), 0);
}

TEST(LoadAndFault, EveryRequestAnsweredOnceThroughLoadWorldChangesPausesAndTheEnd) {
  ServiceProcess service(withWorld(true));
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 120;
  std::mutex inputLock;  // whole request lines from every writer
  auto writer = [&](int w) {
    std::string held = request("w" + std::to_string(w) + "-key", "remoteDesktopInput",
                               {{"type", "key"}, {"keyCode", w}, {"down", true}});
    {
      std::lock_guard<std::mutex> hold(inputLock);
      service.writeRaw(held);
    }
    for (int i = 0; i < kPerWriter; ++i) {
      std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
      std::string line;
      switch (i % 8) {
        case 0: line = request(id, "captureWindow", {{"windowId", 31}, {"guiCapture", i % 16 == 0}}); break;
        case 1: line = request(id, "windowServerWindows", {{"pid", 300}}); break;
        case 2: line = request(id, "axTree", {{"app", "Editor"}}); break;
        case 3: line = request(id, i % 40 == 3 ? "captureWindow" : "ping", {{"windowId", 32}}); break;
        case 4: line = request(id, "windowCatalog"); break;
        case 5: line = request(id, "captureWindow", {{"windowId", 31}, {"maxWidth", 640}}); break;
        case 6: line = request(id, "noSuchMethod"); break;
        default: line = "{\"id\":\"" + id + "\",\"version\":1,\"method\":\"ping\"}\n"; break;
      }
      std::lock_guard<std::mutex> hold(inputLock);
      service.writeRaw(line);
    }
  };
  std::atomic<bool> changing{true};
  std::thread changer([&] {
    for (int n = 0; changing; ++n) {
      json::object answer = service.control({{"op", "setTitle"}, {"element", "main"}, {"title", "Draft " + std::to_string(n)}});
      EXPECT_EQ(answer.at("ok"), true);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w);
  // The host pauses reading while the writers send: the pipe fills and answers wait.
  for (auto& t : writers) t.join();
  waitUntilPipeHolds(service, 60 * 1024, 10s);
  double peakKiB = processStatus(service.pid(), "VmHWM:");
  // Read a part, then end the input with requests still in flight (hung captures among them).
  auto answers = readAnswers(service, 100, 30s);
  changing = false;
  changer.join();
  service.closeInput();
  auto rest = readAnswers(service, kWriters * (kPerWriter + 1) - answers.size(), 90s);
  for (auto& [id, answer] : rest) {
    EXPECT_FALSE(answers.contains(id)) << "answered twice: " << id;
    answers[id] = answer;
  }
  peakKiB = std::max(peakKiB, processStatus(service.pid(), "VmHWM:"));
  EXPECT_EQ(answers.size(), static_cast<size_t>(kWriters * (kPerWriter + 1)));
  // Every hung capture (window 32) ends at its deadline. A capture of window 31 succeeds, or,
  // on a machine slow enough to take longer than the deadline, times out the same way.
  int hung = 0;
  for (auto& [id, answer] : answers) {
    const bool timedOut = answer.at("ok") == false && answer.at("error") == "ScreenCaptureKit window capture timed out";
    const std::string tail = id.substr(id.find('-') + 1);
    if (tail == "key") continue;
    const int i = std::stoi(tail);
    if (i % 40 == 3) {
      EXPECT_TRUE(timedOut) << id << ": " << json::serialize(answer);
      hung += timedOut;
    } else if (timedOut) {
      EXPECT_TRUE(i % 8 == 0 || i % 8 == 5) << id << " timed out";
    }
  }
  EXPECT_EQ(hung, kWriters * 3) << "every hung capture ends at its deadline";
  EXPECT_EQ(service.closeAndWait(), 0);
  EXPECT_EQ(service.stderrText(), "");
  EXPECT_LT(peakKiB, 512.0 * 1024) << "resident memory stays bounded";

  // Every key held by a writer went up again before the exit.
  std::ifstream in(service.logPath());
  std::string log((std::istreambuf_iterator<char>(in)), {});
  std::map<int64_t, int> down;
  size_t start = 0;
  for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
    json::object entry = json::parse(log.substr(start, nl - start)).as_object();
    if (entry["kind"] != "post" || !entry.contains("keyDown")) continue;
    down[entry["keyCode"].as_int64()] += entry["keyDown"] == true ? 1 : -1;
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(down[w], 0) << "key " << w << " still held";
}

TEST(LoadAndFault, WaitingRequestsHoldNoThreadAndAreAllAnsweredAtTheEnd) {
  ServiceProcess service(withWorld());
  // Far more hung captures and clicks than the pool has threads, then a ping behind them.
  constexpr int kHung = 300, kClicks = 300;
  std::string burst;
  for (int i = 0; i < kHung; ++i) burst += request("h" + std::to_string(i), "captureWindow", {{"windowId", 32}});
  for (int i = 0; i < kClicks; ++i) {
    burst += request("k" + std::to_string(i), "postMouse", {{"pid", 300}, {"x", 20 + i % 50}, {"y", 20}});
  }
  service.writeRaw(burst);
  const auto pingSent = Clock::now();
  service.writeRaw(request("ping", "ping"));
  std::map<std::string, json::object> answers;
  while (!answers.contains("ping") && Clock::now() - pingSent < 20s) {
    for (auto& [id, answer] : readAnswers(service, 1, 20s)) answers[id] = answer;
  }
  ASSERT_TRUE(answers.contains("ping"));
  // The hung captures end at their 7-second deadline; the ping comes long before.
  EXPECT_LT(Clock::now() - pingSent, 3s) << "the ping waited behind requests that wait";

  // The end of input with the captures still hung: every request is answered, the captures at
  // their deadline, then the service exits.
  service.closeInput();
  for (auto& [id, answer] : readAnswers(service, kHung + kClicks + 1 - answers.size(), 30s)) {
    EXPECT_FALSE(answers.contains(id)) << "answered twice: " << id;
    answers[id] = answer;
  }
  EXPECT_LT(Clock::now() - pingSent, 12s);
  ASSERT_EQ(answers.size(), static_cast<size_t>(kHung + kClicks + 1));
  int timedOut = 0, clicked = 0;
  for (auto& [id, answer] : answers) {
    if (id[0] == 'h' && answer.at("ok") == false && answer.at("error") == "ScreenCaptureKit window capture timed out") ++timedOut;
    if (id[0] == 'k' && answer.at("ok") == true && answer.at("result").at("posted") == true) ++clicked;
  }
  EXPECT_EQ(timedOut, kHung);
  EXPECT_EQ(clicked, kClicks);
  EXPECT_EQ(service.closeAndWait(), 0);
}

// With standard output full and event lines due, nothing that releases input waits for the
// host: the watchdog still lets a held key go after ten silent seconds.
TEST(LoadAndFault, WatchdogReleasesAHeldKeyWhileTheHostReadsNothing) {
  ServiceProcess service(withWorld(true));
  ASSERT_EQ(service.call("watchApp", {{"pid", 300}}).at("ok"), true);
  auto held = service.call("remoteDesktopInput", {{"type", "key"}, {"keyCode", 56}, {"down", true}});
  ASSERT_EQ(held.at("ok"), true) << json::serialize(held);
  const auto heldAt = Clock::now();

  // The host stops reading: large answers fill the pipe and more wait behind it.
  constexpr int kCaptures = 40;
  std::string burst;
  for (int i = 0; i < kCaptures; ++i) {
    burst += request("c" + std::to_string(i), "captureWindow", {{"windowId", 31}, {"guiCapture", true}});
  }
  service.writeRaw(burst);
  const int capacity = ::fcntl(service.outputFd(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  waitUntilPipeHolds(service, static_cast<size_t>(capacity) * 3 / 4, 20s);
  ASSERT_GE(queuedOnPipe(service.outputFd()), static_cast<size_t>(capacity) * 3 / 4);
  // Window events become due while nothing can be written.
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(service.control({{"op", "setTitle"}, {"element", "main"}, {"title", "Full " + std::to_string(n)}}).at("ok"), true);
  }

  auto released = [&] {
    std::ifstream in(service.logPath());
    std::string log((std::istreambuf_iterator<char>(in)), {});
    return log.find(R"("keyCode":56,"keyDown":false)") != std::string::npos;
  };
  while (!released() && Clock::now() - heldAt < 25s) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(released()) << "the held key was not released while the host read nothing";
  EXPECT_GE(Clock::now() - heldAt, 9s) << "released before ten silent seconds";

  // Once the host reads again every answer arrives whole.
  auto answers = readAnswers(service, kCaptures + 0u, 60s);
  EXPECT_EQ(answers.size(), static_cast<size_t>(kCaptures));
  EXPECT_EQ(service.closeAndWait(), 0);
}

TEST(LoadAndFault, TerminationSignalsReleaseHeldInputRemoveTheSocketAndEndWithTheSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ServiceProcess service(withWorld(true));
    auto answer = service.call("remoteDesktopInput", {{"type", "key"}, {"keyCode", 56}, {"down", true}});
    ASSERT_EQ(answer.at("ok"), true) << json::serialize(answer);
    answer = service.call("remoteDesktopInput",
                          {{"type", "pointer"}, {"phase", "down"}, {"button", 0}, {"x", 5}, {"y", 6}});
    ASSERT_EQ(answer.at("ok"), true) << json::serialize(answer);
    std::string socket = service.controlPath();
    EXPECT_EQ(service.signalAndWait(sig), sig);
    struct stat st {};
    EXPECT_NE(::stat(socket.c_str(), &st), 0) << "the control socket is gone after signal " << sig;
    std::ifstream in(service.logPath());
    std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(log.find(R"("keyCode":56,"keyDown":false)"), std::string::npos) << "signal " << sig << ": " << log;
    EXPECT_NE(log.find(R"("type":2,)"), std::string::npos) << "the button goes up on signal " << sig << ": " << log;
  }
}

}  // namespace
}  // namespace deskhand::testing
