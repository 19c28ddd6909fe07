/*
 * Reads the pointer position off a blank event, which is never posted here.
 */
#include "deskhand/platform/events.h"

namespace deskhand::platform {

std::optional<Point> pointerLocation(Events& events) {
  std::unique_ptr<Event> probe = events.createEvent();
  if (!probe) return std::nullopt;
  return events.location(*probe);
}

}  // namespace deskhand::platform
