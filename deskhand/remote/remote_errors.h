#pragma once

// The failures of remote input and of the virtual displays.

#include <string_view>

#include "deskhand/core/service_error.h"

namespace deskhand {

inline constexpr std::string_view kRemoteDisplayDomain = "RemoteDisplay";

// remoteDesktopInput.
inline constexpr ErrorCode kRemoteInputNotTrusted{kComputerUseDomain, 40,
                                                  "Remote desktop requires Accessibility permission"};
inline constexpr ErrorCode kRemoteEventNotCreated{kComputerUseDomain, 41, ""};  // an event could not be created
// "Invalid remote desktop input" for a request that is no input at all; no message for a bad
// field.
inline constexpr ErrorCode kInvalidRemoteInput{kComputerUseDomain, 42, ""};
// The display manager's "error" text: remoteDisplayStatus, remoteDisplayEnsure, remoteDisplayRelease.
inline constexpr ErrorCode kRemoteDisplayManagerError{kRemoteDisplayDomain, 1, ""};

inline constexpr const ErrorCode* kRemoteErrors[] = {&kRemoteInputNotTrusted, &kRemoteEventNotCreated,
                                                     &kInvalidRemoteInput, &kRemoteDisplayManagerError};

}  // namespace deskhand
