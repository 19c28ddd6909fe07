#pragma once

#include <functional>
#include <utility>

#include "deskhand/platform/private_functions.h"

namespace deskhand::x11 {

// The home platform's private functions do not exist on X11: every library load and symbol
// look-up fails, so the service takes the fallback each caller documents, with one exception:
// _AXUIElementGetWindow, the window number behind a window element, is answered by the
// accessibility facility's own look-up when one is given (windowNumber). The calls are
// unreachable without a symbol; should one come anyway it fails (kAXErrorFailure / -1).
class X11PrivateFunctions final : public platform::PrivateFunctions {
 public:
  // The window list's number of a window element; nullopt when it has none.
  using WindowNumber = std::function<std::optional<uint32_t>(const platform::Element&)>;

  X11PrivateFunctions() = default;
  explicit X11PrivateFunctions(WindowNumber windowNumber) : windowNumber_(std::move(windowNumber)) {}

  std::optional<platform::LibraryHandle> loadLibrary(const std::string& path) override {
    if (windowNumber_ && path == kApplicationServicesPath) return platform::LibraryHandle{kApplicationServices};
    return std::nullopt;
  }
  std::optional<platform::PrivateSymbol> lookupSymbol(platform::LibraryHandle library, const std::string& symbol) override {
    if (windowNumber_ && library.id == kApplicationServices && symbol == kGetWindow) {
      return platform::PrivateSymbol{kGetWindowSymbol, symbol};
    }
    return std::nullopt;
  }
  int32_t axUIElementGetWindow(const platform::PrivateSymbol& fn, const platform::Element& element,
                               uint32_t& windowId) override {
    if (!windowNumber_ || fn.id != kGetWindowSymbol) return platform::kAXErrorFailure;
    std::optional<uint32_t> number = windowNumber_(element);
    if (!number) return platform::kAXErrorFailure;
    windowId = *number;
    return platform::kAXErrorSuccess;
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

 private:
  static constexpr const char* kApplicationServicesPath =
      "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";
  static constexpr const char* kGetWindow = "_AXUIElementGetWindow";
  static constexpr uint64_t kApplicationServices = 1;
  static constexpr uint64_t kGetWindowSymbol = 1;
  const WindowNumber windowNumber_;
};

}  // namespace deskhand::x11
