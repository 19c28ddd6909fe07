/*
 * Turns a virtual display's descriptor and settings into JSON objects for logging. The two
 * builders are independent and keep no state; the descriptor's goes through a queue-to-text
 * mapping and a helper that writes sizes and colour points as two-element arrays, first coordinate
 * first.
 */
#include "deskhand/platform/display_entries.h"

#include <boost/json/array.hpp>

namespace deskhand::platform {

namespace json = boost::json;

namespace {

json::array pair(double a, double b) { return json::array{a, b}; }

}  // namespace

const char* dispatchQueueName(DispatchQueuePriority queue) {
  switch (queue) {
    case DispatchQueuePriority::userInteractive: return "user-interactive";
    case DispatchQueuePriority::userInitiated: return "user-initiated";
    case DispatchQueuePriority::defaultPriority: return "default";
    case DispatchQueuePriority::utility: return "utility";
    case DispatchQueuePriority::background: return "background";
  }
  // Reached only by a value outside the enumerators; the switch has no default label, so compilers
  // can warn when a new enumerator lacks a name.
  return "default";
}

json::object virtualDisplayDescriptorJson(const VirtualDisplayDescriptor& d) {
  json::object o{
      {"name", d.name},
      {"queue", dispatchQueueName(d.queue)},
      {"maxPixelsWide", d.maxPixelsWide},
      {"maxPixelsHigh", d.maxPixelsHigh},
      {"sizeInMillimeters", pair(d.sizeInMillimeters.width, d.sizeInMillimeters.height)},
      {"whitePoint", pair(d.whitePoint.x, d.whitePoint.y)},
      {"redPrimary", pair(d.redPrimary.x, d.redPrimary.y)},
      {"greenPrimary", pair(d.greenPrimary.x, d.greenPrimary.y)},
      {"bluePrimary", pair(d.bluePrimary.x, d.bluePrimary.y)},
      {"vendorID", d.vendorID},
      {"productID", d.productID},
      {"serialNum", d.serialNum},
  };
  // An unset serialNumber leaves the key out rather than writing null; serialNum is a separate key
  // and is present either way.
  if (d.serialNumber) o["serialNumber"] = *d.serialNumber;
  return o;
}

json::object virtualDisplaySettingsJson(const VirtualDisplaySettings& s) {
  // Modes keep their order; with none, the key still appears, holding an empty array.
  json::array modes;
  for (const auto& m : s.modes) {
    modes.push_back(json::object{{"width", m.width}, {"height", m.height}, {"refreshRate", m.refreshRate}});
  }
  return json::object{{"modes", std::move(modes)}, {"hiDPI", s.hiDPI}};
}

}  // namespace deskhand::platform
