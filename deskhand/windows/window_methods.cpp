#include "deskhand/windows/window_methods.h"

#include "deskhand/windows/app_window_state.h"
#include "deskhand/windows/window_server_state.h"
#include "deskhand/windows/window_errors.h"
#include "deskhand/windows/window_management.h"

namespace deskhand {

void registerWindowMethods(MethodRegistry& methods, platform::Platform& platform, WindowWatchers& watchers,
                           CaptureSlots& captureSlots) {
  methods.addErrors(kWindowErrors);
  methods.add("appWindows", RunsOn::callingWorker, kUnguarded, bound(platform, appWindows));
  methods.add("restoreAppWindows", RunsOn::callingWorker, kUnguarded, bound(platform, restoreAppWindows));
  methods.add("windowServerWindows", RunsOn::callingWorker, kUnguarded, bound(platform, windowServerWindows));
  methods.add("windowCatalog", RunsOn::callingWorker, kUnguarded, bound(platform, windowCatalog));
  methods.addOnMain("watchApp", kUnguarded,
                    [&platform, &watchers](const JsonObject& params) { return watchApp(platform, watchers, params); });
  methods.addAsync("captureWindow", kUnguarded, [&platform, &captureSlots](const JsonObject& params, Reply reply) {
    captureWindow(platform, captureSlots, params, reply);
  });
  registerWindowManagement(methods, platform);
}

}  // namespace deskhand
