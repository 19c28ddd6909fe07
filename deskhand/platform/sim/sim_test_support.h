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

struct TestDesktop {
  // Without options the log is kept.
  explicit TestDesktop(const std::string& worldJson, std::optional<SimOptions> options = std::nullopt)
      : desktop(parseWorld(boost::json::parse(worldJson), "test world"), loop,
                options ? std::move(*options) : SimOptions{.keepLog = true}),
        ax(desktop),
        workspace(desktop) {}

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

  asio::io_context loop;
  SimDesktop desktop;
  SimAccessibility ax;
  SimWorkspace workspace;
};

}  // namespace deskhand::sim::testing
