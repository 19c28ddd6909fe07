#include "deskhand/core/method_registry.h"

#include <stdexcept>

#include "deskhand/core/protocol.h"

namespace deskhand {

MethodRegistry::MethodRegistry() { addErrors(kKernelErrors); }

void MethodRegistry::add(std::string name, RunsOn runsOn, bool guarded, MethodHandler handler) {
  if (runsOn == RunsOn::mainThread) throw std::logic_error("main-thread method without a body: " + name);
  addRow(MethodRow{std::move(name), runsOn, guarded, std::move(handler), nullptr, nullptr});
}

void MethodRegistry::addOnMain(std::string name, bool guarded, MainHandler handler) {
  addRow(MethodRow{std::move(name), RunsOn::mainThread, guarded, nullptr, std::move(handler), nullptr});
}

void MethodRegistry::addQuick(std::string name, MethodHandler handler) {
  MethodRow row{std::move(name), RunsOn::callingWorker, kUnguarded, std::move(handler), nullptr, nullptr};
  row.quick = true;
  addRow(std::move(row));
}

void MethodRegistry::addAsync(std::string name, bool guarded, AsyncHandler handler) {
  addRow(MethodRow{std::move(name), RunsOn::callingWorker, guarded, nullptr, nullptr, std::move(handler)});
}

void MethodRegistry::addRow(MethodRow row) {
  if (!row.handler && !row.onMain && !row.onAsync) throw std::logic_error("method without a handler: " + row.name);
  if (find(row.name)) throw std::logic_error("method registered twice: " + row.name);
  rows_.push_back(std::move(row));
}

void MethodRegistry::addErrors(std::span<const ErrorCode* const> errors) {
  for (const ErrorCode* error : errors) {
    bool known = false;
    for (const ErrorCode* other : errors_) {
      if (other == error) known = true;
      else if (other->code == error->code && other->domain == error->domain && !(other->shared && error->shared)) {
        throw std::logic_error("error code declared twice: " + std::string(error->domain) + " " +
                               std::to_string(error->code));
      }
    }
    if (!known) errors_.push_back(error);
  }
}

const MethodRow* MethodRegistry::find(std::string_view name) const {
  for (const MethodRow& row : rows_) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

void registerPingMethod(MethodRegistry& methods) {
  methods.addQuick("ping", [](const JsonObject&) -> JsonValue {
    return JsonObject{
        {"service", "Deskhand"},
        {"protocolVersion", protocolVersion},
        {"windowGuardVersion", 1},
        {"remoteDesktopInputVersion", 1},
        {"remoteDisplayVersion", 1},
    };
  });
}

}  // namespace deskhand
