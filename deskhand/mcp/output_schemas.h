#pragma once

// The JSON Schema of each tool's structured result (tools/list "outputSchema").

#include <string_view>

#include "deskhand/core/json.h"

namespace deskhand::mcp {

// nullptr for a tool without one.
const JsonObject* toolOutputSchema(std::string_view tool);

}  // namespace deskhand::mcp
