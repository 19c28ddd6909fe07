/*
 * Simulates the private system calls that move applications to the front, post event records and
 * translate between pids, elements and windows. A caller loads a library by path, looks up a
 * symbol in it and passes that symbol to the matching call, which ignores it and works from the
 * other arguments. Serial numbers made by getProcessForPID carry the pid in their low half, and
 * the other calls read it back from there. A front switch may happen at once, later on the main
 * loop or not at all, and the returned status does not always tell which.
 */
#include "deskhand/platform/sim/sim_private_functions.h"

#include <array>
#include <chrono>
#include <memory>

#include <asio/steady_timer.hpp>

#include "deskhand/platform/sim/control_ops.h"
#include "deskhand/platform/sim/sim_accessibility.h"

namespace deskhand::sim {

namespace {

// A library path and up to two symbols that can be looked up in it; nullptr fills an unused slot.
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

constexpr int32_t kCGErrorFailure = 1000;
constexpr int32_t kCGErrorIllegalArgument = 1001;

// The app becomes frontmost (and the only active one); a hidden app shows again.
void makeFront(SimDesktop& desktop, int32_t pid) {
  // Filled inside withWorld but sent after it returns, when the change to the world is complete.
  Notifications notes;
  desktop.withWorld([&](World& world) {
    SimApp* app = world.appWithPid(pid);
    // The pid is checked again here because in the slow case the app may have terminated during
    // the wait. Then nothing changes and the notes stay empty.
    if (!app || app->terminated) return;
    world.frontmost = pid;
    for (SimApp& other : world.apps) other.active = other.pid == pid;
    if (app->hidden) {
      world.setAppHidden(*app, false);
      notes.emplace_back(app->axElement, "AXApplicationShown");
    }
  });
  sendNotifications(desktop, notes);
}

}  // namespace

// The request is logged and the triggers fire whatever the outcome, even when the switch is
// refused or the pid is unknown.
int32_t SimPrivateFunctions::setFrontProcessWithOptions(const platform::PrivateSymbol&,
                                                        const platform::ProcessSerialNumber& psn, uint32_t windowId,
                                                        uint32_t options) {
  const auto pid = static_cast<int32_t>(psn.lowLongOfPSN);
  desktop_.log(boost::json::object{{"kind", "frontSwitch"}, {"pid", pid}, {"windowId", windowId}, {"options", options}});
  // An empty result means there is no such process: a nonzero high half, an unknown pid or a
  // terminated app. Only the behaviour is taken out of the world, since makeFront enters withWorld
  // itself.
  std::optional<FrontSwitch> behaviour = desktop_.withWorld([&](World& world) -> std::optional<FrontSwitch> {
    const SimApp* app = world.appWithPid(pid);
    if (psn.highLongOfPSN != 0 || !app || app->terminated) return std::nullopt;
    return app->frontSwitch;
  });
  // Stays 0 for a slow switch, which has not happened yet when this returns, and for a behaviour
  // that none of the branches below handles, where the front never changes.
  int32_t status = 0;
  if (!behaviour) {
    status = kCGErrorIllegalArgument;
  } else if (*behaviour == FrontSwitch::refuse) {
    status = kCGErrorFailure;
  } else if (*behaviour == FrontSwitch::accept) {
    makeFront(desktop_, pid);
  } else if (*behaviour == FrontSwitch::slow) {
    auto timer = std::make_shared<asio::steady_timer>(desktop_.mainLoop(), std::chrono::milliseconds(300));
    SimDesktop& desktop = desktop_;
    // The callback holds the shared_ptr to its own timer; without it the timer would be destroyed
    // at the end of this block and the wait cancelled. It refers to the desktop rather than to
    // this object, so the desktop has to outlive the wait.
    timer->async_wait([timer, &desktop, pid](const asio::error_code& ec) {
      if (!ec) makeFront(desktop, pid);
    });
  }
  // The switch has been asked for (and, when it is made at once, made) before triggers run,
  // so that a trigger can move the front on again.
  if (desktop_.hasTriggers()) desktop_.fireTriggers("frontSwitch", boost::json::object{{"pid", pid}});
  return status;
}

int32_t SimPrivateFunctions::postEventRecordTo(const platform::PrivateSymbol&, const platform::ProcessSerialNumber& psn,
                                               std::span<const uint8_t> record) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(record.size() * 2);
  // The high half of the byte comes first, so 0xA5 becomes "a5" and 0x0F becomes "0f".
  for (uint8_t byte : record) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  const auto pid = static_cast<int32_t>(psn.lowLongOfPSN);
  desktop_.log(boost::json::object{{"kind", "eventRecord"}, {"pid", pid}, {"hex", std::move(hex)}});
  // The record has been logged by now even if its target is not running; only the status tells the
  // difference.
  bool running = desktop_.withWorld([&](World& world) {
    const SimApp* app = world.appWithPid(pid);
    return psn.highLongOfPSN == 0 && app && !app->terminated;
  });
  return running ? 0 : kCGErrorIllegalArgument;
}

std::optional<platform::LibraryHandle> SimPrivateFunctions::loadLibrary(const std::string& path) {
  for (size_t i = 0; i < std::size(kLibraries); ++i) {
    // Ids start at 1 so that 0 can never be a loaded library; the second table entry gets id 2.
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
    // The slot k is below 16, so no two symbols share an id: the second symbol of library 2 gets 2
    // * 16 + 1 = 33.
    return platform::PrivateSymbol{library.id * 16 + k, symbol};
  }
  return std::nullopt;
}

int32_t SimPrivateFunctions::axUIElementGetWindow(const platform::PrivateSymbol&, const platform::Element& element,
                                                  uint32_t& windowId) {
  std::optional<NodeId> node = simNode(element, desktop_);
  if (!node) return platform::kAXErrorIllegalArgument;
  return desktop_.withWorld([&](World& w) -> int32_t {
    // The range check has to precede the indexing below. windowId is written only on success, so
    // on an error the caller's value is unchanged.
    if (*node >= w.elements.size()) return platform::kAXErrorInvalidUIElement;
    const SimElement& e = w.elements[*node];
    if (!w.alive(*node)) return platform::kAXErrorInvalidUIElement;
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
    // Written only on success; pid 501 becomes (0, 501).
    psn = platform::ProcessSerialNumber{0, static_cast<uint32_t>(pid)};
    return 0;
  });
}

}  // namespace deskhand::sim
