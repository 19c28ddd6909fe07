#pragma once

// Element paths turned back into live elements, and the methods that act on them:
// "performAXAction" and "setAXValue".

#include <cstdint>
#include <optional>
#include <string_view>

#include "deskhand/core/json.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// A decimal integer: an optional sign, then one or more ASCII digits, nothing else; nullopt
// when malformed or outside the signed 64-bit range.
std::optional<int64_t> parseDecimalInteger(std::string_view text);

// The element a path names in the live hierarchy of process pid ("w0.3.1", "a2", "p815.0"),
// or none. Empty pieces are skipped ("w0..1" reads as "w0.1").
std::optional<platform::Element> axElement(platform::Platform& platform, int32_t pid, std::string_view path);

JsonObject performNativeAXAction(platform::Platform& platform, int32_t pid, const JsonObject& params);
JsonObject setNativeAXValue(platform::Platform& platform, int32_t pid, const JsonObject& params);

// Methods "performAXAction" and "setAXValue".
JsonValue performAXAction(platform::Platform& platform, const JsonObject& params);
JsonValue setAXValue(platform::Platform& platform, const JsonObject& params);

}  // namespace deskhand
