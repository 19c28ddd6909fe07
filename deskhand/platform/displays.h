#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "deskhand/platform/geometry.h"

namespace deskhand::platform {

// Raised by the virtual-display interface when it misbehaves (the private classes throw).
class VirtualDisplayException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class DispatchQueuePriority { userInteractive, userInitiated, defaultPriority, utility, background };

// What a virtual display is made from; each member is one property of the platform's
// descriptor.
struct VirtualDisplayDescriptor {
  std::string name;
  DispatchQueuePriority queue = DispatchQueuePriority::userInteractive;  // a global queue
  uint32_t maxPixelsWide = 0;
  uint32_t maxPixelsHigh = 0;
  Size sizeInMillimeters;
  Point whitePoint;
  Point redPrimary;
  Point greenPrimary;
  Point bluePrimary;
  uint32_t vendorID = 0;
  uint32_t productID = 0;
  uint32_t serialNum = 0;
  // Applied only where the descriptor has this property.
  std::optional<uint32_t> serialNumber;
};

struct VirtualDisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  double refreshRate = 0;
};

struct VirtualDisplaySettings {
  std::vector<VirtualDisplayMode> modes;
  uint32_t hiDPI = 0;
};

// A virtual display made by this process. It exists until it is released.
struct VirtualDisplayHandle {
  uint64_t token = 0;
  friend bool operator==(const VirtualDisplayHandle&, const VirtualDisplayHandle&) = default;
};

// Online displays and the private virtual-display interface. Thread-safe, but the service
// only calls it from the main thread. Every virtual-display member may throw
// VirtualDisplayException.
class Displays {
 public:
  virtual ~Displays() = default;

  // The number of online displays; a non-zero platform error code when it cannot be read.
  virtual int32_t onlineDisplayCount(uint32_t& count) = 0;
  // Up to maxDisplays online display ids, in the system's order; an error code on failure.
  virtual int32_t onlineDisplayList(uint32_t maxDisplays, std::vector<uint32_t>& ids) = 0;
  // The model number a display reports.
  virtual uint32_t modelNumber(uint32_t displayId) = 0;

  // Whether the virtual-display classes exist and answer every call the service makes.
  virtual bool virtualDisplayInterfaceAvailable() = 0;
  // Makes a display from a descriptor; nullopt on failure. It is not live (id 0) until
  // settings are applied.
  virtual std::optional<VirtualDisplayHandle> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) = 0;
  // Applies modes and scaling; false when the display refused them.
  virtual bool applySettings(VirtualDisplayHandle display, const VirtualDisplaySettings& settings) = 0;
  // The display's id; 0 while it is not live.
  virtual uint32_t displayId(VirtualDisplayHandle display) = 0;
  // Drops the display; a live one goes offline.
  virtual void releaseVirtualDisplay(VirtualDisplayHandle display) = 0;
};

}  // namespace deskhand::platform
