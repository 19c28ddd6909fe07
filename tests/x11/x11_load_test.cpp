// The real desktop under load: an application that floods accessibility events while it is
// watched, two hundred waits pending against one application, and many threads reading one
// application's elements at once. Deadlines hold, other requests are answered, the event backlog
// stays bounded, and every request is answered at the end of input.
//
// Timings printed here ("figure: ...") are measurements for the record, not checks; the checks
// use bounds far above what a working service needs.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "deskhand/platform/ax_names.h"
#include "deskhand/platform/atspi/atspi_accessibility.h"
#include "deskhand/platform/x11/x11_window_system.h"
#include "support/desktop_support.h"
#include "support/service_process.h"

namespace deskhand::testing {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

std::unique_ptr<ServiceProcess> startX11() {
  ServiceOptions options;
  options.control = false;
  options.extraArgs = {"--desktop", "x11"};
  return std::make_unique<ServiceProcess>(options);
}

// Resident memory of a process in KiB, 0 when it cannot be read.
long residentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class X11LoadTest : public ::testing::Test {
 protected:
  void SetUp() override { DESKHAND_REQUIRE_DESKTOP(); }

  // The number of an on-screen window of layer 0 of the process; 0 on time-out.
  int64_t waitForWindow(ServiceProcess& service, int pid) {
    int64_t id = 0;
    waitUntil([&] {
      auto response = service.call("windowServerWindows", {{"pid", pid}});
      if (!response["ok"].as_bool()) return false;
      for (auto& w : response["result"].as_object()["windows"].as_array()) {
        auto& row = w.as_object();
        if (row["onScreen"].as_bool() && row["layer"].as_int64() == 0) {
          id = row["id"].as_int64();
          return true;
        }
      }
      return false;
    });
    return id;
  }

  // Sends a request and returns how long its answer took; the answer in `response`.
  Clock::duration timed(ServiceProcess& service, const std::string& id, const std::string& method,
                        json::object params, json::object& response,
                        std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    const auto before = Clock::now();
    service.send(json::object{{"id", id}, {"version", 1}, {"method", method}, {"params", std::move(params)}});
    std::optional<json::object> answer = service.responseFor(id, patience);
    const auto took = Clock::now() - before;
    response = answer ? *answer : json::object{};
    return took;
  }
};

// An application renames its window, relabels 20 labels and moves its focus every millisecond
// while it is watched. Waits with a 1 s time-out still answer in about a second, other requests
// at once; the events go out without a backlog: once the application is gone, what was still
// queued for it goes out (or is dropped and counted) within seconds, not minutes.
TEST_F(X11LoadTest, FloodingApplicationKeepsDeadlinesAndItsEventsBounded) {
  DesktopApp flood({DESKHAND_FIXTURES_DIR "/gtk3_event_flood.py", "Flood"});
  auto service = startX11();
  ASSERT_NE(waitForWindow(*service, flood.pid()), 0);
  json::object watch = service->call("watchApp", {{"pid", flood.pid()}});
  ASSERT_TRUE(watch["ok"].as_bool()) << json::serialize(watch);
  ASSERT_EQ(watch["result"].at("watching"), true) << json::serialize(watch);

  // DESKHAND_FLOOD_SECONDS lengthens the flood to measure memory over minutes.
  const char* lengthen = std::getenv("DESKHAND_FLOOD_SECONDS");
  const auto floodFor = std::chrono::seconds(lengthen ? std::max(10, std::atoi(lengthen)) : 12);
  const long rssAtStart = residentKiB(service->pid());
  const auto start = Clock::now();
  Clock::duration worstWait{}, worstPing{};
  int round = 0;
  size_t titleEvents = 0;
  int64_t dropped = 0;
  auto countEvents = [&] {
    for (const json::object& line : service->takeBuffered()) {
      if (!line.contains("event")) continue;
      if (line.at("notification") == "AXTitleChanged") ++titleEvents;
      if (line.contains("dropped")) dropped += line.at("dropped").as_int64();
    }
  };
  while (Clock::now() - start < floodFor) {
    json::object waited, pinged;
    const std::string id = "wait-" + std::to_string(round++);
    const auto tookWait = timed(*service, id, "waitFor",
                                {{"pid", flood.pid()}, {"until", "found"}, {"query", {{"title", "no such label"}}},
                                 {"timeout", 1}},
                                waited);
    ASSERT_FALSE(waited.empty()) << id << " was not answered";
    if (waited["ok"].as_bool()) {
      EXPECT_EQ(waited["result"].at("timedOut"), true) << json::serialize(waited);
    } else {
      // An application too busy to answer is "not responding", never an empty answer.
      EXPECT_NE(std::string(waited["error"].as_string()).find("Application not responding"), std::string::npos)
          << json::serialize(waited);
    }
    EXPECT_LT(tookWait, std::chrono::seconds(5)) << id << " with a 1 s time-out";
    const auto tookPing = timed(*service, "ping-" + std::to_string(round), "ping", {}, pinged);
    ASSERT_TRUE(pinged["ok"].as_bool());
    EXPECT_LT(tookPing, std::chrono::seconds(2));
    worstWait = std::max(worstWait, tookWait);
    worstPing = std::max(worstPing, tookPing);
    countEvents();
  }
  const long rssAtEnd = residentKiB(service->pid());
  EXPECT_GT(titleEvents, 0u) << "the watched window's renames were delivered";
  std::cout << "figure: flood of " << seconds(Clock::now() - start) << " s: resident " << rssAtStart << " KiB -> "
            << rssAtEnd << " KiB; worst waitFor (1 s) " << seconds(worstWait) << " s, worst ping "
            << seconds(worstPing) << " s; " << titleEvents << " title events, " << dropped << " dropped\n";

  // The application goes: its end follows within seconds, not behind a backlog.
  flood.stop();
  const auto gone = Clock::now();
  size_t after = 0;
  bool ended = false;
  while (!ended && Clock::now() - gone < std::chrono::seconds(20)) {
    std::optional<json::object> line = service->readLine(std::chrono::seconds(1));
    if (!line || !line->contains("event")) continue;
    ++after;
    ended = line->at("notification") == "AXUIElementDestroyed";
  }
  EXPECT_TRUE(ended) << "no end of the application within 20 s";
  EXPECT_LT(after, 2000u) << "events still queued after the application went";
  std::cout << "figure: " << after << " event lines after the application ended, the last after "
            << seconds(Clock::now() - gone) << " s\n";
  EXPECT_EQ(service->closeAndWait(std::chrono::seconds(20)), 0);
}

// Two hundred waits against one application are pending; pings, captures, tree reads and the
// application list are answered meanwhile, each well within its own deadline, and at the end of
// input every wait is answered ("cancelled") and the service ends.
TEST_F(X11LoadTest, TwoHundredPendingWaitsLeaveOtherRequestsAnswered) {
  DesktopApp demo({"gtk3-demo"});
  auto service = startX11();
  const int64_t window = waitForWindow(*service, demo.pid());
  ASSERT_NE(window, 0);
  constexpr int kWaits = 200;
  for (int i = 0; i < kWaits; ++i) {
    service->send(json::object{
        {"id", "wait-" + std::to_string(i)},
        {"version", 1},
        {"method", "waitFor"},
        {"params", {{"pid", demo.pid()}, {"until", "found"}, {"query", {{"title", "no such element"}}}, {"timeout", 60}}}});
  }
  struct Kind {
    const char* method;
    json::object params;
    std::vector<double> took;
  };
  std::vector<Kind> kinds = {
      {"ping", {}, {}},
      {"captureWindow", {{"windowId", window}}, {}},
      {"axTree", {{"pid", demo.pid()}}, {}},
      {"listRunningApps", {}, {}},
  };
  for (int round = 0; round < 6; ++round) {
    for (Kind& kind : kinds) {
      json::object response;
      const std::string id = std::string(kind.method) + "-" + std::to_string(round);
      const auto took = timed(*service, id, kind.method, kind.params, response);
      ASSERT_FALSE(response.empty()) << id << " was not answered";
      EXPECT_TRUE(response["ok"].as_bool()) << id << ": " << json::serialize(response);
      EXPECT_LT(took, std::chrono::seconds(7)) << id;
      kind.took.push_back(seconds(took));
    }
  }
  for (Kind& kind : kinds) {
    std::sort(kind.took.begin(), kind.took.end());
    std::cout << "figure: " << kind.method << " with " << kWaits << " pending waits: median " << kind.took[kind.took.size() / 2]
              << " s, worst " << kind.took.back() << " s\n";
  }
  // No wait has answered yet (60 s).
  for (const json::object& line : service->takeBuffered()) {
    if (line.contains("id")) {
      EXPECT_NE(std::string(line.at("id").as_string()).rfind("wait-", 0), 0u) << json::serialize(line);
    }
  }

  // The end of input: every wait answers at once, then the service ends.
  const auto end = Clock::now();
  service->closeInput();
  int cancelled = 0;
  while (cancelled < kWaits) {
    std::optional<json::object> line = service->readLine(std::chrono::seconds(20));
    if (!line) break;
    if (!line->contains("id") || std::string(line->at("id").as_string()).rfind("wait-", 0) != 0) continue;
    EXPECT_EQ(line->at("result").at("cancelled"), true) << json::serialize(*line);
    ++cancelled;
  }
  EXPECT_EQ(cancelled, kWaits);
  EXPECT_EQ(service->closeAndWait(std::chrono::seconds(20)), 0);
  std::cout << "figure: end of input with " << kWaits << " waits: all answered and ended in "
            << seconds(Clock::now() - end) << " s\n";
}

// Tree reads of a watched application sent without waiting for their answers, faster than they
// are answered: at the end of input every one is answered and the service ends.
TEST_F(X11LoadTest, OpenLoopTreeReadsAreAllAnsweredAtTheEnd) {
  DesktopApp demo({"gtk3-demo"});
  auto service = startX11();
  ASSERT_NE(waitForWindow(*service, demo.pid()), 0);
  json::object watch = service->call("watchApp", {{"pid", demo.pid()}});
  ASSERT_TRUE(watch["ok"].as_bool());
  constexpr int kReads = 120;
  const auto start = Clock::now();
  for (int i = 0; i < kReads; ++i) {
    service->send(json::object{{"id", "tree-" + std::to_string(i)}, {"version", 1}, {"method", "axTree"},
                               {"params", {{"pid", demo.pid()}}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(25));  // 40 a second, open loop
  }
  service->closeInput();
  int answered = 0;
  while (answered < kReads) {
    std::optional<json::object> line = service->readLine(std::chrono::seconds(60));
    if (!line) break;
    if (!line->contains("id")) continue;
    EXPECT_TRUE(line->at("ok").as_bool()) << json::serialize(*line);
    ++answered;
  }
  EXPECT_EQ(answered, kReads);
  EXPECT_EQ(service->closeAndWait(std::chrono::seconds(60)), 0);
  std::cout << "figure: " << kReads << " tree reads at 40/s answered and ended in " << seconds(Clock::now() - start)
            << " s\n";
}

// Threads reading one application's elements at once: each answer wakes only the read it
// answers, not every thread that waits on the accessibility bus.
TEST_F(X11LoadTest, EachAnswerWakesOnlyItsOwnRead) {
  DesktopApp demo({"gtk3-demo"});
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  std::thread mainLoop([&] { loop.run(); });
  {
    std::unique_ptr<platform::Accessibility> ax = atspi::makeAtspiAccessibility(loop, {.windowSystem = x11::makeX11WindowSystem()});
    // Elements of the demo's window, breadth first.
    std::vector<platform::Element> elements;
    ASSERT_TRUE(waitUntil([&] {
      platform::AttributeResult windows = ax->copyAttributeValue(ax->applicationElement(demo.pid()), ax::kWindows);
      auto* list = std::get_if<std::vector<platform::Element>>(&windows.value);
      if (!list || list->empty()) return false;
      elements = *list;
      return true;
    }));
    for (size_t i = 0; i < elements.size() && elements.size() < 300; ++i) {
      platform::AttributeResult children = ax->copyAttributeValue(elements[i], ax::kChildren);
      if (auto* list = std::get_if<std::vector<platform::Element>>(&children.value)) {
        elements.insert(elements.end(), list->begin(), list->end());
      }
    }
    ASSERT_GT(elements.size(), 50u);

    const uint64_t before = atspi::atspiNeedlessWakeups(*ax);
    constexpr int kThreads = 32;
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < elements.size() * 4; i += kThreads) {
          const platform::Element& element = elements[i % elements.size()];
          ax->copyAttributeValue(element, ax::kTitle);
          ax->copyAttributeValue(element, ax::kRole);
          reads += 2;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const uint64_t needless = atspi::atspiNeedlessWakeups(*ax) - before;
    std::cout << "figure: " << reads << " reads on " << kThreads << " threads in " << seconds(Clock::now() - start)
              << " s, " << needless << " needless wake-ups\n";
    // One shared wake-up for all would wake every waiting thread on each answer: about
    // kThreads - 1 needless wake-ups per read.
    EXPECT_LT(needless, reads.load() / 4);
  }
  work.reset();
  loop.stop();
  mainLoop.join();
}

}  // namespace
}  // namespace deskhand::testing
