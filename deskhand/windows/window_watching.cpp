#include "deskhand/windows/window_watching.h"

#include <cmath>

#include "deskhand/accessibility/ax_attributes.h"
#include "deskhand/core/protocol.h"
#include "deskhand/core/service.h"
#include "deskhand/targeting/app_resolution.h"
#include "deskhand/windows/app_window_state.h"
#include "deskhand/windows/window_methods.h"

namespace deskhand {

namespace {

// Registered on the application element, in this order.
const char* const kApplicationNotifications[] = {
    "AXWindowCreated",     "AXFocusedWindowChanged", "AXMainWindowChanged",
    "AXApplicationHidden", "AXApplicationShown",     "AXUIElementDestroyed",
};

// The observer callback of every watched process (observerPid: the process it was created for).
void appObserverCallback(Service& service, int32_t observerPid, const platform::Element& element,
                         const std::string& notification) {
  platform::PidResult owner = service.platform().accessibility.elementPid(element);
  const int32_t pid = owner.error == platform::kAXErrorSuccess ? owner.pid : 0;
  // Windows opened after the watch began are followed too. They are registered before their
  // "AXWindowCreated" line goes out, so that a host reacting to that line at once (moving the
  // new window, say) already gets the window's own notifications.
  if (notification == "AXWindowCreated") {
    auto it = service.appObservers.find(observerPid);
    if (it != service.appObservers.end() && it->second) observeWindow(service, *it->second, element);
  }
  lifecycleEvent(service, pid, notification, element);
}

int64_t millisecondsNow(Service& service) {
  double ms = std::trunc(service.platform().system.nowMilliseconds());
  return std::isfinite(ms) ? static_cast<int64_t>(ms) : 0;
}

}  // namespace

void observeWindow(Service& service, platform::Observer& observer, const platform::Element& window) {
  for (const std::string& name : service.windowNotifications) observer.addNotification(window, name);
}

void lifecycleEvent(Service& service, int32_t pid, const std::string& notification, const platform::Element& element) {
  platform::Platform& platform = service.platform();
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
      {"title", axString(platform.accessibility, element, "AXTitle")},
      {"at", millisecondsNow(service)},
  };
  if (service.axGetWindow && axString(platform.accessibility, element, "AXRole") == "AXWindow") {
    uint32_t windowId = 0;
    if (platform.privateFunctions.axUIElementGetWindow(*service.axGetWindow, element, windowId) ==
            platform::kAXErrorSuccess &&
        windowId != 0) {
      event.emplace("windowId", static_cast<int64_t>(windowId));
    }
  }
  service.output().writeProtocolValue(event);
}

JsonObject installAppObserver(Service& service, const platform::RunningApplication& app) {
  const int32_t pid = app.pid;
  if (service.appObservers.count(pid)) {
    return JsonObject{{"pid", pid}, {"watching", true}, {"existing", true}};
  }
  platform::Accessibility& ax = service.platform().accessibility;
  Service* owner = &service;
  platform::ObserverResult created =
      ax.createObserver(pid, [owner, pid](const platform::Element& element, const std::string& notification) {
        appObserverCallback(*owner, pid, element, notification);
      });
  if (created.error != platform::kAXErrorSuccess || !created.observer) {
    return JsonObject{{"pid", pid}, {"watching", false}, {"code", static_cast<int64_t>(created.error)}};
  }
  platform::Observer& observer = *created.observer;
  const platform::Element application = ax.applicationElement(pid);
  for (const char* name : kApplicationNotifications) observer.addNotification(application, name);
  const std::vector<platform::Element> windows = applicationWindows(ax, application);
  for (const platform::Element& window : windows) observeWindow(service, observer, window);
  service.appObservers.emplace(pid, std::move(created.observer));
  return JsonObject{{"pid", pid}, {"watching", true}, {"windows", static_cast<int64_t>(windows.size())}};
}

MainBody watchApp(Service& service, const JsonObject& params) {
  platform::RunningApplication app = requireAppFromParams(service, params, 18);
  return [&service, app] { return JsonValue(installAppObserver(service, app)); };
}

}  // namespace deskhand
