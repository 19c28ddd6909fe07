#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "deskhand/platform/geometry.h"

namespace deskhand::platform {

// A value of some other kind than the one a key normally holds (an array, a dictionary that
// is not a rectangle, null, ...).
struct OtherKind {
  friend bool operator==(const OtherKind&, const OtherKind&) = default;
};

// One member of a window description. Integers and reals are both numbers.
using WindowField = std::variant<int64_t, double, bool, std::string, Rect, OtherKind>;

// One record of the window server's list. An absent optional is a missing key; a present
// field of an unexpected alternative is a key of the wrong kind.
struct WindowRecord {
  std::optional<WindowField> number;     // kCGWindowNumber
  std::optional<WindowField> ownerPid;   // kCGWindowOwnerPID
  std::optional<WindowField> ownerName;  // kCGWindowOwnerName
  std::optional<WindowField> name;       // kCGWindowName
  std::optional<WindowField> layer;      // kCGWindowLayer
  std::optional<WindowField> onScreen;   // kCGWindowIsOnscreen
  std::optional<WindowField> bounds;     // kCGWindowBounds (Rect when it converts)
};

// Option bits of the window-list query.
enum WindowListOption : uint32_t {
  kWindowListOptionAll = 0,
  kWindowListOptionOnScreenOnly = 1,
  kWindowListOptionOnScreenAboveWindow = 2,
  kWindowListOptionOnScreenBelowWindow = 4,
  kWindowListOptionIncludingWindow = 8,
  kWindowListExcludeDesktopElements = 16,
};

// The window server's list of windows, front to back.
// Thread-safe; every call is a fresh query.
class WindowList {
 public:
  virtual ~WindowList() = default;

  // nullopt: the query failed (no list at all).
  virtual std::optional<std::vector<WindowRecord>> copyWindowInfo(uint32_t options,
                                                                  uint32_t relativeToWindow) = 0;
};

// Readers for window fields: a number read as a real or integer; anything else is nullopt.
std::optional<double> windowFieldNumber(const std::optional<WindowField>& field);
std::optional<std::string> windowFieldString(const std::optional<WindowField>& field);
std::optional<bool> windowFieldBool(const std::optional<WindowField>& field);
std::optional<Rect> windowFieldRect(const std::optional<WindowField>& field);

}  // namespace deskhand::platform
