#pragma once

// Turning the loose application names of a request into one running process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deskhand/core/json.h"
#include "deskhand/core/method_registry.h"
#include "deskhand/core/service_error.h"
#include "deskhand/platform/platform.h"
#include "deskhand/platform/workspace.h"

namespace deskhand {

// Resolves "app" and "pid" of a request's params to one running application, none, or throws
// ServiceError code 28 when the name fits several processes.
std::optional<platform::RunningApplication> appFromParams(platform::Platform& platform, const JsonObject& params);

// appFromParams, failing with the caller's failure (its "No matching running app") when it
// yields none.
platform::RunningApplication requireAppFromParams(platform::Platform& platform, const JsonObject& params,
                                                  const ErrorCode& noApp);

// Application names as the service shows them: "id" is the bundle identifier, else the
// localized name, else the pid in decimal; "name" the localized name, else the bundle
// identifier, else the pid.
std::string appDisplayId(const platform::RunningApplication& app);
std::string appDisplayName(const platform::RunningApplication& app);

// ---- The matching rules, on identity rows of one workspace snapshot. ----

// What the matching rules see of one running application; absent members are empty.
struct AppIdentity {
  std::string id;    // bundle identifier
  std::string name;  // localized name
  std::string path;  // bundle path
  bool regular = false;
};

AppIdentity identity(const platform::RunningApplication& app);

// Indexes (ascending) of the rows a query designates: a path (it contains "/"), a bundle
// identifier (dotted, never falling back to names), or a display or bundle name.
std::vector<size_t> matchingAppIdentityIndexes(std::string_view query, const std::vector<AppIdentity>& rows);

// Of several indexes, those of ordinary applications with a bundle identifier, when there are
// any; otherwise the indexes unchanged.
std::vector<size_t> primaryAppIdentityIndexes(const std::vector<size_t>& indexes, const std::vector<AppIdentity>& rows);

// Whether executablePath lies inside the bundle at applicationPath (never the bundle itself).
bool appOwnsExecutablePath(std::string_view applicationPath, std::string_view executablePath);

// ---- Methods "listRunningApps", "appIdentity", "frontmostApp". ----

JsonValue listRunningApps(platform::Platform& platform, const JsonObject& params);
JsonValue appIdentity(platform::Platform& platform, const JsonObject& params);
JsonValue frontmostApp(platform::Platform& platform, const JsonObject& params);

// The feature's rows (launchApplication's handler is in app_launch.h) and failures.
void registerTargetingMethods(MethodRegistry& methods, platform::Platform& platform);

}  // namespace deskhand
