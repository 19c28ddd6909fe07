/*
 * Keeps the global input monitors of a simulated desktop and hands user input to them on its main
 * loop. A process-wide registry maps each desktop to the state its SimInputMonitors created, so
 * the static deliverUserInput can find it from the desktop alone. That state is shared by the
 * facility, the monitor handles and deliveries under way, and lives until the last of them lets
 * go. Destroying a handle uninstalls its monitor.
 */
#include "deskhand/platform/sim/sim_input_monitors.h"

#include <chrono>
#include <future>
#include <vector>

#include <asio/post.hpp>

#include "deskhand/base/mutex.h"

namespace deskhand::sim {

namespace json = boost::json;

struct SimInputMonitors::State {
  struct Installed {
    uint64_t mask = 0;
    std::shared_ptr<platform::InputMonitorHandler> handler;
  };
  Mutex mutex;
  std::map<uint64_t, Installed> monitors GUARDED_BY(mutex);  // in install order
  uint64_t nextId GUARDED_BY(mutex) = 1;

  // Calls every monitor that wants the event; a monitor removed meanwhile is skipped.
  size_t deliver(const platform::InputEvent& event) {
    std::vector<uint64_t> ids;
    {
      MutexLock lock(mutex);
      for (const auto& [id, m] : monitors) {
        // The range check comes first because shifting a 64-bit mask by a negative count, or by 64
        // or more, is undefined. A mask of 6 (binary 110) takes event types 1 and 2.
        if (event.type >= 0 && event.type < 64 && (m.mask >> event.type) & 1) ids.push_back(id);
      }
    }
    size_t delivered = 0;
    for (uint64_t id : ids) {
      std::shared_ptr<platform::InputMonitorHandler> handler;
      {
        // The lock covers just the lookup, and the copied shared_ptr keeps the handler alive. A
        // handler can therefore install or remove monitors, itself included, without deadlocking
        // or being destroyed in the middle of its call.
        MutexLock lock(mutex);
        auto it = monitors.find(id);
        if (it == monitors.end()) continue;
        handler = it->second.handler;
      }
      (*handler)(event);
      ++delivered;
    }
    return delivered;
  }
};

namespace {

// Each simulated desktop's input monitors, for the user input its control socket delivers.
Mutex registryMutex;
// Allocated once and never freed, so destructors that run during process exit can still use it.
std::map<const SimDesktop*, std::shared_ptr<SimInputMonitors::State>>& registry() REQUIRES(registryMutex) {
  static auto* r = new std::map<const SimDesktop*, std::shared_ptr<SimInputMonitors::State>>();
  return *r;
}

class SimInputMonitor final : public platform::InputMonitor {
 public:
  SimInputMonitor(SimDesktop& desktop, std::shared_ptr<SimInputMonitors::State> state, uint64_t id, uint64_t mask)
      : desktop_(desktop), state_(std::move(state)), id_(id), mask_(mask) {}
  // The handle may outlive the SimInputMonitors, because it shares the state, but not the desktop,
  // which it logs to.
  ~SimInputMonitor() override {
    {
      MutexLock lock(state_->mutex);
      state_->monitors.erase(id_);
    }
    desktop_.log(json::object{{"kind", "monitor"}, {"op", "remove"}, {"mask", mask_}});
  }

 private:
  SimDesktop& desktop_;
  std::shared_ptr<SimInputMonitors::State> state_;
  uint64_t id_;
  uint64_t mask_;
};

}  // namespace

SimInputMonitors::SimInputMonitors(SimDesktop& desktop) : desktop_(desktop), state_(std::make_shared<State>()) {
  MutexLock lock(registryMutex);
  registry()[&desktop] = state_;
}

SimInputMonitors::~SimInputMonitors() {
  MutexLock lock(registryMutex);
  registry().erase(&desktop_);
}

std::unique_ptr<platform::InputMonitor> SimInputMonitors::addGlobalMonitor(uint64_t mask,
                                                                           platform::InputMonitorHandler handler) {
  bool refused = desktop_.withWorld([](World& w) { return w.monitorRefused; });
  if (refused || !handler) return nullptr;
  uint64_t id = 0;
  {
    MutexLock lock(state_->mutex);
    // Ids only grow, so the map's key order is the install order, and an id collected by deliver
    // cannot come to mean a later monitor.
    id = state_->nextId++;
    state_->monitors[id] = State::Installed{mask, std::make_shared<platform::InputMonitorHandler>(std::move(handler))};
  }
  desktop_.log(json::object{{"kind", "monitor"}, {"op", "install"}, {"mask", mask}});
  return std::make_unique<SimInputMonitor>(desktop_, state_, id, mask);
}

size_t SimInputMonitors::deliverUserInput(SimDesktop& desktop, const platform::InputEvent& event) {
  std::shared_ptr<State> state;
  {
    MutexLock lock(registryMutex);
    auto it = registry().find(&desktop);
    if (it == registry().end()) return 0;
    state = it->second;
  }
  asio::io_context& loop = desktop.mainLoop();
  // Posting and then waiting on the loop's own thread would block the thread that has to run the
  // delivery.
  if (loop.get_executor().running_in_this_thread()) return state->deliver(event);
  auto done = std::make_shared<std::promise<size_t>>();
  std::future<size_t> delivered = done->get_future();
  // The callback owns copies of the state, event and promise, since the caller may have timed out
  // and returned before it runs.
  asio::post(loop, [state, event, done] { done->set_value(state->deliver(event)); });
  // The main loop runs for the life of the service; the bound only keeps a stopped loop from
  // hanging the caller.
  if (delivered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 0;
  return delivered.get();
}

}  // namespace deskhand::sim
