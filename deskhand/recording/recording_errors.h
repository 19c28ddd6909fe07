#pragma once

// The failures of recording.

#include "deskhand/core/service_error.h"

namespace deskhand {

inline constexpr ErrorCode kMissingRecordingId{kComputerUseDomain, 25, "Missing recording id"};  // startRecording

inline constexpr const ErrorCode* kRecordingErrors[] = {&kMissingRecordingId};

}  // namespace deskhand
