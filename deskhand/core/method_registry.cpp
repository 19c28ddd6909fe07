#include "deskhand/core/method_registry.h"

#include <algorithm>
#include <memory>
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

void MethodRegistry::addConstant(std::string name, JsonValue result) {
  std::string text;
  appendJson(text, result);
  auto shared = std::make_shared<const JsonValue>(std::move(result));
  MethodRow row{std::move(name), RunsOn::callingWorker, kUnguarded,
                [shared](const JsonObject&) -> JsonValue { return *shared; }, nullptr, nullptr};
  row.quick = true;
  row.constantResult = std::move(text);
  addRow(std::move(row));
}

void MethodRegistry::addAsync(std::string name, bool guarded, AsyncHandler handler) {
  addRow(MethodRow{std::move(name), RunsOn::callingWorker, guarded, nullptr, nullptr, std::move(handler)});
}

void MethodRegistry::addRow(MethodRow row) {
  if (!row.handler && !row.onMain && !row.onAsync) throw std::logic_error("method without a handler: " + row.name);
  if (find(row.name)) throw std::logic_error("method registered twice: " + row.name);
  rows_.push_back(std::move(row));
  index();
}

void MethodRegistry::index() {
  // The keys view the rows' own names: rebuilt whenever rows_ may have moved.
  byName_.clear();
  for (size_t i = 0; i < rows_.size(); ++i) byName_.emplace(rows_[i].name, i);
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
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &rows_[it->second];
}

void registerPingMethod(MethodRegistry& methods) {
  methods.addConstant("ping", JsonObject{
                                 {"service", "Deskhand"},
                                 {"protocolVersion", protocolVersion},
                                 {"windowGuardVersion", 1},
                                 {"remoteDesktopInputVersion", 1},
                                 {"remoteDisplayVersion", 1},
                             });
}

}  // namespace deskhand
