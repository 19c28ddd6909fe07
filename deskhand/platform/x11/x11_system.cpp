/*
 * Provides clocks, sleeping, the process id and the session's double-click interval. For the
 * interval it finds the window that owns this screen's XSETTINGS selection, reads the settings
 * property from it and lets xsettingsInteger walk the bytes. A failure on the way gives the
 * default. The interval is not cached, so a changed setting shows at the next call.
 */
#include "deskhand/platform/x11/x11_system.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace deskhand::x11 {

namespace {

constexpr double kDefaultDoubleClickSeconds = 0.4;

}  // namespace

// A 12-byte header is followed by records of varying length, so the earlier ones must be parsed to
// reach the wanted one. An unknown type ends the search, because the start of the next record
// cannot be found.
std::optional<int32_t> xsettingsInteger(const std::string& bytes, const std::string& name) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t size = bytes.size();
  if (size < 12) return std::nullopt;
  const bool msb = p[0] == 1;
  auto card16 = [&](size_t at) -> uint32_t {
    return msb ? (uint32_t{p[at]} << 8) | p[at + 1] : (uint32_t{p[at + 1]} << 8) | p[at];
  };
  auto card32 = [&](size_t at) -> uint32_t {
    return msb ? (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) | p[at + 3]
               : (uint32_t{p[at + 3]} << 24) | (uint32_t{p[at + 2]} << 16) | (uint32_t{p[at + 1]} << 8) | p[at];
  };
  // Rounds up to a multiple of 4: the 19 bytes of Net/DoubleClickTime take 20, so its value starts
  // 4 + 20 + 4 = 28 bytes into the record.
  auto pad4 = [](size_t n) { return (n + 3) & ~size_t{3}; };
  const uint32_t count = card32(8);
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 4 > size) return std::nullopt;
    const uint8_t type = p[at];
    const size_t nameLength = card16(at + 2);
    at += 4;
    if (at + pad4(nameLength) + 4 > size) return std::nullopt;
    const bool match = nameLength == name.size() && std::memcmp(p + at, name.data(), nameLength) == 0;
    at += pad4(nameLength) + 4;  // name, last-change serial
    switch (type) {
      case 0:  // integer
        if (at + 4 > size) return std::nullopt;
        if (match) return static_cast<int32_t>(card32(at));
        at += 4;
        break;
      case 1: {  // string
        if (at + 4 > size) return std::nullopt;
        const size_t length = card32(at);
        // Bounding the length first keeps the padded sum from wrapping where size_t is 32 bits. A
        // string that still runs past the end fails the next record's check.
        if (length > size) return std::nullopt;
        at += 4 + pad4(length);
        break;
      }
      case 2:  // colour
        at += 8;
        break;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Wall-clock time, which jumps when the clock is set; measure spans with uptimeSeconds.
double X11System::nowMilliseconds() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

double X11System::uptimeSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);  // since boot, not counting suspend
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void X11System::sleepMicroseconds(int64_t micros) {
  if (micros > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

double X11System::doubleClickInterval() {
  xcb_connection_t* c = x_.xcb();
  const std::string selection = "_XSETTINGS_S" + std::to_string(x_.screenNumber());
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, x_.atom(selection)), nullptr));
  if (!owner || owner->owner == XCB_WINDOW_NONE) return kDefaultDoubleClickSeconds;
  const xcb_atom_t settings = x_.atom("_XSETTINGS_SETTINGS");
  auto property = x_.property(owner->owner, settings, settings);
  if (!property || property->format != 8) return kDefaultDoubleClickSeconds;
  auto ms = xsettingsInteger(std::string(property->data.begin(), property->data.end()), "Net/DoubleClickTime");
  // The setting is in milliseconds, so 250 gives 0.25; values outside 1 to 10000 give the default.
  if (!ms || *ms <= 0 || *ms > 10000) return kDefaultDoubleClickSeconds;
  return *ms / 1000.0;
}

int32_t X11System::ownPid() { return static_cast<int32_t>(::getpid()); }


}  // namespace deskhand::x11
