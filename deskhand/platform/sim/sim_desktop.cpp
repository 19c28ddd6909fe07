// TEMPORARY stand-in (untracked).
#include "deskhand/platform/sim/sim_desktop.h"
namespace deskhand::sim {
struct SimDesktop::Internals {};
SimDesktop::SimDesktop(World world, asio::io_context& mainLoop, SimOptions) : world_(std::move(world)), mainLoop_(mainLoop) {}
SimDesktop::~SimDesktop() = default;
void SimDesktop::log(boost::json::object) {}
bool SimDesktop::logKept() const { return false; }
void SimDesktop::fireTriggers(const std::string&, const boost::json::object&) {}
boost::json::object SimDesktop::runCommand(const boost::json::object&) { return {{"ok", false}}; }
void SimDesktop::notify(NodeId, const std::string&) {}
void SimDesktop::setNotificationSink(NotificationSink) {}
void SimDesktop::startControlServer() {}
void SimDesktop::stopControlServer() {}
World parseWorld(const boost::json::value&, const std::string&) { return World{}; }
World loadWorldFile(const std::string&) { return World{}; }
World demoWorld() { return World{}; }
boost::json::object worldToJson(const World&) { return {}; }
bool World::privateFunctionFound(const std::string& name) const { auto it = privateFunctions.find(name); return it == privateFunctions.end() || it->second; }
const SimApp* World::appWithPid(int32_t pid) const { for (auto& a : apps) if (a.pid == pid) return &a; return nullptr; }
SimApp* World::appWithPid(int32_t pid) { for (auto& a : apps) if (a.pid == pid) return &a; return nullptr; }
}
