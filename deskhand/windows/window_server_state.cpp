#include "deskhand/windows/window_server_state.h"

#include <limits>
#include <string>
#include <unordered_map>

#include "deskhand/accessibility/ax_attributes.h"
#include "deskhand/core/params.h"
#include "deskhand/targeting/app_resolution.h"
#include "deskhand/windows/window_errors.h"

namespace deskhand {

namespace {

using platform::WindowRecord;

// A number field as an integer of the row: truncated toward zero; 0 when it is missing, not a
// number, or outside the type.
template <class Int>
std::optional<Int> integerField(const std::optional<platform::WindowField>& field) {
  std::optional<double> v = platform::windowFieldNumber(field);
  if (!v) return std::nullopt;
  return truncatedInteger<Int>(*v);
}

// The ten keys shared by catalog rows and application window rows.
JsonObject windowRow(const WindowRecord& record, int32_t pid, const platform::Rect& bounds) {
  JsonObject row;
  row.emplace("id", integerField<int64_t>(record.number).value_or(0));
  row.emplace("pid", pid);
  row.emplace("owner", platform::windowFieldString(record.ownerName).value_or(""));
  row.emplace("title", platform::windowFieldString(record.name).value_or(""));
  row.emplace("layer", integerField<int64_t>(record.layer).value_or(0));
  // On-screen is a number used as a boolean; a real boolean is accepted too.
  bool onScreen = false;
  if (auto b = platform::windowFieldBool(record.onScreen)) onScreen = *b;
  else if (auto n = platform::windowFieldNumber(record.onScreen)) onScreen = *n != 0;
  row.emplace("onScreen", onScreen);
  addWindowFrame(row, windowFrameOf(bounds));
  return row;
}

bool sizeable(const platform::Rect& r) { return r.size.width > 1 && r.size.height > 1; }

std::vector<WindowRecord> allWindows(platform::WindowList& windowList) {
  auto list = windowList.copyWindowInfo(platform::kWindowListOptionAll, 0);
  return list ? std::move(*list) : std::vector<WindowRecord>{};
}

}  // namespace

JsonObject windowServerState(platform::Platform& platform, const platform::RunningApplication& app) {
  const std::string rootPath = app.bundlePath.value_or("");
  JsonArray windows;
  // Each owner's executable is looked up once: a process owns many windows, and each look-up
  // searches the workspace's processes.
  std::unordered_map<int32_t, std::string> executables;
  for (const WindowRecord& record : allWindows(platform.windowList)) {
    std::optional<double> ownerNumber = platform::windowFieldNumber(record.ownerPid);
    if (!ownerNumber) continue;
    // An owner pid outside 32 bits is no process of this system.
    std::optional<int32_t> owner = truncatedInteger<int32_t>(*ownerNumber);
    if (!owner) continue;
    auto known = executables.find(*owner);
    if (known == executables.end()) known = executables.emplace(*owner, platform.workspace.executablePath(*owner)).first;
    std::string path = known->second;
    if (*owner != app.pid && !appOwnsExecutablePath(rootPath, path)) continue;
    std::optional<platform::Rect> bounds = platform::windowFieldRect(record.bounds);
    if (!bounds || !sizeable(*bounds)) continue;
    JsonObject row = windowRow(record, *owner, *bounds);
    row.emplace("path", std::move(path));
    windows.emplace_back(std::move(row));
  }
  return JsonObject{
      {"id", appDisplayId(app)},   {"name", appDisplayName(app)}, {"pid", app.pid},
      {"rootPath", rootPath},      {"windows", std::move(windows)},
  };
}

JsonArray windowServerCatalog(platform::WindowList& windowList) {
  JsonArray rows;
  for (const WindowRecord& record : allWindows(windowList)) {
    std::optional<double> number = platform::windowFieldNumber(record.number);
    std::optional<double> ownerNumber = platform::windowFieldNumber(record.ownerPid);
    std::optional<platform::Rect> bounds = platform::windowFieldRect(record.bounds);
    if (!number || !ownerNumber || !bounds) continue;
    std::optional<int64_t> id = truncatedInteger<int64_t>(*number);
    std::optional<int32_t> owner = truncatedInteger<int32_t>(*ownerNumber);
    if (!id || *id < 1 || !owner || *owner < 1 || !sizeable(*bounds)) continue;
    rows.emplace_back(windowRow(record, *owner, *bounds));
  }
  return rows;
}

JsonValue windowServerWindows(platform::Platform& platform, const JsonObject& params) {
  platform::RunningApplication app = requireAppFromParams(platform, params, kWindowServerNoApp);
  return windowServerState(platform, app);
}

JsonValue windowCatalog(platform::Platform& platform, const JsonObject&) {
  return windowServerCatalog(platform.windowList);
}

}  // namespace deskhand
