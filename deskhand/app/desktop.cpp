#include "deskhand/app/desktop.h"

#include "deskhand/accessibility/redaction.h"
#include "deskhand/platform/logging/logging_platform.h"
#include "deskhand/base/utf8.h"
#include "deskhand/platform/sim/sim_platform.h"

namespace deskhand {

bool protectedInTraces(const platform::RedactionFacts& facts) {
  for (const std::string* label : {&facts.title, &facts.description, &facts.help}) {
    if (isSensitiveElementSummary(sensitiveFieldWords(), facts.role, facts.subrole, *label)) return true;
  }
  return false;
}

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
  simOptions.controlSocket = options.controlSocket;  // the --log file is written by LoggedDesktop
  simOptions.protectedRule = protectedInTraces;
  try {
    return std::make_unique<SimulatedDesktop>(std::move(world), mainLoop, simOptions);
  } catch (const sim::WorldError& e) {  // the control socket or the log is refused
    throw DesktopError(e.message);
  } catch (const std::exception& e) {
    throw DesktopError(oneLine(e.what()));
  }
}

// --log: the trace of the platform calls, written by one wrapper around whichever backend runs.
class LoggedDesktop : public Desktop {
 public:
  LoggedDesktop(std::unique_ptr<Desktop> inner, std::unique_ptr<logging::FileLogSink> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)), logged_(inner_->platform(), *sink_, protectedInTraces) {}
  platform::Platform& platform() override { return logged_.platform(); }
  // What the backend posts while it lets go of held input is logged too.
  void shutDown() override {
    sink_->flush();
    inner_->shutDown();
    sink_->flush();
  }
  void flushLog() override { sink_->flush(); }
  void watchForLoss(std::function<void(const std::string& why)> lost) override {
    inner_->watchForLoss(std::move(lost));
  }

 private:
  std::unique_ptr<Desktop> inner_;
  std::unique_ptr<logging::FileLogSink> sink_;
  logging::LoggingPlatform logged_;
};

}  // namespace

std::unique_ptr<Desktop> openDesktop(const DesktopOptions& options, asio::io_context& mainLoop) {
  // The log file first: a bad one is refused before anything starts.
  std::unique_ptr<logging::FileLogSink> sink;
  if (options.logFile) {
    try {
      sink = std::make_unique<logging::FileLogSink>(*options.logFile);
    } catch (const std::exception& e) {
      throw DesktopError(oneLine(e.what()));
    }
  }
  std::unique_ptr<Desktop> desktop;
  if (options.desktop == "sim") {
    desktop = openSimulatedDesktop(options, mainLoop);
  } else if (options.desktop == "x11") {
    desktop = openX11Desktop(options, mainLoop);
  } else if (options.desktop == "gnome") {
    desktop = openGnomeDesktop(options, mainLoop);
  } else {
    throw DesktopError(oneLine("deskhand: unknown desktop: " + options.desktop));
  }
  if (!sink) return desktop;
  return std::make_unique<LoggedDesktop>(std::move(desktop), std::move(sink));
}

}  // namespace deskhand
