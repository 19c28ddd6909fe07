#pragma once

// The control commands of the simulated desktop: a registry of ops by name. Each area adds its
// ops in its own file through one adder, called from controlOps() in control_ops.cpp:
//
//   void addMyOps(ControlOpRegistry& registry) {
//     registry.add("myOp", [](SimDesktop& desktop, const boost::json::object& command) {
//       ... read members with the helpers below, change the world with desktop.withWorld,
//       then (with no lock held) desktop.notify(...) ...
//       return boost::json::object{};  // extra answer members; "ok": true is added
//     });
//   }
//
// An op reports a bad command by throwing CommandError (or WorldParseError for world-file
// values); the answer is then {"ok": false, "error": text}.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "deskhand/platform/sim/sim_desktop.h"

namespace deskhand::sim {

struct CommandError {
  std::string message;
};

using ControlOp = std::function<boost::json::object(SimDesktop& desktop, const boost::json::object& command)>;

class ControlOpRegistry {
 public:
  void add(std::string name, ControlOp op) { ops_[std::move(name)] = std::move(op); }
  const ControlOp* find(std::string_view name) const {
    auto it = ops_.find(name);
    return it == ops_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, ControlOp, std::less<>> ops_;
};

// Every op, built once.
const ControlOpRegistry& controlOps();

void addDesktopOps(ControlOpRegistry& registry);        // control_ops.cpp
void addWindowOps(ControlOpRegistry& registry);         // window_ops.cpp
void addAppOps(ControlOpRegistry& registry);            // app_ops.cpp
void addAccessibilityOps(ControlOpRegistry& registry);  // accessibility_ops.cpp
void addInputMonitorOps(ControlOpRegistry& registry);   // input_monitor_ops.cpp

// Reading command members; each throws CommandError naming the member.
const boost::json::value& commandMember(const boost::json::object& command, std::string_view key);
std::string stringMember(const boost::json::object& command, std::string_view key);
double numberMember(const boost::json::object& command, std::string_view key);
int64_t integerMember(const boost::json::object& command, std::string_view key);
int32_t pidMember(const boost::json::object& command, std::string_view key);
// The element named by a string member (call with the world locked).
NodeId elementMember(const World& world, const boost::json::object& command, std::string_view key);

// Notifications to send once the world's lock is released, in order.
using Notifications = std::vector<std::pair<NodeId, std::string>>;
void sendNotifications(SimDesktop& desktop, const Notifications& notifications);

}  // namespace deskhand::sim
