#pragma once

#include "deskhand/platform/private_functions.h"
#include "deskhand/platform/sim/sim_desktop.h"

namespace deskhand::sim {

// A process serial number of the simulated desktop is (0, pid).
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
  // Logs "frontSwitch" and fires the "frontSwitch" triggers; the app's "frontSwitch" decides
  // what happens: made at once, refused, made after 300 ms, or accepted and never made. A
  // switch that is made shows a hidden app.
  int32_t setFrontProcessWithOptions(const platform::PrivateSymbol& fn, const platform::ProcessSerialNumber& psn,
                                     uint32_t windowId, uint32_t options) override;
  // Logs "eventRecord" with the record in lower-case hex.
  int32_t postEventRecordTo(const platform::PrivateSymbol& fn, const platform::ProcessSerialNumber& psn,
                            std::span<const uint8_t> record) override;

 private:
  SimDesktop& desktop_;
};

}  // namespace deskhand::sim
