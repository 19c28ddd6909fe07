#include "deskhand/app/desktop.h"

#include "deskhand/platform/sim/sim_platform.h"

namespace deskhand {

namespace {

class SimulatedDesktop : public Desktop {
 public:
  SimulatedDesktop(sim::World world, asio::io_context& mainLoop, const sim::SimOptions& options)
      : sim_(std::move(world), mainLoop, options) {}
  platform::Platform& platform() override { return sim_.platform(); }
  // The control socket goes away with us.
  void shutDown() override { sim_.desktop().stopControlServer(); }

 private:
  sim::SimPlatform sim_;
};

std::unique_ptr<Desktop> openSimulatedDesktop(const DesktopOptions& options, asio::io_context& mainLoop) {
  sim::World world;
  try {
    world = options.worldFile ? sim::loadWorldFile(*options.worldFile) : sim::demoWorld();
  } catch (const sim::WorldError& e) {
    throw DesktopError(e.message);
  }
  sim::SimOptions simOptions;
  simOptions.controlSocket = options.controlSocket;
  simOptions.logFile = options.logFile;
  try {
    return std::make_unique<SimulatedDesktop>(std::move(world), mainLoop, simOptions);
  } catch (const std::exception& e) {  // the control socket or the log cannot be opened
    throw DesktopError(e.what());
  }
}

}  // namespace

std::unique_ptr<Desktop> openDesktop(const DesktopOptions& options, asio::io_context& mainLoop) {
  if (options.desktop == "sim") return openSimulatedDesktop(options, mainLoop);
  throw DesktopError("deskhand: unknown desktop: " + options.desktop);
}

}  // namespace deskhand
