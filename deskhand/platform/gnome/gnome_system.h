#pragma once

// Clocks and settings, displays and the (absent) private functions of a GNOME session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deskhand/platform/displays.h"
#include "deskhand/platform/private_functions.h"
#include "deskhand/platform/system.h"

namespace deskhand::gnome {

class GnomeShell;

class GnomeSystem final : public platform::System {
 public:
  double nowMilliseconds() override;
  double uptimeSeconds() override;
  void sleepMicroseconds(int64_t micros) override;
  // GNOME's default (org.gnome.desktop.peripherals.mouse double-click, 400 ms).
  double doubleClickInterval() override { return 0.4; }
  int32_t ownPid() override;
};

// The shell's monitors, numbered 1, 2, ... in the shell's order. No virtual displays: Mutter
// makes its virtual monitors only at its start (--virtual-monitor) or for a screen cast.
class GnomeDisplays final : public platform::Displays {
 public:
  explicit GnomeDisplays(GnomeShell& shell) : shell_(shell) {}
  int32_t onlineDisplayCount(uint32_t& count) override;
  int32_t onlineDisplayList(uint32_t maxDisplays, std::vector<uint32_t>& ids) override;
  uint32_t modelNumber(uint32_t) override { return 0; }
  bool virtualDisplayInterfaceAvailable() override { return false; }
  std::optional<platform::VirtualDisplayHandle> createVirtualDisplay(const platform::VirtualDisplayDescriptor&) override {
    return std::nullopt;
  }
  bool applySettings(platform::VirtualDisplayHandle, const platform::VirtualDisplaySettings&) override { return false; }
  uint32_t displayId(platform::VirtualDisplayHandle) override { return 0; }
  void releaseVirtualDisplay(platform::VirtualDisplayHandle) override {}

 private:
  GnomeShell& shell_;
};

// The home platform's private functions do not exist here: every look-up fails, so the
// service takes the fallback each caller documents.
class GnomePrivateFunctions final : public platform::PrivateFunctions {
 public:
  std::optional<platform::LibraryHandle> loadLibrary(const std::string&) override { return std::nullopt; }
  std::optional<platform::PrivateSymbol> lookupSymbol(platform::LibraryHandle, const std::string&) override {
    return std::nullopt;
  }
  int32_t axUIElementGetWindow(const platform::PrivateSymbol&, const platform::Element&, uint32_t&) override {
    return platform::kAXErrorFailure;
  }
  int32_t getProcessForPID(const platform::PrivateSymbol&, int32_t, platform::ProcessSerialNumber&) override {
    return -1;
  }
  int32_t setFrontProcessWithOptions(const platform::PrivateSymbol&, const platform::ProcessSerialNumber&, uint32_t,
                                     uint32_t) override {
    return -1;
  }
  int32_t postEventRecordTo(const platform::PrivateSymbol&, const platform::ProcessSerialNumber&,
                            std::span<const uint8_t>) override {
    return -1;
  }
};

}  // namespace deskhand::gnome
