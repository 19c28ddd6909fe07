/*
 * Lists the displays of an X screen and adds virtual ones as RandR monitors without outputs. A
 * display id is the monitor's name atom, or 1 for the whole screen where RandR monitors are not
 * available. A virtual display goes through create, which only reserves a token, then
 * applySettings, which makes the monitor and gives it an id, then release, which deletes it. The
 * mutex guards the token table and stays held across the server round trips of the last two;
 * listing monitors takes no lock.
 */
#include "deskhand/platform/x11/x11_displays.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace deskhand::x11 {

namespace {

constexpr int32_t kErrorFailure = 1000;  // the display list cannot be read
constexpr uint32_t kVirtualModel = 0x76697274;
constexpr uint32_t kScreenDisplayId = 1;

}  // namespace

X11Displays::X11Displays(X11Connection& x) : x_(x) {
  xcb_connection_t* c = x_.xcb();
  if (!x_.hasExtension(&xcb_randr_id)) return;
  Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), nullptr));
  // Monitors came with RandR 1.5. Without a reply the flag is false and the single-screen fallback
  // applies.
  randrMonitors_ = version && (version->major_version > 1 || version->minor_version >= 5);
}

std::optional<std::vector<X11Displays::Monitor>> X11Displays::monitors() {
  xcb_connection_t* c = x_.xcb();
  // The 1 asks for active monitors only. Each entry in the reply is followed by its own output
  // list, so entries vary in length and must be stepped with the iterator. Names and outputs are
  // copied because the reply is freed on return.
  Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x_.root(), 1), nullptr));
  if (!reply) return std::nullopt;
  std::vector<Monitor> list;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    Monitor m;
    m.name = it.data->name;
    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
    m.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(it.data));
    list.push_back(std::move(m));
  }
  return list;
}

// Counts by fetching the list without a limit; on failure count keeps the caller's value.
int32_t X11Displays::onlineDisplayCount(uint32_t& count) {
  std::vector<uint32_t> ids;
  int32_t error = onlineDisplayList(UINT32_MAX, ids);
  if (error == 0) count = static_cast<uint32_t>(ids.size());
  return error;
}

// A limit of 0 gives an empty list and success; on failure ids is left empty.
int32_t X11Displays::onlineDisplayList(uint32_t maxDisplays, std::vector<uint32_t>& ids) {
  ids.clear();
  if (!x_.ok()) return kErrorFailure;
  if (!randrMonitors_) {
    if (maxDisplays > 0) ids.push_back(kScreenDisplayId);
    return 0;
  }
  auto list = monitors();
  if (!list) return kErrorFailure;
  for (const Monitor& m : *list) {
    if (ids.size() >= maxDisplays) break;
    ids.push_back(m.name);
  }
  return 0;
}

uint32_t X11Displays::modelNumber(uint32_t displayId) {
  if (!randrMonitors_ || displayId == kScreenDisplayId) return 0;
  // The name alone marks a virtual display, so one made by another process is recognised too. It
  // has no output whose EDID could be read.
  if (x_.atomName(displayId).starts_with(kVirtualPrefix)) return kVirtualModel;
  auto list = monitors();
  if (!list) return 0;
  xcb_connection_t* c = x_.xcb();
  const xcb_atom_t edid = x_.atom("EDID");
  for (const Monitor& m : *list) {
    if (m.name != displayId || m.outputs.empty()) continue;
    // The length is in 4-byte units: 32 of them cover the 128 bytes of an EDID base block. Only
    // the monitor's first output is asked.
    Reply<xcb_randr_get_output_property_reply_t> property(xcb_randr_get_output_property_reply(
        c, xcb_randr_get_output_property(c, m.outputs.front(), edid, XCB_ATOM_INTEGER, 0, 32, 0, 0), nullptr));
    if (!property || property->format != 8 || xcb_randr_get_output_property_data_length(property.get()) < 12) return 0;
    const uint8_t* bytes = xcb_randr_get_output_property_data(property.get());
    // Bytes 0x34 0x12 give 0x1234.
    return uint32_t{bytes[10]} | (uint32_t{bytes[11]} << 8);  // the product code, little-endian
  }
  return 0;
}

bool X11Displays::virtualDisplayInterfaceAvailable() { return randrMonitors_ && x_.ok(); }

std::optional<platform::VirtualDisplayHandle> X11Displays::createVirtualDisplay(
    const platform::VirtualDisplayDescriptor& descriptor) {
  if (!virtualDisplayInterfaceAvailable()) return std::nullopt;
  MutexLock lock(mutex_);
  uint64_t token = nextToken_++;
  // The descriptor is kept for its size in millimetres, which applySettings passes to the server;
  // the NONE name marks a display that is not made yet.
  virtuals_[token] = Virtual{descriptor, XCB_ATOM_NONE};
  return platform::VirtualDisplayHandle{token};
}

bool X11Displays::applySettings(platform::VirtualDisplayHandle display, const platform::VirtualDisplaySettings& settings) {
  if (settings.modes.empty()) return false;
  const auto& mode = settings.modes.front();
  // X carries these sizes in 16 bits, so the bound lets the casts below keep the value.
  if (mode.width == 0 || mode.height == 0 || mode.width > 32767 || mode.height > 32767) return false;
  MutexLock lock(mutex_);
  auto it = virtuals_.find(display.token);
  // Settings take effect once: a set name means the monitor is live. A failed call leaves the name
  // unset, so it may be tried again.
  if (it == virtuals_.end() || it->second.name != XCB_ATOM_NONE) return false;
  xcb_connection_t* c = x_.xcb();

  // Right of everything the screen shows now; the screen grows to hold it where it can.
  int32_t x = 0;
  if (auto list = monitors(); list && !list->empty()) x = x_.screen().width_in_pixels;
  Reply<xcb_get_geometry_reply_t> root(xcb_get_geometry_reply(c, xcb_get_geometry(c, x_.root()), nullptr));
  if (!root) return false;
  // For a 1920x1080 root, x at 1920 and a 1280x720 mode, this needs 3200x1080. At 96 dots per inch
  // that is reported as 847x286 mm.
  const uint32_t needWidth = static_cast<uint32_t>(x) + mode.width;
  const uint32_t needHeight = std::max<uint32_t>(root->height, mode.height);
  if (needWidth > root->width || needHeight > root->height) {
    Reply<xcb_randr_get_screen_size_range_reply_t> range(
        xcb_randr_get_screen_size_range_reply(c, xcb_randr_get_screen_size_range(c, x_.root()), nullptr));
    if (!range || needWidth > range->max_width || needHeight > range->max_height) return false;
    const double mmPerPixel = 25.4 / 96;
    if (!x_.check(xcb_randr_set_screen_size_checked(
            c, x_.root(), static_cast<uint16_t>(std::max<uint32_t>(needWidth, root->width)),
            static_cast<uint16_t>(needHeight), static_cast<uint32_t>(std::lround(needWidth * mmPerPixel)),
            static_cast<uint32_t>(std::lround(needHeight * mmPerPixel))))) {
      return false;
    }
  }
  // The pid and token keep names of different processes and displays apart, as in
  // DESKHAND-VIRTUAL-4321-1; modelNumber relies on the prefix.
  const std::string name = std::string(kVirtualPrefix) + std::to_string(::getpid()) + "-" + std::to_string(display.token);
  const xcb_atom_t atom = x_.atom(name);
  if (atom == XCB_ATOM_NONE) return false;
  xcb_randr_monitor_info_t info{};
  info.name = atom;
  info.primary = 0;
  info.automatic = 0;
  // With a count of 0, no output ids have to follow the struct in memory when the request is sent.
  info.nOutput = 0;
  info.x = static_cast<int16_t>(x);
  info.y = 0;
  info.width = static_cast<uint16_t>(mode.width);
  info.height = static_cast<uint16_t>(mode.height);
  info.width_in_millimeters = static_cast<uint32_t>(std::lround(it->second.descriptor.sizeInMillimeters.width));
  info.height_in_millimeters = static_cast<uint32_t>(std::lround(it->second.descriptor.sizeInMillimeters.height));
  if (!x_.check(xcb_randr_set_monitor_checked(c, x_.root(), &info))) return false;
  // Stored only after the server accepted the monitor, since displayId and releaseVirtualDisplay
  // take a set name as a live monitor.
  it->second.name = atom;
  return true;
}

// Gives 0 for an unknown token and also before applySettings succeeds, as XCB_ATOM_NONE is 0.
uint32_t X11Displays::displayId(platform::VirtualDisplayHandle display) {
  MutexLock lock(mutex_);
  auto it = virtuals_.find(display.token);
  return it == virtuals_.end() ? 0 : it->second.name;
}

void X11Displays::releaseVirtualDisplay(platform::VirtualDisplayHandle display) {
  MutexLock lock(mutex_);
  auto it = virtuals_.find(display.token);
  if (it == virtuals_.end()) return;
  if (it->second.name != XCB_ATOM_NONE) {
    x_.check(xcb_randr_delete_monitor_checked(x_.xcb(), x_.root(), it->second.name));
  }
  // The entry goes even if the server refused the deletion, and its token is not handed out again.
  virtuals_.erase(it);
}

}  // namespace deskhand::x11
