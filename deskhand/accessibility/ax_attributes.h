#pragma once

// Failure-tolerant reading of accessibility attributes: every reader yields a usable value or
// a neutral one, never an error.

#include <optional>
#include <string>
#include <vector>

#include "deskhand/core/json.h"
#include "deskhand/platform/accessibility.h"

namespace deskhand {

// Four integers "x", "y", "w", "h", each rounded half away from zero.
struct WindowFrame {
  int64_t x = 0;
  int64_t y = 0;
  int64_t w = 0;
  int64_t h = 0;
  friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};
JsonObject windowFrameJson(const WindowFrame& frame);
// Adds "x", "y", "w", "h" to an object (window rows carry the frame flattened).
void addWindowFrame(JsonObject& row, const WindowFrame& frame);
// Rounds half away from zero into a signed 64-bit integer (non-finite and out-of-range
// values saturate; 0 for NaN).
int64_t roundedCoordinate(double value);
WindowFrame windowFrameOf(const platform::Rect& rect);

std::optional<platform::AttributeValue> axAttribute(platform::Accessibility& ax, const platform::Element& element,
                                                    const std::string& attribute);
std::string axString(platform::Accessibility& ax, const platform::Element& element, const std::string& attribute);
bool axBool(platform::Accessibility& ax, const platform::Element& element, const std::string& attribute);
std::optional<platform::Point> axPoint(platform::Accessibility& ax, const platform::Element& element,
                                       const std::string& attribute);
std::optional<platform::Size> axSize(platform::Accessibility& ax, const platform::Element& element,
                                     const std::string& attribute);
// A string's first 120 user-perceived characters, or a number's decimal text.
std::string axScalar(platform::Accessibility& ax, const platform::Element& element, const std::string& attribute);
std::vector<std::string> axActions(platform::Accessibility& ax, const platform::Element& element);
// An attribute holding elements (children, windows); empty when it holds anything else.
std::vector<platform::Element> axElements(platform::Accessibility& ax, const platform::Element& element,
                                          const std::string& attribute);
WindowFrame axElementBox(platform::Accessibility& ax, const platform::Element& element);

}  // namespace deskhand
