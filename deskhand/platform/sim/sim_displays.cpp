/*
 * Answers display queries and virtual-display calls from the simulated world. The queries read the
 * world directly, while a virtual display is tracked twice: made_ holds its descriptor and id
 * under mutex_, and the world's online list shows it once it is live. Its path is create, which
 * gives a token, then apply, which assigns the id, then release, which undoes both. Where both
 * states change together, mutex_ is taken first and withWorld runs inside it.
 */
#include "deskhand/platform/sim/sim_displays.h"

#include <algorithm>

#include "deskhand/platform/display_entries.h"

namespace deskhand::sim {

namespace json = boost::json;

namespace {

constexpr int32_t kCGErrorFailure = 1000;

}  // namespace

VirtualDisplayMode SimDisplays::mode() {
  return desktop_.withWorld([](World& w) { return w.displays.virtualMode; });
}

// Returns the same reading it tested, so a caller decides on one mode even if the world changes
// meanwhile. Callers run it before locking mutex_, so a throw leaves made_ untouched.
VirtualDisplayMode SimDisplays::checkedMode() {
  VirtualDisplayMode m = mode();
  if (m == VirtualDisplayMode::throws) {
    throw platform::VirtualDisplayException("CGVirtualDisplay raised an exception");
  }
  return m;
}

int32_t SimDisplays::onlineDisplayCount(uint32_t& count) {
  return desktop_.withWorld([&](World& w) -> int32_t {
    // An unset list is a failure and leaves count as it was; a set but empty list succeeds with 0.
    if (!w.displays.online) return kCGErrorFailure;
    count = static_cast<uint32_t>(w.displays.online->size());
    return 0;
  });
}

int32_t SimDisplays::onlineDisplayList(uint32_t maxDisplays, std::vector<uint32_t>& ids) {
  return desktop_.withWorld([&](World& w) -> int32_t {
    if (!w.displays.online) return kCGErrorFailure;
    const auto& online = *w.displays.online;
    // The clamp keeps the end iterator in range: with three displays online, a maximum of 2 gives
    // the first two and a maximum of 5 gives all three.
    ids.assign(online.begin(), online.begin() + std::min<size_t>(maxDisplays, online.size()));
    return 0;
  });
}

uint32_t SimDisplays::modelNumber(uint32_t displayId) {
  return desktop_.withWorld([&](World& w) -> uint32_t {
    auto it = w.displays.models.find(displayId);
    return it == w.displays.models.end() ? 0 : it->second;
  });
}

bool SimDisplays::virtualDisplayInterfaceAvailable() { return checkedMode() != VirtualDisplayMode::missing; }

std::optional<platform::VirtualDisplayHandle> SimDisplays::createVirtualDisplay(
    const platform::VirtualDisplayDescriptor& descriptor) {
  VirtualDisplayMode m = checkedMode();
  if (m == VirtualDisplayMode::missing || m == VirtualDisplayMode::createFails) return std::nullopt;
  MutexLock lock(mutex_);
  // Tokens count up from 1 and are not reused, so a handle kept after release matches no later
  // display.
  uint64_t token = nextToken_++;
  made_[token] = Made{descriptor, 0};
  return platform::VirtualDisplayHandle{token};
}

bool SimDisplays::applySettings(platform::VirtualDisplayHandle display, const platform::VirtualDisplaySettings& settings) {
  VirtualDisplayMode m = checkedMode();
  if (m == VirtualDisplayMode::applyFails) return false;
  platform::VirtualDisplayDescriptor descriptor;
  uint32_t id = 0;
  {
    MutexLock lock(mutex_);
    auto it = made_.find(display.token);
    if (it == made_.end()) return false;
    // Only the first apply takes an id and joins the online list; applying again keeps the same
    // id.
    if (it->second.id == 0) {
      it->second.id = desktop_.withWorld([](World& w) {
        uint32_t next = w.displays.nextVirtualId++;
        if (w.displays.online) w.displays.online->push_back(next);
        return next;
      });
    }
    descriptor = it->second.descriptor;
    id = it->second.id;
  }
  desktop_.log(json::object{{"kind", "display"},
                            {"op", "create"},
                            {"id", id},
                            {"descriptor", platform::virtualDisplayDescriptorJson(descriptor)},
                            {"settings", platform::virtualDisplaySettingsJson(settings)}});
  return true;
}

uint32_t SimDisplays::displayId(platform::VirtualDisplayHandle display) {
  // Called just for its throw; the mode itself does not matter here.
  checkedMode();
  MutexLock lock(mutex_);
  auto it = made_.find(display.token);
  return it == made_.end() ? 0 : it->second.id;
}

void SimDisplays::releaseVirtualDisplay(platform::VirtualDisplayHandle display) {
  checkedMode();
  uint32_t id = 0;
  {
    MutexLock lock(mutex_);
    auto it = made_.find(display.token);
    if (it == made_.end()) return;
    // Read before the erase, which invalidates the iterator. An id of 0 means the display never
    // went live, so there is nothing to take offline or log.
    id = it->second.id;
    made_.erase(it);
    if (id != 0) {
      desktop_.withWorld([id](World& w) {
        if (w.displays.online) std::erase(*w.displays.online, id);
      });
    }
  }
  if (id != 0) desktop_.log(json::object{{"kind", "display"}, {"op", "destroy"}, {"id", id}});
}

}  // namespace deskhand::sim
