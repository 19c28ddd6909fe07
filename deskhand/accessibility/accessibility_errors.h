#pragma once

// The failures of the accessibility methods.

#include "deskhand/core/service_error.h"

namespace deskhand {

// "No matching running app", one code per method.
inline constexpr ErrorCode kAxTreeNoApp{kComputerUseDomain, 11, "No matching running app"};
inline constexpr ErrorCode kPerformActionNoApp{kComputerUseDomain, 12, "No matching running app"};
inline constexpr ErrorCode kEditElementNoApp{kComputerUseDomain, 13, "No matching running app"};  // setAXValue, selectAXText
inline constexpr ErrorCode kFindElementsNoApp{kComputerUseDomain, 43, "No matching running app"};
inline constexpr ErrorCode kWaitForNoApp{kComputerUseDomain, 44, "No matching running app"};
// "Invalid element query: WHY": findElements, waitFor.
inline constexpr ErrorCode kInvalidElementQuery{kComputerUseDomain, 45, ""};
// "Invalid wait condition: WHY": waitFor.
inline constexpr ErrorCode kInvalidWaitCondition{kComputerUseDomain, 46, ""};
// "Application not responding: NAME (pid N)": appWindows, restoreAppWindows, axTree,
// findElements, waitFor.
inline constexpr ErrorCode kAppNotResponding{kComputerUseDomain, 47, ""};

inline constexpr const ErrorCode* kAccessibilityErrors[] = {
    &kAxTreeNoApp,         &kPerformActionNoApp,   &kEditElementNoApp, &kFindElementsNoApp,
    &kWaitForNoApp,        &kInvalidElementQuery,  &kInvalidWaitCondition, &kAppNotResponding};

}  // namespace deskhand
