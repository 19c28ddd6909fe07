#pragma once

// A simulated desktop with its accessibility and workspace facilities, for component tests.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <boost/json.hpp>

#include "deskhand/platform/sim/sim_accessibility.h"
#include "deskhand/platform/sim/sim_desktop.h"
#include "deskhand/platform/sim/sim_workspace.h"

namespace deskhand::sim::testing {

// A fresh log file path of this test process (the log is only kept with a file or a socket).
inline std::string temporaryLogPath() {
  static std::atomic<int> counter{0};
  return ::testing::TempDir() + "sim-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".jsonl";
}

struct TestDesktop {
  // Without options the log is kept, in a file of its own that goes with the desktop.
  explicit TestDesktop(const std::string& worldJson, std::optional<SimOptions> options = std::nullopt)
      : logPath(options ? std::string() : temporaryLogPath()),
        desktop(parseWorld(boost::json::parse(worldJson), "test world"), loop,
                options ? std::move(*options) : SimOptions{.controlSocket = std::nullopt, .logFile = logPath}),
        ax(desktop),
        workspace(desktop) {}
  ~TestDesktop() {
    if (!logPath.empty()) std::remove(logPath.c_str());
  }

  // Runs a control command and returns its answer.
  boost::json::object run(const std::string& command) { return desktop.runCommand(boost::json::parse(command).as_object()); }
  platform::Element element(const std::string& name) {
    auto node = desktop.withWorld([&](World& w) { return w.elementNamed(name); });
    return node ? simElement(desktop, *node) : platform::Element();
  }
  std::string nameOf(const platform::Element& e) {
    auto node = simNode(e, desktop);
    return node ? desktop.withWorld([&](World& w) { return w.elements[*node].name; }) : std::string("(none)");
  }
  // Runs the callbacks posted to the main loop so far.
  void drain() {
    loop.restart();
    loop.poll();
  }

  std::string logPath;
  asio::io_context loop;
  SimDesktop desktop;
  SimAccessibility ax;
  SimWorkspace workspace;
};

}  // namespace deskhand::sim::testing
