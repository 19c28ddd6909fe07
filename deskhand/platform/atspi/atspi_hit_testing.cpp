// Hit-testing and window origins.
//
// The element at a screen point: the window system's top-level windows are searched front to
// back; the first one that contains the point names the process; that application's top-level
// object that matches the window (its title, else the one containing the point) is asked for
// the child at the point (Component.GetAccessibleAtPoint), and each child in turn, down to the
// deepest (GTK 4, which answers that call with nothing, by its children's extents). Without a window system every application's showing windows are tried, the active
// one first.
//
// GTK 4 reports positions relative to its window: such positions get the screen origin of the
// window's content, found from the window system (the toolkit's frame extents when it gives
// them, else the content centred in the window).

#include <algorithm>
#include <cmath>

#include <systemd/sd-bus.h>

#include "deskhand/platform/atspi/atspi_backend.h"

namespace deskhand::atspi {

using platform::Element;

namespace {

constexpr auto kOriginFreshFor = std::chrono::milliseconds(250);
constexpr int kMaxDepth = 64;
constexpr uint32_t kCoordScreen = 0;
constexpr uint32_t kCoordWindow = 1;

bool contains(const platform::Rect& r, double x, double y) {
  return x >= r.origin.x && y >= r.origin.y && x < r.origin.x + r.size.width && y < r.origin.y + r.size.height;
}

// Where the toolkit's window (size w x h) starts inside the window system's window.
platform::Point contentOrigin(const WindowSystem::TopLevel& window, double w, double h) {
  if (window.shadowless && std::fabs(window.shadowless->size.width - w) <= 1 &&
      std::fabs(window.shadowless->size.height - h) <= 1) {
    return window.shadowless->origin;
  }
  platform::Point inset;
  if (window.contentInset) {
    inset = *window.contentInset;
  } else {
    inset.x = std::max(0.0, std::floor((window.frame.size.width - w) / 2));
    inset.y = std::max(0.0, std::floor((window.frame.size.height - h) / 2));
  }
  return platform::Point{window.frame.origin.x + inset.x, window.frame.origin.y + inset.y};
}

}  // namespace

// The window system's window of a toolkit window: the same process, the same title (the only
// window of the process otherwise) and at least its size.
const WindowSystem::TopLevel* matchWindow(const std::vector<WindowSystem::TopLevel>& windows, int32_t pid,
                                          const std::string& title, double w, double h) {
  const WindowSystem::TopLevel* best = nullptr;
  const WindowSystem::TopLevel* only = nullptr;
  int ofPid = 0;
  double bestExcess = 0;
  for (const auto& window : windows) {
    if (window.pid != pid) continue;
    ++ofPid;
    only = &window;
    if (window.title != title) continue;
    const double excess = (window.frame.size.width - w) + (window.frame.size.height - h);
    if (excess < -1) continue;
    if (!best || std::fabs(excess) < bestExcess) {
      best = &window;
      bestExcess = std::fabs(excess);
    }
  }
  return best ? best : ofPid == 1 ? only : nullptr;
}


std::optional<platform::Point> AtspiAccessibility::windowOrigin(const ObjectRef& ref) {
  std::optional<ObjectRef> top = ref.isRoot() ? std::nullopt : topLevelOf(ref);
  if (!top) return std::nullopt;
  if (std::optional<platform::Point> known = memo_.origin(*top, kOriginFreshFor)) return known;
  std::shared_ptr<WindowSystem> system = windowSystem_;
  if (!system) return std::nullopt;
  Batch batch(bus_);
  auto name = batch.add<std::string>(*top, kProperties, "Get", propertyArgs(kAccessible, "Name"), parseVariantString);
  auto extents = batch.add<Extents>(*top, "org.a11y.atspi.Component", "GetExtents",
                                    [](sd_bus_message* m) { return sd_bus_message_append(m, "u", kCoordWindow); },
                                    parseExtents);
  batch.wait();
  Out<std::string> nameOut = batch.get(name);
  Out<Extents> extentsOut = batch.get(extents);
  if (extentsOut.error) return std::nullopt;
  const int32_t pid = bus_.pidOfBus(ref.bus);
  const std::vector<WindowSystem::TopLevel> windows = system->topLevels();
  const WindowSystem::TopLevel* window =
      matchWindow(windows, pid, nameOut.value, extentsOut.value.w, extentsOut.value.h);
  if (!window) return std::nullopt;
  platform::Point origin = contentOrigin(*window, extentsOut.value.w, extentsOut.value.h);
  // The window's own reported position is where its content starts.
  origin.x -= extentsOut.value.x;
  origin.y -= extentsOut.value.y;
  memo_.rememberOrigin(*top, origin);
  return origin;
}

std::string AtspiAccessibility::windowSystemTitle(const ObjectRef& window) {
  std::shared_ptr<WindowSystem> system = windowSystem_;
  if (!system) return "";
  std::optional<AppInfo> app = bus_.appInfo(window.bus);
  if (!app || app->pid == 0) return "";
  Out<Extents> extents = bus_.callOne<Extents>(window, "org.a11y.atspi.Component", "GetExtents",
                                          [](sd_bus_message* m) { return sd_bus_message_append(m, "u", kCoordScreen); },
                                          parseExtents);
  if (extents.error) return "";
  const Extents& e = extents.value;
  // The process's titled window closest to the toolkit's window: its size (the window system's
  // may hold a frame or client-side shadows), and its place where the toolkit reports screen
  // positions.
  constexpr double kTolerance = 160;
  const WindowSystem::TopLevel* best = nullptr;
  double bestDistance = kTolerance;
  // Held until the title is copied: best points into it.
  const std::vector<WindowSystem::TopLevel> windows = system->topLevels();
  for (const WindowSystem::TopLevel& top : windows) {
    if (top.pid != app->pid || top.title.empty()) continue;
    double distance = std::fabs(top.frame.size.width - e.w) + std::fabs(top.frame.size.height - e.h);
    if (!app->windowRelative) distance += std::fabs(top.frame.origin.x - e.x) + std::fabs(top.frame.origin.y - e.y);
    if (distance <= bestDistance) {
      best = &top;
      bestDistance = distance;
    }
  }
  return best ? best->title : "";
}

std::optional<WindowSystem::TopLevel> AtspiAccessibility::windowSystemWindow(const ObjectRef& window) {
  std::shared_ptr<WindowSystem> system = windowSystem_;
  if (!system) return std::nullopt;
  std::optional<AppInfo> app = bus_.appInfo(window.bus);
  if (!app || app->pid == 0) return std::nullopt;
  Batch batch(bus_);
  auto name = batch.add<std::string>(window, kProperties, "Get", propertyArgs(kAccessible, "Name"), parseVariantString);
  auto extents = batch.add<Extents>(window, "org.a11y.atspi.Component", "GetExtents",
                                    [](sd_bus_message* m) { return sd_bus_message_append(m, "u", kCoordScreen); },
                                    parseExtents);
  batch.wait();
  Out<std::string> nameOut = batch.get(name);
  Out<Extents> extentsOut = batch.get(extents);
  if (extentsOut.error) return std::nullopt;
  const Extents& e = extentsOut.value;
  // The toolkits disagree on what a window's extents are: the client (Qt), the client with the
  // window manager's frame (GTK 3), the content without client-side shadows (GTK 4, relative to
  // the window). So the extents are compared with the client and with the listed bounds, and
  // the closer counts; a window of the same title is preferred.
  const std::vector<WindowSystem::TopLevel> windows = system->topLevels();
  bool titled = false;
  for (const WindowSystem::TopLevel& top : windows) {
    titled = titled || (top.pid == app->pid && !nameOut.value.empty() && top.title == nameOut.value);
  }
  auto distance = [&](const platform::Rect& r) {
    double d = std::fabs(r.size.width - e.w) + std::fabs(r.size.height - e.h);
    if (!app->windowRelative) d += std::fabs(r.origin.x - e.x) + std::fabs(r.origin.y - e.y);
    return d;
  };
  constexpr double kTolerance = 160;
  const WindowSystem::TopLevel* best = nullptr;
  double bestDistance = kTolerance;
  for (const WindowSystem::TopLevel& top : windows) {
    if (top.pid != app->pid || top.bounds.size.width <= 0 || top.bounds.size.height <= 0) continue;
    if (titled && top.title != nameOut.value) continue;
    const double d = std::min(distance(top.frame), distance(top.bounds));
    if (d <= bestDistance) {
      best = &top;
      bestDistance = d;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<platform::Rect> AtspiAccessibility::windowSystemBounds(const ObjectRef& window) {
  std::optional<WindowSystem::TopLevel> top = windowSystemWindow(window);
  if (!top) return std::nullopt;
  return top->bounds;
}

std::optional<ObjectRef> AtspiAccessibility::descendAt(const ObjectRef& from, const AppInfo& info, float x, float y,
                                                       std::optional<platform::Point> origin) {
  int32_t px = static_cast<int32_t>(std::floor(x));
  int32_t py = static_cast<int32_t>(std::floor(y));
  if (info.windowRelative) {
    if (!origin) return from;
    px = static_cast<int32_t>(std::floor(x - origin->x));
    py = static_cast<int32_t>(std::floor(y - origin->y));
    // GTK 4.8 answers GetAccessibleAtPoint with nothing for most points: its children are
    // searched by their extents instead, the last one painted (listed) first.
    ObjectRef current = from;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      Out<std::vector<ObjectRef>> children =
          bus_.callOne<std::vector<ObjectRef>>(current, kAccessible, "GetChildren", noArgs(), parseRefs);
      if (children.error || children.value.empty()) break;
      Batch batch(bus_);
      std::vector<std::shared_ptr<Out<Extents>>> extents;
      for (const ObjectRef& child : children.value) {
        extents.push_back(batch.add<Extents>(child, "org.a11y.atspi.Component", "GetExtents",
                                             [](sd_bus_message* m) { return sd_bus_message_append(m, "u", kCoordWindow); },
                                             parseExtents));
      }
      batch.wait();
      std::optional<ObjectRef> hit;
      for (size_t i = children.value.size(); i-- > 0;) {
        Out<Extents> e = batch.get(extents[i]);
        if (e.error || e.value.w <= 0 || e.value.h <= 0) continue;
        if (px >= e.value.x && py >= e.value.y && px < e.value.x + e.value.w && py < e.value.y + e.value.h) {
          hit = children.value[i];
          break;
        }
      }
      if (!hit) break;
      memo_.rememberParent(*hit, current);
      current = std::move(*hit);
    }
    return current;
  }
  ObjectRef current = from;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    Out<ObjectRef> child = bus_.callOne<ObjectRef>(
        current, "org.a11y.atspi.Component", "GetAccessibleAtPoint",
        [px, py](sd_bus_message* m) { return sd_bus_message_append(m, "iiu", px, py, kCoordScreen); }, parseRef);
    if (child.error || isNullRef(child.value) || child.value == current || child.value.bus != current.bus) break;
    memo_.rememberParent(child.value, current);
    current = std::move(child.value);
  }
  return current;
}

std::optional<ObjectRef> AtspiAccessibility::hitTestApp(const std::string& bus, const AppInfo& info, float x, float y,
                                                        const std::optional<WindowSystem::TopLevel>& window) {
  const ObjectRef root{bus, kRootPath};
  Out<std::vector<ObjectRef>> children = bus_.callOne<std::vector<ObjectRef>>(root, kAccessible, "GetChildren", noArgs(), parseRefs);
  if (children.error) return std::nullopt;
  struct Candidate {
    ObjectRef ref;
    std::shared_ptr<Out<StateSet>> states;
    std::shared_ptr<Out<Extents>> extents;
    std::shared_ptr<Out<std::string>> name;
  };
  std::vector<Candidate> candidates;
  Batch batch(bus_);
  const uint32_t coordType = info.windowRelative ? kCoordWindow : kCoordScreen;
  for (const ObjectRef& child : children.value) {
    if (isNullRef(child)) continue;
    candidates.push_back(Candidate{
        child, batch.add<StateSet>(child, kAccessible, "GetState", noArgs(), parseStates),
        batch.add<Extents>(child, "org.a11y.atspi.Component", "GetExtents",
                           [coordType](sd_bus_message* m) { return sd_bus_message_append(m, "u", coordType); },
                           parseExtents),
        batch.add<std::string>(child, kProperties, "Get", propertyArgs(kAccessible, "Name"), parseVariantString)});
  }
  batch.wait();
  const Candidate* chosen = nullptr;
  std::optional<platform::Point> chosenOrigin;
  bool chosenActive = false;
  for (const Candidate& c : candidates) {
    Out<StateSet> states = batch.get(c.states);
    Out<Extents> extents = batch.get(c.extents);
    Out<std::string> name = batch.get(c.name);
    if (states.error || extents.error) continue;
    if (!states.value.has(kStateVisible) && !states.value.has(kStateShowing)) continue;
    memo_.rememberParent(c.ref, root);
    std::optional<platform::Point> origin;
    platform::Rect frame{{static_cast<double>(extents.value.x), static_cast<double>(extents.value.y)},
                         {static_cast<double>(extents.value.w), static_cast<double>(extents.value.h)}};
    if (info.windowRelative) {
      if (window) {
        if (!name.error && !window->title.empty() && name.value != window->title) continue;
        origin = contentOrigin(*window, extents.value.w, extents.value.h);
        origin->x -= extents.value.x;
        origin->y -= extents.value.y;
      } else {
        origin = windowOrigin(c.ref);
      }
      if (!origin) continue;
      frame.origin.x += origin->x;
      frame.origin.y += origin->y;
    } else if (window && !window->title.empty() && !name.error && name.value == window->title &&
               contains(frame, x, y)) {
      // The window the window system found, by its title: taken over any other.
      chosen = &c;
      chosenOrigin = origin;
      break;
    }
    if (!contains(frame, x, y)) continue;
    const bool active = states.value.has(kStateActive);
    if (!chosen || (active && !chosenActive)) {
      chosen = &c;
      chosenOrigin = origin;
      chosenActive = active;
    }
  }
  if (!chosen) return std::nullopt;
  return descendAt(chosen->ref, info, x, y, chosenOrigin);
}

platform::HitTestResult AtspiAccessibility::elementAtPosition(const Element& start, float x, float y) {
  const auto* handle = dynamic_cast<const AtspiElementHandle*>(start.handle());
  if (!handle || handle->owner != this) return {platform::kAXErrorIllegalArgument, {}};
  if (!bus_.connection()) return {platform::kAXErrorAPIDisabled, {}};
  if (!std::isfinite(x) || !std::isfinite(y)) return {platform::kAXErrorIllegalArgument, {}};
  // An application element limits the search to that application.
  std::optional<std::string> onlyBus;
  if (handle->kind != AtspiElementHandle::Kind::systemWide) {
    int32_t error = platform::kAXErrorSuccess;
    std::optional<ObjectRef> ref = objectOf(start, error);
    if (!ref) return {error, {}};
    if (!ref->isRoot()) {
      std::optional<AppInfo> info = bus_.appInfo(ref->bus);
      if (!info) return {platform::kAXErrorInvalidUIElement, {}};
      std::optional<ObjectRef> found = descendAt(*ref, *info, x, y, info->windowRelative ? windowOrigin(*ref) : std::nullopt);
      return found ? platform::HitTestResult{platform::kAXErrorSuccess, elementFor(*found)}
                   : platform::HitTestResult{platform::kAXErrorNoValue, {}};
    }
    onlyBus = ref->bus;
  }

  if (std::shared_ptr<WindowSystem> system = windowSystem_) {
    std::vector<WindowSystem::TopLevel> windows = system->topLevels();
    if (!windows.empty()) {
      for (const WindowSystem::TopLevel& window : windows) {
        if (window.pid == 0 || !contains(window.frame, x, y)) continue;
        std::optional<std::string> bus = bus_.busOfPid(window.pid);
        if (!bus || (onlyBus && *bus != *onlyBus)) continue;
        std::optional<AppInfo> info = bus_.appInfo(*bus);
        if (!info) continue;
        if (std::optional<ObjectRef> found = hitTestApp(*bus, *info, x, y, window)) {
          return {platform::kAXErrorSuccess, elementFor(*found)};
        }
        // The frontmost window at the point belongs to this application: what lies behind it
        // is hidden.
        return {platform::kAXErrorNoValue, {}};
      }
      return {platform::kAXErrorNoValue, {}};
    }
  }

  // No window system: every application's windows, in the registry's order.
  std::vector<std::string> buses;
  if (onlyBus) {
    buses.push_back(*onlyBus);
  } else {
    buses = bus_.liveApplications();
  }
  for (const std::string& bus : buses) {
    std::optional<AppInfo> info = bus_.appInfo(bus);
    if (!info) continue;
    if (std::optional<ObjectRef> found = hitTestApp(bus, *info, x, y, std::nullopt)) {
      return {platform::kAXErrorSuccess, elementFor(*found)};
    }
  }
  return {platform::kAXErrorNoValue, {}};
}

}  // namespace deskhand::atspi
