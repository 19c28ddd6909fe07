#pragma once

// Component tests against a small simulated desktop in this process: a world from a JSON
// snippet and its platform (whose main loop is not run).

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <boost/json.hpp>

#include "deskhand/core/json.h"
#include "deskhand/platform/sim/sim_platform.h"

namespace deskhand::testing {

// With keepLog, the desktop keeps its log.
struct SimFixture {
  explicit SimFixture(const std::string& worldJson, bool keepLog = false)
      : sim(world(worldJson), loop, sim::SimOptions{.keepLog = keepLog}) {}

  platform::Platform& platform() { return sim.platform(); }
  sim::SimDesktop& desktop() { return sim.desktop(); }

  // The log entries of one kind, oldest first; with clear, the log is emptied.
  boost::json::array logOf(const std::string& kind, bool clear = true) {
    boost::json::array out;
    for (auto& entry : desktop().logEntries(clear)) {
      if (entry.as_object().at("kind") == kind.c_str()) out.push_back(entry);
    }
    return out;
  }

  // A world the loader rejects fails the test with the loader's message.
  static sim::World world(const std::string& worldJson) {
    try {
      return sim::parseWorld(boost::json::parse(worldJson), "test world");
    } catch (const sim::WorldError& e) {
      throw std::runtime_error(e.message);
    }
  }
  asio::io_context loop;
  sim::SimPlatform sim;
};

inline JsonObject jsonObject(const std::string& text) { return boost::json::parse(text).as_object(); }

}  // namespace deskhand::testing
