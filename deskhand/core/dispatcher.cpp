#include "deskhand/core/dispatcher.h"

#include <stdexcept>

#include "deskhand/core/params.h"
#include "deskhand/core/service_error.h"

namespace deskhand {

JsonValue handle(const MethodRegistry& methods, MainThread& mainThread, const JsonObject& request) {
  const std::string method = stringParam(request, "method").value_or("");
  static const JsonObject kNoParams;
  const JsonObject* params = objectParam(request, "params");
  if (!params) params = &kNoParams;

  const MethodRow* row = methods.find(method);
  if (!row) throw ServiceError(ComputerUseError::unknownMethod, "Unknown method " + method);
  if (row->guarded) {
    if (!methods.windowGuard()) throw std::logic_error("guarded method without a window guard: " + method);
    if (std::optional<JsonValue> refusal = methods.windowGuard()(*params)) return std::move(*refusal);
  }
  if (row->runsOn == RunsOn::mainThread) {
    MainBody body = row->onMain(*params);
    return mainThread.run(body);
  }
  return row->handler(*params);
}

}  // namespace deskhand
