#include "deskhand/windows/window_methods.h"

namespace deskhand {

void registerWindowMethods(MethodRegistry& methods, platform::Platform& platform, WindowWatchers& watchers) {
  methods.add("appWindows", RunsOn::callingWorker, kUnguarded, bound(platform, appWindows));
  methods.add("restoreAppWindows", RunsOn::callingWorker, kUnguarded, bound(platform, restoreAppWindows));
  methods.add("windowServerWindows", RunsOn::callingWorker, kUnguarded, bound(platform, windowServerWindows));
  methods.add("windowCatalog", RunsOn::callingWorker, kUnguarded, bound(platform, windowCatalog));
  methods.addOnMain("watchApp", kUnguarded,
                    [&platform, &watchers](const JsonObject& params) { return watchApp(platform, watchers, params); });
  methods.add("captureWindow", RunsOn::callingWorker, kUnguarded, bound(platform, captureWindow));
}

}  // namespace deskhand
