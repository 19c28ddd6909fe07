#include "deskhand/platform/window_list.h"

namespace deskhand::platform {

std::optional<double> windowFieldNumber(const std::optional<WindowField>& field) {
  if (!field) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(&*field)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&*field)) return *d;
  return std::nullopt;
}

std::optional<std::string> windowFieldString(const std::optional<WindowField>& field) {
  if (!field) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*field)) return *s;
  return std::nullopt;
}

std::optional<bool> windowFieldBool(const std::optional<WindowField>& field) {
  if (!field) return std::nullopt;
  if (auto* b = std::get_if<bool>(&*field)) return *b;
  return std::nullopt;
}

std::optional<Rect> windowFieldRect(const std::optional<WindowField>& field) {
  if (!field) return std::nullopt;
  if (auto* r = std::get_if<Rect>(&*field)) return *r;
  return std::nullopt;
}

}  // namespace deskhand::platform
