#include "deskhand/windows/window_watching.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "deskhand/accessibility/ax_attributes.h"
#include "deskhand/core/protocol.h"
#include "deskhand/core/service_error.h"
#include "deskhand/platform/ax_names.h"
#include "deskhand/targeting/app_resolution.h"
#include "deskhand/windows/app_window_state.h"
#include "deskhand/windows/window_errors.h"

namespace deskhand {

namespace {

// Registered on the application element, in this order.
const char* const kApplicationNotifications[] = {
    ax::kWindowCreatedNotification,     ax::kFocusedWindowChangedNotification, ax::kMainWindowChangedNotification,
    ax::kApplicationHiddenNotification, ax::kApplicationShownNotification,     ax::kUIElementDestroyedNotification,
};

}  // namespace

WindowWatchers::WindowWatchers(platform::Platform& platform, ProtocolOutput& output,
                               std::optional<platform::PrivateSymbol> axGetWindow)
    : platform_(platform),
      output_(output),
      axGetWindow_(std::move(axGetWindow)),
      windowNotifications{ax::kMovedNotification,       ax::kResizedNotification,
                          ax::kTitleChangedNotification, ax::kWindowMiniaturizedNotification,
                          ax::kWindowDeminiaturizedNotification, ax::kUIElementDestroyedNotification} {}

// The observer callback of every watched process (observerPid: the process it was created for).
void WindowWatchers::appObserverCallback(int32_t observerPid, const platform::Element& element,
                                         const std::string& notification) {
  platform::PidResult owner = platform_.accessibility.elementPid(element);
  const int32_t pid = owner.error == platform::kAXErrorSuccess ? owner.pid : 0;
  // Windows opened after the watch began are followed too. They are registered before their
  // "AXWindowCreated" line goes out, so that a host reacting to that line at once (moving the
  // new window, say) already gets the window's own notifications.
  auto it = appObservers.find(observerPid);
  platform::Observer* observer = it != appObservers.end() ? it->second.get() : nullptr;
  if (notification == ax::kWindowCreatedNotification && observer) observeWindow(*observer, element);
  // Notifications the platform had to drop (an application sending more than can be delivered
  // in time) are counted on the next event that goes out.
  int64_t dropped = 0;
  if (observer) {
    const uint64_t total = observer->droppedNotifications();
    uint64_t& reported = droppedReported_[observerPid];
    if (total > reported) dropped = static_cast<int64_t>(std::min<uint64_t>(total - reported, INT64_MAX));
    reported = std::max(reported, total);
  }
  lifecycleEvent(pid, notification, element, dropped);
}

int64_t WindowWatchers::millisecondsNow() {
  double ms = std::trunc(platform_.system.nowMilliseconds());
  return std::isfinite(ms) ? static_cast<int64_t>(ms) : 0;
}

void WindowWatchers::observeWindow(platform::Observer& observer, const platform::Element& window) {
  for (const std::string& name : windowNotifications) observer.addNotification(window, name);
  windowTitle(window, false);
}

std::string WindowWatchers::windowTitle(const platform::Element& element, bool destroyed) {
  constexpr size_t kRemembered = 4096;
  std::string title = axString(platform_.accessibility, element, ax::kTitle);
  auto known = windowTitles_.find(element);
  if (title.empty() && known != windowTitles_.end()) title = known->second;
  if (destroyed) {
    if (known != windowTitles_.end()) windowTitles_.erase(known);
  } else if (!title.empty()) {
    if (windowTitles_.size() >= kRemembered) windowTitles_.clear();
    windowTitles_[element] = title;
  }
  return title;
}

void WindowWatchers::lifecycleEvent(int32_t pid, const std::string& notification, const platform::Element& element,
                                    int64_t dropped) {
  platform::Platform& platform = platform_;
  std::string appId;
  if (std::optional<platform::RunningApplication> app = platform.workspace.applicationWithPid(pid)) {
    appId = app->bundleIdentifier.value_or(app->localizedName.value_or(""));
  }
  JsonObject event{
      {"version", protocolVersion},
      {"event", "windowLifecycle"},
      {"pid", pid},
      {"appId", std::move(appId)},
      {"notification", notification},
      {"title", windowTitle(element, notification == ax::kUIElementDestroyedNotification)},
      {"at", millisecondsNow()},
  };
  if (axGetWindow_ && axString(platform.accessibility, element, ax::kRole) == ax::kWindowRole) {
    uint32_t windowId = 0;
    if (platform.privateFunctions.axUIElementGetWindow(*axGetWindow_, element, windowId) ==
            platform::kAXErrorSuccess &&
        windowId != 0) {
      event.emplace("windowId", static_cast<int64_t>(windowId));
    }
  }
  if (dropped > 0) event.emplace("dropped", dropped);
  output_.writeProtocolValue(event);
}

JsonObject WindowWatchers::installAppObserver(const platform::RunningApplication& app) {
  const int32_t pid = app.pid;
  if (appObservers.count(pid)) {
    return JsonObject{{"pid", pid}, {"watching", true}, {"existing", true}};
  }
  platform::Accessibility& ax = platform_.accessibility;
  platform::ObserverResult created =
      ax.createObserver(pid, [this, pid](const platform::Element& element, const std::string& notification) {
        appObserverCallback(pid, element, notification);
      });
  if (created.error != platform::kAXErrorSuccess || !created.observer) {
    return JsonObject{{"pid", pid}, {"watching", false}, {"code", static_cast<int64_t>(created.error)}};
  }
  platform::Observer& observer = *created.observer;
  const platform::Element application = ax.applicationElement(pid);
  for (const char* name : kApplicationNotifications) observer.addNotification(application, name);
  const std::vector<platform::Element> windows = applicationWindows(ax, application);
  for (const platform::Element& window : windows) observeWindow(observer, window);
  appObservers.emplace(pid, std::move(created.observer));
  return JsonObject{{"pid", pid}, {"watching", true}, {"windows", static_cast<int64_t>(windows.size())}};
}

MainBody watchApp(platform::Platform& platform, WindowWatchers& watchers, const JsonObject& params) {
  platform::RunningApplication app = requireAppFromParams(platform, params, kWatchAppNoApp);
  return [&watchers, app] { return JsonValue(watchers.installAppObserver(app)); };
}

}  // namespace deskhand
