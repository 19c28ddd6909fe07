#pragma once

#include <memory>

#include <asio/io_context.hpp>

#include "deskhand/platform/platform.h"
#include "deskhand/platform/sim/sim_desktop.h"

namespace deskhand::sim {

// Every facility of the platform answered by one simulated desktop.
class SimPlatform {
 public:
  SimPlatform(World world, asio::io_context& mainLoop, SimOptions options = {});
  ~SimPlatform();

  platform::Platform& platform() { return *platform_; }
  SimDesktop& desktop() { return *desktop_; }

 private:
  struct Facilities;
  std::unique_ptr<SimDesktop> desktop_;
  std::unique_ptr<Facilities> facilities_;
  std::unique_ptr<platform::Platform> platform_;
};

}  // namespace deskhand::sim
