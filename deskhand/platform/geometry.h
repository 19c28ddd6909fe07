#pragma once

#include <cstdint>

namespace deskhand::platform {

// Global screen points: origin at the top-left of the main display, y downwards.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A character range in UTF-16 code units.
struct TextRange {
  int64_t location = 0;
  int64_t length = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

}  // namespace deskhand::platform
