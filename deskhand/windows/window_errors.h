#pragma once

// The failures of the window methods.

#include "deskhand/core/service_error.h"

namespace deskhand {

// "No matching running app", one code per method (appWindows answers the shared kNoTargetApp).
inline constexpr ErrorCode kRestoreWindowsNoApp{kComputerUseDomain, 9, "No matching running app"};
inline constexpr ErrorCode kWindowServerNoApp{kComputerUseDomain, 10, "No matching running app"};
inline constexpr ErrorCode kWatchAppNoApp{kComputerUseDomain, 18, "No matching running app"};
// captureWindow.
inline constexpr ErrorCode kMissingWindowId{kComputerUseDomain, 19, "Missing window id"};
// "Window N is not available to ScreenCaptureKit".
inline constexpr ErrorCode kWindowNotCapturable{kComputerUseDomain, 20, ""};
inline constexpr ErrorCode kUnableToEncode{kComputerUseDomain, 21, "Unable to encode captured window"};
inline constexpr ErrorCode kCaptureTimedOut{kComputerUseDomain, 22, "ScreenCaptureKit window capture timed out"};
inline constexpr ErrorCode kCaptureReturnedNothing{kComputerUseDomain, 23, "ScreenCaptureKit returned no result"};
inline constexpr ErrorCode kCaptureNeedsMacOS14{kComputerUseDomain, 24,
                                                "ScreenCaptureKit window screenshots require macOS 14 or later"};
// "Invalid region: WHY", "Region is outside window N".
inline constexpr ErrorCode kRegionOutsideWindow{kComputerUseDomain, 54, ""};
// manageWindow: "Invalid window change: WHY", "No window N", "The window manager did not
// ACTION window N: WHY".
inline constexpr ErrorCode kInvalidWindowChange{kComputerUseDomain, 55, ""};
inline constexpr ErrorCode kNoSuchWindow{kComputerUseDomain, 56, ""};
inline constexpr ErrorCode kWindowChangeNotDone{kComputerUseDomain, 57, ""};

inline constexpr const ErrorCode* kWindowErrors[] = {
    &kRestoreWindowsNoApp,    &kWindowServerNoApp,   &kWatchAppNoApp,       &kMissingWindowId,
    &kWindowNotCapturable,    &kUnableToEncode,      &kCaptureTimedOut,     &kCaptureReturnedNothing,
    &kCaptureNeedsMacOS14,    &kRegionOutsideWindow, &kInvalidWindowChange, &kNoSuchWindow,
    &kWindowChangeNotDone};

}  // namespace deskhand
