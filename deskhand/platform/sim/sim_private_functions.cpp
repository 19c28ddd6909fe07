#include "deskhand/platform/sim/sim_private_functions.h"

#include <array>

#include "deskhand/platform/sim/sim_accessibility.h"

namespace deskhand::sim {

namespace {

struct Library {
  const char* path;
  std::array<const char*, 2> symbols;
};

// Library ids are 1-based indexes into this table.
constexpr Library kLibraries[] = {
    {"/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics", {"CGEventSetWindowLocation", nullptr}},
    {"/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight",
     {"_SLPSSetFrontProcessWithOptions", "SLPSPostEventRecordTo"}},
    {"/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices",
     {"GetProcessForPID", "_AXUIElementGetWindow"}},
};

}  // namespace

std::optional<platform::LibraryHandle> SimPrivateFunctions::loadLibrary(const std::string& path) {
  for (size_t i = 0; i < std::size(kLibraries); ++i) {
    if (path == kLibraries[i].path) return platform::LibraryHandle{i + 1};
  }
  return std::nullopt;
}

std::optional<platform::PrivateSymbol> SimPrivateFunctions::lookupSymbol(platform::LibraryHandle library,
                                                                         const std::string& symbol) {
  if (library.id == 0 || library.id > std::size(kLibraries)) return std::nullopt;
  const Library& lib = kLibraries[library.id - 1];
  for (size_t k = 0; k < lib.symbols.size(); ++k) {
    if (lib.symbols[k] == nullptr || symbol != lib.symbols[k]) continue;
    bool found = desktop_.withWorld([&](World& w) { return w.privateFunctionFound(symbol); });
    if (!found) return std::nullopt;
    return platform::PrivateSymbol{library.id * 16 + k, symbol};
  }
  return std::nullopt;
}

int32_t SimPrivateFunctions::axUIElementGetWindow(const platform::PrivateSymbol&, const platform::Element& element,
                                                  uint32_t& windowId) {
  std::optional<NodeId> node = simNode(element, desktop_);
  if (!node) return platform::kAXErrorIllegalArgument;
  return desktop_.withWorld([&](World& w) -> int32_t {
    if (*node >= w.elements.size()) return platform::kAXErrorInvalidUIElement;
    const SimElement& e = w.elements[*node];
    if (e.dead) return platform::kAXErrorInvalidUIElement;
    if (!e.windowNumber) return platform::kAXErrorFailure;
    windowId = *e.windowNumber;
    return platform::kAXErrorSuccess;
  });
}

int32_t SimPrivateFunctions::getProcessForPID(const platform::PrivateSymbol&, int32_t pid,
                                              platform::ProcessSerialNumber& psn) {
  return desktop_.withWorld([&](World& w) -> int32_t {
    const SimApp* app = w.appWithPid(pid);
    if (!app || app->terminated || app->processSerialError) return -600;  // procNotFound
    psn = platform::ProcessSerialNumber{0, static_cast<uint32_t>(pid)};
    return 0;
  });
}

}  // namespace deskhand::sim
