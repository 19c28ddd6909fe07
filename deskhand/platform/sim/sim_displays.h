#pragma once

#include <map>
#include <mutex>

#include "deskhand/base/mutex.h"
#include "deskhand/platform/displays.h"
#include "deskhand/platform/sim/sim_desktop.h"

namespace deskhand::sim {

// The world's "displays". The virtual-display interface follows its "virtual" mode:
// "available" works; "missing" has no interface; "throws" raises VirtualDisplayException from
// every virtual-display call; "create-fails" makes no display; "apply-fails" refuses the
// settings. A display goes live when its settings are applied: it takes "nextVirtualId", is
// online (last) with model number 0, and is logged as {"kind": "display", "op": "create", "id",
// "descriptor", "settings"}; releasing a live display logs "op" "destroy" and takes it offline.
class SimDisplays final : public platform::Displays {
 public:
  explicit SimDisplays(SimDesktop& desktop) : desktop_(desktop) {}

  int32_t onlineDisplayCount(uint32_t& count) override;
  int32_t onlineDisplayList(uint32_t maxDisplays, std::vector<uint32_t>& ids) override;
  uint32_t modelNumber(uint32_t displayId) override;

  bool virtualDisplayInterfaceAvailable() override;
  std::optional<platform::VirtualDisplayHandle> createVirtualDisplay(
      const platform::VirtualDisplayDescriptor& descriptor) override;
  bool applySettings(platform::VirtualDisplayHandle display, const platform::VirtualDisplaySettings& settings) override;
  uint32_t displayId(platform::VirtualDisplayHandle display) override;
  void releaseVirtualDisplay(platform::VirtualDisplayHandle display) override;

 private:
  struct Made {
    platform::VirtualDisplayDescriptor descriptor;
    uint32_t id = 0;  // 0 until live
  };

  VirtualDisplayMode mode();
  // Throws in "throws" mode.
  VirtualDisplayMode checkedMode();

  SimDesktop& desktop_;
  Mutex mutex_;
  std::map<uint64_t, Made> made_ GUARDED_BY(mutex_);
  uint64_t nextToken_ GUARDED_BY(mutex_) = 1;
};

}  // namespace deskhand::sim
