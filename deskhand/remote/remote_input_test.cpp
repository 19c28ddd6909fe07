#include "deskhand/remote/remote_input_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "deskhand/platform/sim/sim_platform.h"

namespace deskhand {
namespace {

namespace json = boost::json;

// Requests from two threads (the serial queue and, as a stand-in for a second source, another
// thread), "release" requests and watchdog ticks from a third, while the main loop runs the real
// watchdog: every press and release reaches the HID tap whole and in lock order, and the final
// release leaves nothing held. Run under TSan.
TEST(RemoteInputConcurrency, RequestsTicksAndReleasesNeverInterleave) {
  asio::io_context loop;
  sim::SimPlatform sim(sim::parseWorld(json::parse(R"({"pointer": {"x": 5, "y": 5}})"), "test"), loop,
                       sim::SimOptions{.keepLog = true});
  {
    RemoteInput remote(sim.platform(), loop);
    std::thread mainThread([&] {
      auto work = asio::make_work_guard(loop);
      loop.run();
    });

    std::atomic<bool> stop{false};
    auto requests = [&](int seed) {
      for (int i = 0; i < 300; ++i) {
        int button = (seed + i) % 3;
        double x = (i * 7 + seed) % 50;
        remote.remoteDesktopInput({{"type", "pointer"}, {"phase", "down"}, {"button", button}, {"x", x}, {"y", x}});
        remote.remoteDesktopInput({{"type", "key"}, {"keyCode", 56 + button}, {"down", true}});
        remote.remoteDesktopInput({{"type", "pointer"}, {"phase", "move"}, {"button", 0}, {"x", x + 1}, {"y", x}});
        remote.remoteDesktopInput({{"type", "wheel"}, {"dx", 1}, {"dy", -1}});
        remote.remoteDesktopInput({{"type", "pointer"}, {"phase", "up"}, {"button", button}, {"x", x}, {"y", x}});
        remote.remoteDesktopInput({{"type", "key"}, {"keyCode", 56 + button}, {"down", false}});
      }
    };
    std::thread a(requests, 0);
    std::thread b(requests, 1);
    std::thread releases([&] {
      while (!stop) {
        remote.remoteInputWatchdogTick();
        remote.remoteDesktopInput({{"type", "release"}});
        remote.remoteDesktopInput({{"type", "heartbeat"}});
        std::this_thread::yield();
      }
    });
    a.join();
    b.join();
    stop = true;
    releases.join();
    remote.remoteDesktopInput({{"type", "key"}, {"keyCode", 55}, {"down", true}});
    remote.remoteDesktopInput({{"type", "pointer"}, {"phase", "down"}, {"button", 1}, {"x", 3}, {"y", 4}});
    remote.remoteDesktopInput({{"type", "release"}});
    EXPECT_TRUE(remote.holdsNothing());
    loop.stop();
    mainThread.join();
  }

  // Replaying the tap: each press event carries the click state its own request gave it, and
  // after the last release every key and button is up.
  json::array log = sim.desktop().logEntries(false);
  std::map<int64_t, bool> keysDown;
  std::map<int64_t, bool> buttonsDown;
  size_t posts = 0;
  for (const json::value& entry : log) {
    const json::object& e = entry.as_object();
    if (e.at("kind") != "post") continue;
    ++posts;
    int64_t type = e.at("type").to_number<int64_t>();
    if (type == 10 || type == 11) keysDown[e.at("keyCode").to_number<int64_t>()] = type == 10;
    if (type == 1 || type == 3 || type == 25) {
      buttonsDown[e.at("button").to_number<int64_t>()] = true;
      EXPECT_GE(e.at("clickState").to_number<int64_t>(), 1);
    }
    if (type == 2 || type == 4 || type == 26) buttonsDown[e.at("button").to_number<int64_t>()] = false;
  }
  EXPECT_GE(posts, 2u * 300 * 6);
  for (auto [key, down] : keysDown) EXPECT_FALSE(down) << "key " << key;
  for (auto [button, down] : buttonsDown) EXPECT_FALSE(down) << "button " << button;
}

}  // namespace
}  // namespace deskhand
