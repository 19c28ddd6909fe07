#include "deskhand/core/dispatcher.h"

#include <future>

#include "deskhand/accessibility/element_paths.h"
#include "deskhand/accessibility/element_queries.h"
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
    {"findElements", worker, unguarded, findElements},
    {"waitFor", worker, unguarded, nullptr, nullptr, waitFor},
};

}  // namespace

std::span<const MethodRow> methodTable() { return kMethods; }

JsonObject staleWindowResult() {
  return JsonObject{{"status", "stale-window"}, {"posted", false}, {"windowChanged", true}};
}

struct Reply::State {
  explicit State(RequestCompletion done) : done(std::move(done)) {}
  ~State() {
    if (!answered.exchange(true)) done(RequestOutcome{std::nullopt, genericErrorText(kComputerUseDomain, 0), std::nullopt});
  }
  void answer(RequestOutcome outcome) {
    if (!answered.exchange(true)) done(std::move(outcome));
  }
  std::atomic<bool> answered{false};
  RequestCompletion done;
};

Reply::Reply(RequestCompletion done, std::shared_ptr<CancelSignal> cancel)
    : state_(std::make_shared<State>(std::move(done))), cancel_(std::move(cancel)) {}

void Reply::succeed(JsonValue result) const { state_->answer(RequestOutcome{std::move(result), {}, std::nullopt}); }

void Reply::fail(const std::exception& error) const {
  if (const auto* serviceError = dynamic_cast<const ServiceError*>(&error)) {
    state_->answer(RequestOutcome{std::nullopt, serviceError->message(), *serviceError});
  } else {
    state_->answer(RequestOutcome{std::nullopt, error.what(), std::nullopt});
  }
}

void dispatch(Service& service, const JsonObject& request, Reply reply) {
  try {
    const std::string method = stringParam(request, "method").value_or("");
    static const JsonObject kNoParams;
    const JsonObject* params = objectParam(request, "params");
    if (!params) params = &kNoParams;

    for (const MethodRow& row : kMethods) {
      if (row.name != method) continue;
      if (!row.onWorker && !row.onMain && !row.onAsync) break;  // not served
      if (row.guarded && !observedWindowMatches(service.platform().windowList, *params)) {
        return reply.succeed(staleWindowResult());
      }
      if (row.onAsync) return row.onAsync(service, *params, reply);
      if (row.onMain) {
        MainBody body = row.onMain(service, *params);
        return reply.succeed(service.mainThread().run(body));
      }
      return reply.succeed(row.onWorker(service, *params));
    }
    throw ServiceError(404, "Unknown method " + method);
  } catch (const std::exception& e) {
    reply.fail(e);
  } catch (...) {
    reply.fail(ServiceError(kComputerUseDomain, 0));
  }
}

JsonValue handle(Service& service, const JsonObject& request) {
  auto answer = std::make_shared<std::promise<RequestOutcome>>();
  dispatch(service, request,
           Reply([answer](RequestOutcome outcome) { answer->set_value(std::move(outcome)); },
                 std::make_shared<CancelSignal>()));
  RequestOutcome outcome = answer->get_future().get();
  if (outcome.failure) throw *outcome.failure;
  if (!outcome.result) throw std::runtime_error(outcome.error);
  return std::move(*outcome.result);
}

}  // namespace deskhand
