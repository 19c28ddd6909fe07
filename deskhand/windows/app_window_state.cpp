#include "deskhand/windows/app_window_state.h"

#include "deskhand/accessibility/app_response.h"
#include "deskhand/accessibility/ax_attributes.h"
#include "deskhand/platform/ax_names.h"
#include "deskhand/targeting/app_resolution.h"
#include "deskhand/targeting/targeting_errors.h"
#include "deskhand/windows/window_errors.h"

namespace deskhand {

std::vector<platform::Element> applicationWindows(platform::Accessibility& ax, const platform::Element& application) {
  std::optional<platform::AttributeValue> value = axAttribute(ax, application, ax::kWindows);
  if (!value) return {};
  if (auto* list = std::get_if<std::vector<platform::Element>>(&*value)) return std::move(*list);
  return {};
}

JsonObject appWindowState(platform::Platform& platform, const platform::RunningApplication& app) {
  // An application that does not answer is not one without windows.
  ResponseWatch ax(platform.accessibility);
  const platform::Element application = ax.applicationElement(app.pid);
  const std::vector<platform::Element> windows = applicationWindows(ax, application);
  if (ax.unanswered()) throw appNotRespondingError(app);
  platform::Element focused;
  if (std::optional<platform::AttributeValue> value = axAttribute(ax, application, ax::kFocusedWindow)) {
    if (auto* element = std::get_if<platform::Element>(&*value)) focused = *element;
  }

  JsonArray rows;
  rows.reserve(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    const platform::Element& window = windows[i];
    WindowFrame frame = axElementBox(ax, window);
    JsonObject row;
    row.emplace("index", static_cast<int64_t>(i));
    row.emplace("title", axString(ax, window, ax::kTitle));
    row.emplace("role", axString(ax, window, ax::kRole));
    row.emplace("minimized", axBool(ax, window, ax::kMinimized));
    row.emplace("focused", static_cast<bool>(focused) && window == focused);
    addWindowFrame(row, frame);
    rows.emplace_back(std::move(row));
  }
  if (ax.unanswered()) throw appNotRespondingError(app);

  // The flags as the workspace knows them now (an unhide may just have cleared "hidden"); an
  // application that is no longer running has terminated.
  std::optional<platform::RunningApplication> now = platform.workspace.applicationWithPid(app.pid);
  const bool hidden = now ? now->hidden : app.hidden;
  const bool terminated = now ? now->terminated : true;
  return JsonObject{
      {"trusted", ax.isProcessTrusted()},
      {"id", appDisplayId(app)},
      {"name", appDisplayName(app)},
      {"pid", app.pid},
      {"hidden", hidden},
      {"terminated", terminated},
      {"windows", std::move(rows)},
  };
}

JsonValue appWindows(platform::Platform& platform, const JsonObject& params) {
  platform::RunningApplication app = requireAppFromParams(platform, params, kNoTargetApp);
  return appWindowState(platform, app);
}

JsonValue restoreAppWindows(platform::Platform& platform, const JsonObject& params) {
  platform::RunningApplication app = requireAppFromParams(platform, params, kRestoreWindowsNoApp);
  // Shown again without being brought to the front; whether it worked shows in "hidden".
  if (app.hidden) platform.workspace.unhideApplication(app.pid);
  platform::Accessibility& ax = platform.accessibility;
  int64_t restored = 0;
  for (const platform::Element& window : applicationWindows(ax, ax.applicationElement(app.pid))) {
    if (!axBool(ax, window, ax::kMinimized)) continue;
    if (ax.setAttributeValue(window, ax::kMinimized, false) == platform::kAXErrorSuccess) ++restored;
  }
  JsonObject state = appWindowState(platform, app);
  state.emplace("restored", restored);
  return state;
}

}  // namespace deskhand
