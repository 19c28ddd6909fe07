#pragma once

#include "deskhand/platform/private_functions.h"

namespace deskhand::x11 {

// The home platform's private functions do not exist on X11: every library load and symbol
// look-up fails, so the service takes the fallback each caller documents. The calls are
// unreachable without a symbol; should one come anyway it fails (kAXErrorFailure / -1).
class X11PrivateFunctions final : public platform::PrivateFunctions {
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

}  // namespace deskhand::x11
