#pragma once

// AT-SPI objects and the reading and writing of the message types of AT-SPI's interfaces.
// Parsers run on a connection's thread and return false when the message does not hold the
// expected type at its read position.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "deskhand/platform/atspi/atspi_vocabulary.h"
#include "deskhand/platform/atspi/dbus_connection.h"

namespace deskhand::atspi {

inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kNullPath = "/org/a11y/atspi/null";
inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// An AT-SPI object: its bus name and object path.
struct ObjectRef {
  std::string bus;
  std::string path;
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
  bool isRoot() const { return path == kRootPath; }
  ObjectRef root() const { return ObjectRef{bus, kRootPath}; }
};
struct ObjectRefHash {
  size_t operator()(const ObjectRef& r) const {
    return std::hash<std::string>()(r.bus) * 31u + std::hash<std::string>()(r.path);
  }
};
// The null object, or no object at all.
bool isNullRef(const ObjectRef& ref);

// Argument writers.
ArgWriter noArgs();
ArgWriter propertyArgs(const char* interface, const char* property);
ArgWriter intArg(int32_t value);
ArgWriter twoIntArgs(int32_t a, int32_t b);

// Parsers.
bool parseStates(sd_bus_message* m, StateSet& states);
bool parseUint(sd_bus_message* m, uint32_t& value);
bool parseInt(sd_bus_message* m, int32_t& value);
bool parseBool(sd_bus_message* m, bool& value);
bool parseInterfaces(sd_bus_message* m, uint32_t& interfaces);
bool parseRefs(sd_bus_message* m, std::vector<ObjectRef>& refs);
bool parseRef(sd_bus_message* m, ObjectRef& ref);
bool parseVariantRef(sd_bus_message* m, ObjectRef& ref);
bool parseVariantInt(sd_bus_message* m, int32_t& value);
bool parseVariantString(sd_bus_message* m, std::string& value);
bool parseVariantDouble(sd_bus_message* m, double& value);
struct Extents {
  int32_t x = 0, y = 0, w = 0, h = 0;
};
bool parseExtents(sd_bus_message* m, Extents& extents);

}  // namespace deskhand::atspi
