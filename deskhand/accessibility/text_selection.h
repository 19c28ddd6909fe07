#pragma once

// "selectAXText": selecting a named piece of text inside an editable element, or putting the
// insertion point just before or after it.

#include <cstdint>
#include <string_view>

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

JsonObject selectNativeAXText(platform::Platform& platform, int32_t pid, const JsonObject& params);

// Method "selectAXText".
JsonValue selectAXText(platform::Platform& platform, const JsonObject& params);

}  // namespace deskhand
