/*
 * Loads three system libraries and resolves the private functions that input and focus rely on. A
 * library that fails to load leaves its symbols empty instead of raising an error, and callers
 * test each one before use.
 */
#include "deskhand/input/private_lookups.h"

namespace deskhand {

namespace {

constexpr const char* kCoreGraphicsPath = "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";
constexpr const char* kSkyLightPath = "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";
constexpr const char* kApplicationServicesPath =
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";

// Passes a missing library on as a missing symbol, so the constructor can chain lookups without
// checking each handle.
std::optional<platform::PrivateSymbol> lookUp(platform::PrivateFunctions& functions,
                                              const std::optional<platform::LibraryHandle>& library,
                                              const char* symbol) {
  if (!library) return std::nullopt;
  return functions.lookupSymbol(*library, symbol);
}

// For a library needed for a single symbol: its handle is not kept.
std::optional<platform::PrivateSymbol> lookUpInLibrary(platform::PrivateFunctions& functions,
                                                       const char* path, const char* symbol) {
  return lookUp(functions, functions.loadLibrary(path), symbol);
}

}  // namespace

// Members are initialised in the order the struct declares them, not the order written here. The
// two library handles must therefore stay declared ahead of the symbols looked up in them, or
// those lookups would read handles that are not yet set.
PrivateLookups::PrivateLookups(platform::PrivateFunctions& functions)
    : setEventWindowLocation(lookUpInLibrary(functions, kCoreGraphicsPath, "CGEventSetWindowLocation")),
      skyLightHandle(functions.loadLibrary(kSkyLightPath)),
      applicationServicesHandle(functions.loadLibrary(kApplicationServicesPath)),
      setFrontProcess(lookUp(functions, skyLightHandle, "_SLPSSetFrontProcessWithOptions")),
      postEventRecord(lookUp(functions, skyLightHandle, "SLPSPostEventRecordTo")),
      getProcessForPID(lookUp(functions, applicationServicesHandle, "GetProcessForPID")),
      axGetWindow(lookUp(functions, applicationServicesHandle, "_AXUIElementGetWindow")) {}

}  // namespace deskhand
