#pragma once

#include "deskhand/platform/private_functions.h"
#include "deskhand/platform/sim/sim_desktop.h"

namespace deskhand::sim {

// The three system libraries always load; a symbol is found unless the world's
// "privateFunctions" says it is not.
class SimPrivateFunctions final : public platform::PrivateFunctions {
 public:
  explicit SimPrivateFunctions(SimDesktop& desktop) : desktop_(desktop) {}

  std::optional<platform::LibraryHandle> loadLibrary(const std::string& path) override;
  std::optional<platform::PrivateSymbol> lookupSymbol(platform::LibraryHandle library,
                                                      const std::string& symbol) override;
  int32_t axUIElementGetWindow(const platform::PrivateSymbol& fn, const platform::Element& element,
                               uint32_t& windowId) override;
  int32_t getProcessForPID(const platform::PrivateSymbol& fn, int32_t pid,
                           platform::ProcessSerialNumber& psn) override;

 private:
  SimDesktop& desktop_;
};

}  // namespace deskhand::sim
