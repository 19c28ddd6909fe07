// The window list's number of an application's window: the X window that its window rows are
// matched with (windowSystemWindow), so that an event, a row and a capture name one window alike.

#include "deskhand/platform/atspi/atspi_backend.h"

namespace deskhand::atspi {

std::optional<uint32_t> AtspiAccessibility::windowNumber(const platform::Element& element) {
  const auto* handle = dynamic_cast<const AtspiElementHandle*>(element.handle());
  if (!handle || handle->owner != this || handle->kind != AtspiElementHandle::Kind::object) return std::nullopt;
  const ObjectRef& ref = handle->ref;
  if (ref.isRoot()) return std::nullopt;
  // Only a window of the application (a child of its root) has a number of its own.
  std::optional<ObjectRef> top = topLevelOf(ref);
  if (!top || !(*top == ref)) return std::nullopt;
  std::optional<WindowSystem::TopLevel> window = windowSystemWindow(ref);
  if (!window || window->id == 0) return std::nullopt;
  return window->id;
}

std::optional<uint32_t> atspiWindowNumber(platform::Accessibility& accessibility, const platform::Element& element) {
  auto* atspi = dynamic_cast<AtspiAccessibility*>(&accessibility);
  return atspi ? atspi->windowNumber(element) : std::nullopt;
}

}  // namespace deskhand::atspi
