#pragma once

// The private platform functions that event targeting, foreground switching and window
// watching call, looked up once at start-up. Each may be absent; every caller has a fallback.
// Immutable after construction, so it needs no lock.

#include <cstdint>
#include <optional>

#include "deskhand/platform/private_functions.h"

namespace deskhand {

struct PrivateLookups {
  // Loads the libraries and resolves the symbols, in this order: CGEventSetWindowLocation
  // (CoreGraphics), the SkyLight and ApplicationServices libraries, then
  // _SLPSSetFrontProcessWithOptions, SLPSPostEventRecordTo, GetProcessForPID and
  // _AXUIElementGetWindow.
  explicit PrivateLookups(platform::PrivateFunctions& functions);

  std::optional<platform::PrivateSymbol> setEventWindowLocation;
  std::optional<int64_t> eventWindowNumberField = 51;
  std::optional<platform::LibraryHandle> skyLightHandle;
  std::optional<platform::LibraryHandle> applicationServicesHandle;
  std::optional<platform::PrivateSymbol> setFrontProcess;
  std::optional<platform::PrivateSymbol> postEventRecord;
  std::optional<platform::PrivateSymbol> getProcessForPID;
  std::optional<platform::PrivateSymbol> axGetWindow;
  const uint32_t kCPSUserGenerated = 0x200;
};

}  // namespace deskhand
