#pragma once

// The failures of finding and launching the application a request aims at.

#include "deskhand/core/service_error.h"

namespace deskhand {

// "No running app for pid N": appIdentity.
inline constexpr ErrorCode kNoRunningAppForPid{kComputerUseDomain, 1, ""};
// The application a request aims at is not running: appWindows (bringToFront shares the code).
inline constexpr ErrorCode kNoTargetApp{kComputerUseDomain, 8, "No matching running app", kSharedCode};
// "COMPUTER_APP_IDENTITY_AMBIGUOUS: QUERY. Choose ...": every method that resolves an app.
inline constexpr ErrorCode kAmbiguousApp{kComputerUseDomain, 28, ""};
// "No installed application named NAME": launchApplication.
inline constexpr ErrorCode kNotInstalled{kComputerUseDomain, 51, ""};
// "Could not launch NAME: WHY": launchApplication.
inline constexpr ErrorCode kLaunchFailed{kComputerUseDomain, 52, ""};
// "NAME exited before showing a window (pid N)": launchApplication.
inline constexpr ErrorCode kExitedBeforeWindow{kComputerUseDomain, 53, ""};

inline constexpr const ErrorCode* kTargetingErrors[] = {&kNoRunningAppForPid, &kNoTargetApp,  &kAmbiguousApp,
                                                        &kNotInstalled,       &kLaunchFailed, &kExitedBeforeWindow};

}  // namespace deskhand
