/*
 * Assembles a complete simulated platform: first the desktop, then the facilities bound to it,
 * then the platform::Platform aggregate that exposes them. The members are built in that order and
 * destroyed in reverse, so the facilities are gone before the desktop they refer to.
 */
#include "deskhand/platform/sim/sim_platform.h"

#include "deskhand/platform/sim/sim_accessibility.h"
#include "deskhand/platform/sim/sim_displays.h"
#include "deskhand/platform/sim/sim_input_monitors.h"
#include "deskhand/platform/sim/sim_pasteboards.h"
#include "deskhand/platform/sim/sim_events.h"
#include "deskhand/platform/sim/sim_capture.h"
#include "deskhand/platform/sim/sim_private_functions.h"
#include "deskhand/platform/sim/sim_system.h"
#include "deskhand/platform/sim/sim_window_list.h"
#include "deskhand/platform/sim/sim_workspace.h"

namespace deskhand::sim {

// Defined here so that the public header needs none of the facility headers.
struct SimPlatform::Facilities {
  explicit Facilities(SimDesktop& desktop)
      : system(desktop),
        windowList(desktop),
        privateFunctions(desktop),
        accessibility(desktop),
        workspace(desktop),
        pasteboards(desktop),
        displays(desktop),
        inputMonitors(desktop),
        events(desktop),
        capture(desktop) {}

  SimSystem system;
  SimWindowList windowList;
  SimPrivateFunctions privateFunctions;
  SimAccessibility accessibility;
  SimWorkspace workspace;
  SimPasteboards pasteboards;
  SimDisplays displays;
  SimInputMonitors inputMonitors;
  SimEvents events;
  SimCapture capture;
};

SimPlatform::SimPlatform(World world, asio::io_context& mainLoop, SimOptions options)
    : desktop_(std::make_unique<SimDesktop>(std::move(world), mainLoop, std::move(options))),
      facilities_(std::make_unique<Facilities>(*desktop_)),
      platform_(std::make_unique<platform::Platform>(platform::Platform{
          facilities_->system,
          facilities_->windowList,
          facilities_->privateFunctions,
          facilities_->accessibility,
          facilities_->workspace,
          facilities_->pasteboards,
          facilities_->displays,
          facilities_->inputMonitors,
          facilities_->events,
          facilities_->capture,
      })) {
  // Started last because a control command may need the facilities: until inputMonitors has
  // registered itself, for example, deliverUserInput finds no state and returns 0.
  desktop_->startControlServer();
}

// The server is stopped before any member goes. After this body platform_, facilities_ and
// desktop_ are destroyed, in that order.
SimPlatform::~SimPlatform() { desktop_->stopControlServer(); }

}  // namespace deskhand::sim
