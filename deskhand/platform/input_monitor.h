#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace deskhand::platform {

// Input event type numbers of the platform that global monitors see.
enum InputEventType : int32_t {
  kInputLeftMouseDown = 1,
  kInputRightMouseDown = 3,
  kInputKeyDown = 10,
  kInputScrollWheel = 22,
  kInputOtherMouseDown = 25,
};

// One input event of the user, as a global monitor receives it.
struct InputEvent {
  int32_t type = 0;
  uint16_t keyCode = 0;
  uint64_t modifierFlags = 0;
  double scrollingDeltaX = 0;
  double scrollingDeltaY = 0;
};

using InputMonitorHandler = std::function<void(const InputEvent& event)>;

// An installed global monitor. Destroying it removes it from the platform; its handler is
// not called afterwards.
class InputMonitor {
 public:
  virtual ~InputMonitor() = default;
};

// Global input monitors: they see the user's input to every application. Install, removal
// and handler calls all happen on the main thread.
class InputMonitors {
 public:
  virtual ~InputMonitors() = default;

  // Installs a monitor for the event types whose bit is set in mask (bit n for type n). The
  // handler runs on the main thread for each such event. nullptr when the platform refuses.
  virtual std::unique_ptr<InputMonitor> addGlobalMonitor(uint64_t mask, InputMonitorHandler handler) = 0;
};

}  // namespace deskhand::platform
