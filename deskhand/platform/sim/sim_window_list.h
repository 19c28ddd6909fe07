#pragma once

#include "deskhand/platform/sim/sim_desktop.h"
#include "deskhand/platform/window_list.h"

namespace deskhand::sim {

// The window server's list from the world's "windows", front to back.
class SimWindowList final : public platform::WindowList {
 public:
  explicit SimWindowList(SimDesktop& desktop) : desktop_(desktop) {}

  std::optional<std::vector<platform::WindowRecord>> copyWindowInfo(uint32_t options,
                                                                    uint32_t relativeToWindow) override;

 private:
  SimDesktop& desktop_;
};

// One world window as the window server describes it.
platform::WindowRecord windowRecordOf(const SimWindow& window);
// The window's number when its "id" is a number that is a window number.
std::optional<uint32_t> simWindowNumber(const SimWindow& window);

}  // namespace deskhand::sim
