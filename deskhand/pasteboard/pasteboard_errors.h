#pragma once

// The failures of the clipboard methods.

#include "deskhand/core/service_error.h"

namespace deskhand {

inline constexpr ErrorCode kMissingSnapshotName{kComputerUseDomain, 2, "Missing pasteboard name"};  // pasteboardSnapshot
inline constexpr ErrorCode kMissingRestoreName{kComputerUseDomain, 3, "Missing pasteboard name"};   // pasteboardRestore
// "Invalid clipboard contents: WHY": pasteboardWrite.
inline constexpr ErrorCode kInvalidClipboardContents{kComputerUseDomain, 49, ""};
inline constexpr ErrorCode kClipboardNotTaken{kComputerUseDomain, 50, "The clipboard did not take the new contents"};

inline constexpr const ErrorCode* kPasteboardErrors[] = {&kMissingSnapshotName, &kMissingRestoreName,
                                                         &kInvalidClipboardContents, &kClipboardNotTaken};

}  // namespace deskhand
