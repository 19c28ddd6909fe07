#pragma once

#include <map>
#include <mutex>
#include <string>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/displays.h"
#include <xcb/randr.h>

#include "deskhand/platform/x11/x11_connection.h"

namespace deskhand::x11 {

// Displays of an X session: the RandR monitors (RandR 1.5), each named by its name atom
// (the output's name for a physical one), in the server's order; a server without RandR
// monitors has one display, the screen, with id 1. A model number is the product code of
// the output's EDID (0 without one); monitors that a deskhand made are virtual displays and
// report 0x76697274 ("virt").
//
// The virtual display is a RandR monitor of the configured size, placed right of the
// existing ones (the screen grows when the server lets it). Without RandR 1.5 the interface
// is unavailable. A monitor stays until it is released: the server keeps it after this
// process exits. Thread-safe.
class X11Displays final : public platform::Displays {
 public:
  explicit X11Displays(X11Connection& x);

  int32_t onlineDisplayCount(uint32_t& count) override;
  int32_t onlineDisplayList(uint32_t maxDisplays, std::vector<uint32_t>& ids) override;
  uint32_t modelNumber(uint32_t displayId) override;
  bool virtualDisplayInterfaceAvailable() override;
  std::optional<platform::VirtualDisplayHandle> createVirtualDisplay(
      const platform::VirtualDisplayDescriptor& descriptor) override;
  bool applySettings(platform::VirtualDisplayHandle display, const platform::VirtualDisplaySettings& settings) override;
  uint32_t displayId(platform::VirtualDisplayHandle display) override;
  void releaseVirtualDisplay(platform::VirtualDisplayHandle display) override;

  static constexpr const char* kVirtualPrefix = "DESKHAND-VIRTUAL-";

 private:
  struct Monitor {
    xcb_atom_t name = XCB_ATOM_NONE;
    std::vector<xcb_randr_output_t> outputs;
  };
  std::optional<std::vector<Monitor>> monitors();

  X11Connection& x_;
  bool randrMonitors_ = false;
  Mutex mutex_;
  struct Virtual {
    platform::VirtualDisplayDescriptor descriptor;
    xcb_atom_t name = XCB_ATOM_NONE;  // live once set
  };
  std::map<uint64_t, Virtual> virtuals_ GUARDED_BY(mutex_);
  uint64_t nextToken_ GUARDED_BY(mutex_) = 1;
};

}  // namespace deskhand::x11
