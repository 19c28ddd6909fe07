/*
 * Reads accessibility attributes and reduces them to plain values, with a neutral result on
 * failure. Each typed reader asks the facility once, checks the error, then looks for the type it
 * wants in the returned variant. A failed read, a value of the wrong type and a truly empty value
 * can therefore look the same to the caller. Coordinates all pass through roundedCoordinate on
 * their way into a WindowFrame, and from there into JSON.
 */
#include "deskhand/accessibility/ax_attributes.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "deskhand/core/unicode_text.h"
#include "deskhand/platform/ax_names.h"

namespace deskhand {

using platform::AttributeValue;

namespace {

// Counted in user-perceived characters, not bytes or code points.
constexpr size_t kScalarCharacters = 120;

// NSNumber's decimal text: integers without a fraction, reals in their shortest form.
std::string numberText(double value) {
  // Handled first, so a NaN gives the same text whatever its sign bit.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The bound keeps the cast well inside int64_t: 5.0 becomes "5", while 2.5 and 1e15 go on to
  // to_chars and become "2.5" and "1e+15".
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<int64_t>(value));
  }
  char buffer[64];
  // to_chars writes no terminating zero, so the string is built from the range up to end.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

}  // namespace

int64_t roundedCoordinate(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  // Casting a double outside the int64_t range is undefined, hence the two limits. The lowest
  // value, -2^63, is exact as a double, but the maximum, 2^63 - 1, is not and would round up to
  // 2^63. So the upper test compares with 2^63 itself and uses >=, the lower one uses <.
  constexpr double lowest = static_cast<double>(std::numeric_limits<int64_t>::min());
  constexpr double beyond = -lowest;  // 2^63, the first value past the maximum
  if (r < lowest) return std::numeric_limits<int64_t>::min();
  if (r >= beyond) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(r);
}

WindowFrame windowFrameOf(const platform::Rect& rect) {
  return WindowFrame{roundedCoordinate(rect.origin.x), roundedCoordinate(rect.origin.y),
                     roundedCoordinate(rect.size.width), roundedCoordinate(rect.size.height)};
}

void addWindowFrame(JsonObject& row, const WindowFrame& frame) {
  row["x"] = frame.x;
  row["y"] = frame.y;
  row["w"] = frame.w;
  row["h"] = frame.h;
}

JsonObject windowFrameJson(const WindowFrame& frame) {
  JsonObject object;
  addWindowFrame(object, frame);
  return object;
}

// Returns the value whatever its type; nullopt means that the read failed.
std::optional<AttributeValue> axAttribute(platform::Accessibility& ax, const platform::Element& element,
                                          const std::string& attribute) {
  platform::AttributeResult result = ax.copyAttributeValue(element, attribute);
  if (result.error != platform::kAXErrorSuccess) return std::nullopt;
  return std::move(result.value);
}

std::string axString(platform::Accessibility& ax, const platform::Element& element, const std::string& attribute) {
  platform::AttributeResult result = ax.copyAttributeValue(element, attribute);
  if (result.error != platform::kAXErrorSuccess) return "";
  if (auto* text = std::get_if<std::string>(&result.value)) return std::move(*text);
  return "";
}

// Numbers count as true when not zero, so a checkbox whose value is the integer 1 reads as true.
// Strings and other types read as false.
bool axBool(platform::Accessibility& ax, const platform::Element& element, const std::string& attribute) {
  platform::AttributeResult result = ax.copyAttributeValue(element, attribute);
  if (result.error != platform::kAXErrorSuccess) return false;
  if (auto* b = std::get_if<bool>(&result.value)) return *b;
  if (auto* i = std::get_if<int64_t>(&result.value)) return *i != 0;
  if (auto* d = std::get_if<double>(&result.value)) return *d != 0;
  return false;
}

std::optional<platform::Point> axPoint(platform::Accessibility& ax, const platform::Element& element,
                                       const std::string& attribute) {
  platform::AttributeResult result = ax.copyAttributeValue(element, attribute);
  if (result.error != platform::kAXErrorSuccess) return std::nullopt;
  if (auto* p = std::get_if<platform::Point>(&result.value)) return *p;
  return std::nullopt;
}

std::optional<platform::Size> axSize(platform::Accessibility& ax, const platform::Element& element,
                                     const std::string& attribute) {
  platform::AttributeResult result = ax.copyAttributeValue(element, attribute);
  if (result.error != platform::kAXErrorSuccess) return std::nullopt;
  if (auto* s = std::get_if<platform::Size>(&result.value)) return *s;
  return std::nullopt;
}

// Text and numbers both come out as a string; points, sizes and element lists give "".
std::string axScalar(platform::Accessibility& ax, const platform::Element& element, const std::string& attribute) {
  platform::AttributeResult result = ax.copyAttributeValue(element, attribute);
  if (result.error != platform::kAXErrorSuccess) return "";
  if (auto* text = std::get_if<std::string>(&result.value)) {
    // A character takes at least one byte, so a text of at most 120 bytes can't exceed 120
    // characters and needs no segmentation.
    if (text->size() <= kScalarCharacters) return std::move(*text);
    return graphemePrefix(*text, kScalarCharacters);
  }
  if (auto* i = std::get_if<int64_t>(&result.value)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&result.value)) return numberText(*d);
  // Booleans give the same text as the integers 1 and 0.
  if (auto* b = std::get_if<bool>(&result.value)) return *b ? "1" : "0";
  return "";
}

std::vector<platform::Element> axElements(platform::Accessibility& ax, const platform::Element& element,
                                          const std::string& attribute) {
  platform::AttributeResult result = ax.copyAttributeValue(element, attribute);
  if (result.error != platform::kAXErrorSuccess) return {};
  if (auto* list = std::get_if<std::vector<platform::Element>>(&result.value)) return std::move(*list);
  return {};
}

std::vector<std::string> axActions(platform::Accessibility& ax, const platform::Element& element) {
  platform::ActionNamesResult result = ax.copyActionNames(element);
  if (result.error != platform::kAXErrorSuccess) return {};
  return std::move(result.names);
}

// Position and size are read separately, and a missing one leaves its half at 0: a size of 7.5 by
// 8 without a position gives {0, 0, 8, 8}.
WindowFrame axElementBox(platform::Accessibility& ax, const platform::Element& element) {
  WindowFrame frame;
  if (auto position = axPoint(ax, element, ax::kPosition)) {
    frame.x = roundedCoordinate(position->x);
    frame.y = roundedCoordinate(position->y);
  }
  if (auto size = axSize(ax, element, ax::kSize)) {
    frame.w = roundedCoordinate(size->width);
    frame.h = roundedCoordinate(size->height);
  }
  return frame;
}

}  // namespace deskhand
