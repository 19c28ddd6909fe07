#include "deskhand/core/dispatcher.h"

#include "deskhand/accessibility/element_paths.h"
#include "deskhand/accessibility/text_selection.h"
#include "deskhand/accessibility/tree_snapshot.h"
#include "deskhand/core/params.h"
#include "deskhand/core/protocol.h"
#include "deskhand/core/service.h"
#include "deskhand/core/service_error.h"
#include "deskhand/input/input_methods.h"
#include "deskhand/pasteboard/pasteboard_methods.h"
#include "deskhand/recording/action_recording.h"
#include "deskhand/remote/remote_display.h"
#include "deskhand/remote/remote_input_state.h"
#include "deskhand/targeting/app_resolution.h"
#include "deskhand/windows/window_guard.h"
#include "deskhand/windows/window_methods.h"

namespace deskhand {

namespace {

JsonValue ping(Service&, const JsonObject&) {
  return JsonObject{
      {"service", "Deskhand"},
      {"protocolVersion", protocolVersion},
      {"windowGuardVersion", 1},
      {"remoteDesktopInputVersion", 1},
      {"remoteDisplayVersion", 1},
  };
}

constexpr RunsOn worker = RunsOn::callingWorker;
constexpr RunsOn mainThread = RunsOn::mainThread;
constexpr RunsOn remoteQueue = RunsOn::remoteInputQueue;
constexpr bool guarded = true;
constexpr bool unguarded = false;

// Rows without a handler are not served yet and answer like unknown names.
const MethodRow kMethods[] = {
    {"ping", worker, unguarded, ping},
    {"remoteDisplayStatus", mainThread, unguarded, nullptr, remoteDisplayStatus},
    {"remoteDisplayEnsure", mainThread, unguarded, nullptr, remoteDisplayEnsure},
    {"remoteDisplayRelease", mainThread, unguarded, nullptr, remoteDisplayRelease},
    {"remoteDesktopInput", remoteQueue, unguarded, remoteDesktopInput},
    {"interactionSnapshot", worker, unguarded, interactionSnapshotMethod},
    {"startRecording", mainThread, unguarded, nullptr, startRecording},
    {"stopRecording", mainThread, unguarded, nullptr, stopRecording},
    {"appIdentity", worker, unguarded, appIdentity},
    {"listRunningApps", worker, unguarded, listRunningApps},
    {"appWindows", worker, unguarded, appWindows},
    {"restoreAppWindows", worker, unguarded, restoreAppWindows},
    {"windowServerWindows", worker, unguarded, windowServerWindows},
    {"windowCatalog", worker, unguarded, windowCatalog},
    {"watchApp", mainThread, unguarded, nullptr, watchApp},
    {"captureWindow", worker, unguarded, captureWindow},
    {"axTree", worker, unguarded, axTree},
    {"performAXAction", worker, guarded, performAXAction},
    {"setAXValue", worker, guarded, setAXValue},
    {"selectAXText", worker, unguarded, selectAXText},
    {"frontmostApp", worker, unguarded, frontmostApp},
    {"pasteboardSnapshot", worker, unguarded, pasteboardSnapshot},
    {"pasteboardRestore", worker, unguarded, pasteboardRestore},
    {"bringToFront", worker, unguarded, bringToFront},
    {"restoreFront", worker, unguarded, restoreFront},
    {"postKey", worker, guarded, postKey},
    {"postScroll", worker, guarded, postScroll},
    {"postMouse", worker, guarded, postMouse},
};

}  // namespace

std::span<const MethodRow> methodTable() { return kMethods; }

JsonObject staleWindowResult() {
  return JsonObject{{"status", "stale-window"}, {"posted", false}, {"windowChanged", true}};
}

JsonValue handle(Service& service, const JsonObject& request) {
  const std::string method = stringParam(request, "method").value_or("");
  static const JsonObject kNoParams;
  const JsonObject* params = objectParam(request, "params");
  if (!params) params = &kNoParams;

  for (const MethodRow& row : kMethods) {
    if (row.name != method) continue;
    if (!row.onWorker && !row.onMain) break;  // not served
    if (row.guarded && !observedWindowMatches(service.platform().windowList, *params)) {
      return staleWindowResult();
    }
    if (row.onMain) {
      MainBody body = row.onMain(service, *params);
      return service.mainThread().run(body);
    }
    return row.onWorker(service, *params);
  }
  throw ServiceError(404, "Unknown method " + method);
}

}  // namespace deskhand
