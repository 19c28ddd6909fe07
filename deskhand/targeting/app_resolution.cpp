#include "deskhand/targeting/app_resolution.h"

#include <cmath>
#include <cstdio>

#include "deskhand/core/params.h"
#include "deskhand/core/service_error.h"
#include "deskhand/core/unicode_text.h"
#include "deskhand/targeting/targeting_errors.h"
#include "deskhand/targeting/app_launch.h"

namespace deskhand {

using platform::RunningApplication;

namespace {


// A dotted identifier of ASCII letters, digits, "_" and "-" ("com.example.Editor").
bool looksLikeBundleIdentifier(std::string_view query) {
  auto isPieceCharacter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  size_t pieces = 0;
  size_t pieceLength = 0;
  for (char c : query) {
    if (c == '.') {
      if (pieceLength == 0) return false;
      ++pieces;
      pieceLength = 0;
    } else if (isPieceCharacter(c)) {
      ++pieceLength;
    } else {
      return false;
    }
  }
  if (pieceLength == 0) return false;
  return pieces + 1 >= 2;
}

// One name without dots followed by ".app" in any letter case ("Editor.app"). Only asked of
// queries that passed looksLikeBundleIdentifier, so plain ASCII.
bool looksLikeBundleFileName(std::string_view query) {
  const size_t dot = query.find('.');
  if (dot == 0 || dot == std::string_view::npos || query.find('.', dot + 1) != std::string_view::npos) return false;
  return unicodeLowercase(query.substr(dot)) == ".app";
}

// The last path component without its extension, the way file names are read on the platform:
// trailing slashes do not count, and a name that is only ".ext" has no extension.
std::string bundleBaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < last.size()) last = last.substr(0, dot);
  return std::string(last);
}

std::string candidateLabel(const RunningApplication& app) {
  return app.bundleIdentifier.value_or("") + " \u00b7 " + app.bundlePath.value_or("") +
      " \u00b7 pid=" + std::to_string(app.pid);
}

std::vector<AppIdentity> identities(const std::vector<RunningApplication>& apps) {
  std::vector<AppIdentity> rows;
  rows.reserve(apps.size());
  for (const RunningApplication& app : apps) rows.push_back(identity(app));
  return rows;
}

// A pid as the host wrote it, for messages: the truncated number in decimal.
std::string pidText(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(value));
  return buffer;
}

}  // namespace

AppIdentity identity(const RunningApplication& app) {
  return AppIdentity{app.bundleIdentifier.value_or(""), app.localizedName.value_or(""), app.bundlePath.value_or(""),
                     app.regular};
}

std::vector<size_t> primaryAppIdentityIndexes(const std::vector<size_t>& indexes,
                                              const std::vector<AppIdentity>& rows) {
  if (indexes.size() < 2) return indexes;
  std::vector<size_t> primary;
  for (size_t i : indexes) {
    if (rows[i].regular && !rows[i].id.empty()) primary.push_back(i);
  }
  return primary.empty() ? indexes : primary;
}

std::vector<size_t> matchingAppIdentityIndexes(std::string_view rawQuery, const std::vector<AppIdentity>& rows) {
  std::string query = unicodeTrimmed(rawQuery);
  if (query.empty()) return {};

  std::vector<size_t> matches;
  if (query.find('/') != std::string::npos) {
    if (query.back() == '/') query.pop_back();
    // A process without a bundle path is never named by a path (the query "/" is empty now).
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].path.empty() && canonicallyEqual(rows[i].path, query)) matches.push_back(i);
    }
    return primaryAppIdentityIndexes(matches, rows);
  }

  const std::string lower = unicodeLowercase(query);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].id.empty() && canonicallyEqual(unicodeLowercase(rows[i].id), lower)) matches.push_back(i);
  }
  if (looksLikeBundleIdentifier(query) && !looksLikeBundleFileName(query)) return matches;
  if (!matches.empty()) return matches;

  std::string_view stem = lower;
  if (stem.size() >= 4 && stem.substr(stem.size() - 4) == ".app") stem.remove_suffix(4);
  for (size_t i = 0; i < rows.size(); ++i) {
    bool match = canonicallyEqual(unicodeLowercase(rows[i].name), lower);
    if (!match) {
      const std::string base = unicodeLowercase(bundleBaseName(rows[i].path));
      match = !base.empty() && canonicallyEqual(base, stem);
    }
    if (match) matches.push_back(i);
  }
  return primaryAppIdentityIndexes(matches, rows);
}

bool appOwnsExecutablePath(std::string_view applicationPath, std::string_view executablePath) {
  if (applicationPath.empty()) return false;
  return executablePath.size() > applicationPath.size() && executablePath.starts_with(applicationPath) &&
      executablePath[applicationPath.size()] == '/';
}

std::optional<RunningApplication> appFromParams(platform::Platform& platform, const JsonObject& params) {
  const std::string query = unicodeTrimmed(stringParam(params, "app").value_or(""));
  // A pid that is not a finite number inside the signed 32-bit range names no process.
  const std::optional<int32_t> pid = integerParam<int32_t>(params, "pid");
  if (!pid) return std::nullopt;

  platform::Workspace& workspace = platform.workspace;
  const std::vector<RunningApplication> apps = workspace.runningApplications();

  if (*pid < 1) {
    if (query.empty()) return std::nullopt;
    const std::vector<size_t> matches = matchingAppIdentityIndexes(query, identities(apps));
    if (matches.size() > 1) {
      std::string message = "COMPUTER_APP_IDENTITY_AMBIGUOUS: " + query +
          ". Choose an exact bundle ID, path or observed PID: ";
      for (size_t k = 0; k < matches.size(); ++k) {
        if (k > 0) message += "; ";
        message += candidateLabel(apps[matches[k]]);
      }
      throw ServiceError(kAmbiguousApp, message);
    }
    if (matches.size() == 1) return apps[matches.front()];
    return std::nullopt;
  }

  std::optional<RunningApplication> app = workspace.applicationWithPid(*pid);
  if (!app) return std::nullopt;
  if (query.empty()) return app;
  if (!matchingAppIdentityIndexes(query, {identity(*app)}).empty()) return app;

  // The pid may be a helper process of the application the query names.
  const std::vector<size_t> matches = matchingAppIdentityIndexes(query, identities(apps));
  if (matches.empty()) return std::nullopt;
  const std::string executable = workspace.executablePath(*pid);
  size_t owners = 0;
  for (size_t i : matches) {
    if (appOwnsExecutablePath(apps[i].bundlePath.value_or(""), executable)) ++owners;
  }
  return owners == 1 ? app : std::nullopt;
}

RunningApplication requireAppFromParams(platform::Platform& platform, const JsonObject& params, const ErrorCode& code) {
  std::optional<RunningApplication> app = appFromParams(platform, params);
  if (!app) throw ServiceError(code);
  return std::move(*app);
}

std::string appDisplayId(const RunningApplication& app) {
  if (app.bundleIdentifier) return *app.bundleIdentifier;
  if (app.localizedName) return *app.localizedName;
  return std::to_string(app.pid);
}

std::string appDisplayName(const RunningApplication& app) {
  if (app.localizedName) return *app.localizedName;
  if (app.bundleIdentifier) return *app.bundleIdentifier;
  return std::to_string(app.pid);
}

JsonValue listRunningApps(platform::Platform& platform, const JsonObject&) {
  JsonArray list;
  for (const RunningApplication& app : platform.workspace.runningApplications()) {
    if (!app.regular) continue;
    list.push_back(JsonObject{
        {"id", appDisplayId(app)},
        {"name", appDisplayName(app)},
        {"pid", app.pid},
        {"path", app.bundlePath.value_or("")},
    });
  }
  return list;
}

JsonValue appIdentity(platform::Platform& platform, const JsonObject& params) {
  const std::optional<int32_t> pid = integerParam<int32_t>(params, "pid");
  std::optional<RunningApplication> app;
  if (pid && *pid > 0) app = platform.workspace.applicationWithPid(*pid);
  if (!app) {
    throw ServiceError(kNoRunningAppForPid,
                       "No running app for pid " + (pid ? std::to_string(*pid) : pidText(number(params, "pid"))));
  }
  return JsonObject{
      {"id", appDisplayId(*app)},
      {"name", appDisplayName(*app)},
      {"path", app->bundlePath.value_or("")},
  };
}

JsonValue frontmostApp(platform::Platform& platform, const JsonObject&) {
  std::optional<RunningApplication> app = platform.workspace.frontmostApplication();
  if (!app) return JsonObject{{"pid", 0}, {"bundleId", ""}, {"name", ""}};
  return JsonObject{
      {"pid", app->pid},
      {"bundleId", app->bundleIdentifier.value_or("")},
      {"name", app->localizedName.value_or("")},
  };
}

void registerTargetingMethods(MethodRegistry& methods, platform::Platform& platform) {
  methods.addErrors(kTargetingErrors);
  methods.add("appIdentity", RunsOn::callingWorker, kUnguarded, bound(platform, appIdentity));
  methods.add("listRunningApps", RunsOn::callingWorker, kUnguarded, bound(platform, listRunningApps));
  methods.add("frontmostApp", RunsOn::callingWorker, kUnguarded, bound(platform, frontmostApp));
  registerLaunchMethod(methods, platform);
}

}  // namespace deskhand
