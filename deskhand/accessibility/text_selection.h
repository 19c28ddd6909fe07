#pragma once

// "selectAXText": selecting a named piece of text inside an editable element, or putting the
// insertion point just before or after it.

#include <cstdint>
#include <string_view>

#include "deskhand/core/async_method.h"
#include "deskhand/core/json.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// The occurrences of text in value (all UTF-16) that stand right after prefix and right
// before suffix (an empty prefix or suffix is no condition). The scan resumes after each
// occurrence found, qualifying or not.
struct TextOccurrences {
  size_t count = 0;
  int64_t firstLocation = -1;  // of the first qualifying occurrence
};
TextOccurrences findQualifyingOccurrences(std::u16string_view value, std::u16string_view text,
                                          std::u16string_view prefix, std::u16string_view suffix);

// Selects in an element of pid and answers reply with {"status", ...}. The read-back (every 10 ms
// for 0.3 s) holds no thread between its looks.
AsyncMethod selectNativeAXText(platform::Platform& platform, int32_t pid, JsonObject params, Reply reply);

// Method "selectAXText": answers through reply (an unresolved application throws).
void selectAXText(platform::Platform& platform, const JsonObject& params, const Reply& reply);

}  // namespace deskhand
