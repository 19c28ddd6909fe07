#pragma once

// The failures of posted input and of switching the front application.

#include "deskhand/core/service_error.h"

namespace deskhand {

inline constexpr ErrorCode kInvalidKeyboardEvent{kComputerUseDomain, 4, "Invalid keyboard event"};    // postKey
inline constexpr ErrorCode kInvalidScrollEvent{kComputerUseDomain, 5, "Invalid scroll event"};        // postScroll
inline constexpr ErrorCode kMouseEventNeedsPid{kComputerUseDomain, 6, "Background mouse event requires pid"};
inline constexpr ErrorCode kCannotCreateMouseEvent{kComputerUseDomain, 7, "Cannot create mouse event"};  // postMouse

// The application to bring to the front is not running: bringToFront (appWindows shares the code).
inline constexpr ErrorCode kFrontTargetNotRunning{kComputerUseDomain, 8, "Target process is not running", kSharedCode};

inline constexpr const ErrorCode* kInputErrors[] = {&kInvalidKeyboardEvent, &kInvalidScrollEvent, &kMouseEventNeedsPid,
                                                    &kCannotCreateMouseEvent, &kFrontTargetNotRunning};

}  // namespace deskhand
