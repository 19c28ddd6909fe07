#pragma once

// The virtual display of a remote-control session: one display, made on a Mac with no screen
// attached, owned by the session that asked for it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deskhand/core/method_registry.h"
#include "deskhand/core/json.h"
#include "deskhand/platform/displays.h"

namespace deskhand {

// Owns at most one virtual display and remembers the session that owns it. Used only on the
// main thread, so it has no lock of its own. Made by the composition root before the reader
// starts.
class OrvaleRemoteDisplayManager {
 public:
  explicit OrvaleRemoteDisplayManager(platform::Displays& displays) : displays_(displays) {}

  // The online display ids in the system's order; nullopt when the list cannot be read.
  std::optional<std::vector<uint32_t>> onlineDisplays();
  uint32_t modelNumber(uint32_t displayId);
  bool apiAvailable();
  // A live display of this size, or nullopt.
  std::optional<platform::VirtualDisplayHandle> createDisplayWithWidth(uint32_t width, uint32_t height);
  JsonObject status();
  JsonObject ensure(const JsonObject& params);
  JsonObject release(const JsonObject& params);

  const std::optional<platform::VirtualDisplayHandle>& ownedDisplay() const { return ownedDisplay_; }
  const std::optional<std::string>& owner() const { return owner_; }

 private:
  platform::Displays& displays_;
  std::optional<platform::VirtualDisplayHandle> ownedDisplay_;
  std::optional<std::string> owner_;
};

// The entry points: one manager operation each; an exception of the platform inside it gives
// a fixed object instead.
JsonObject OrvaleRemoteDisplayStatus(OrvaleRemoteDisplayManager& manager);
JsonObject OrvaleRemoteDisplayEnsure(OrvaleRemoteDisplayManager& manager, const JsonObject& params);
JsonObject OrvaleRemoteDisplayRelease(OrvaleRemoteDisplayManager& manager, const JsonObject& params);

// Method rows: "remoteDisplayStatus", "remoteDisplayEnsure", "remoteDisplayRelease". The bodies
// run on the main thread; an "error" text in the manager's answer fails the method with domain
// "RemoteDisplay", code 1.
MainBody remoteDisplayStatus(OrvaleRemoteDisplayManager& manager, const JsonObject& params);
MainBody remoteDisplayEnsure(OrvaleRemoteDisplayManager& manager, const JsonObject& params);
MainBody remoteDisplayRelease(OrvaleRemoteDisplayManager& manager, const JsonObject& params);

}  // namespace deskhand
