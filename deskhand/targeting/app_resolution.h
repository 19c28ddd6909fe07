#pragma once

// Turning the loose application names of a request into one running process.

#include <optional>
#include <string>
#include <vector>

#include "deskhand/core/json.h"
#include "deskhand/platform/workspace.h"

namespace deskhand {

class Service;

// Resolves "app" and "pid" of a request's params to one running application, none, or throws
// ServiceError code 28 when the name fits several processes.
std::optional<platform::RunningApplication> appFromParams(Service& service, const JsonObject& params);

// appFromParams, failing with "No matching running app" and the caller's code when it yields none.
platform::RunningApplication requireAppFromParams(Service& service, const JsonObject& params, int64_t code);

// Application names as the service shows them: "id" is the bundle identifier, else the
// localized name, else the pid in decimal; "name" the localized name, else the bundle
// identifier, else the pid.
std::string appDisplayId(const platform::RunningApplication& app);
std::string appDisplayName(const platform::RunningApplication& app);

}  // namespace deskhand
