/*
 * Turns a configured key chord into a toggle that other code can poll or listen to. The
 * constructor parses and checks the chord, watch() posts the installation of a key-down monitor to
 * the main loop, and a matching stroke goes through pressed(), which flips the state and calls the
 * listeners. One mutex guards the state, the watching flag and the listener list.
 */
#include "deskhand/mcp/stop_switch.h"

#include <stdexcept>

#include <asio/post.hpp>

namespace deskhand::mcp {

StopSwitch::StopSwitch(const std::string& chord) : name_(chord) {
  std::optional<KeyStroke> parsed = parseKeyCombination(chord);
  if (!parsed) throw std::invalid_argument("the stop chord \"" + chord + "\" names no key");
  if ((parsed->flags & kChordModifiers) == 0) {
    throw std::invalid_argument("the stop chord \"" + chord + "\" needs a modifier (ctrl, alt, shift or cmd)");
  }
  chord_ = *parsed;
}

StopSwitch::~StopSwitch() {
  *alive_ = false;  // an install still queued on the loop does nothing
  if (monitor_) monitor_->reset();
}

void StopSwitch::watch(platform::InputMonitors& monitors, asio::io_context& mainLoop) {
  monitor_ = std::make_shared<std::unique_ptr<platform::InputMonitor>>();
  // alive is captured by value, so an install that runs after the switch is gone can see the flag
  // and return before it touches this.
  asio::post(mainLoop, [this, &monitors, monitor = monitor_, alive = alive_] {
    if (!*alive) return;
    *monitor = monitors.addGlobalMonitor(uint64_t{1} << platform::kInputKeyDown, [this](const platform::InputEvent& event) {
      if (isChord(KeyStroke{event.keyCode, event.modifierFlags})) pressed();
    });
    MutexLock lock(mutex_);
    watching_ = *monitor != nullptr;
  });
}

bool StopSwitch::watching() const {
  MutexLock lock(mutex_);
  return watching_;
}

bool StopSwitch::isChord(const KeyStroke& stroke) const {
  // Flag bits outside kChordModifiers are masked off on both sides, so they cannot spoil a match.
  return stroke.keyCode == chord_.keyCode && (stroke.flags & kChordModifiers) == (chord_.flags & kChordModifiers);
}

void StopSwitch::pressed() {
  std::vector<std::function<void(bool)>> listeners;
  bool now;
  {
    MutexLock lock(mutex_);
    now = stopped_ = !stopped_;
    for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
  }
  // Called from a copy with the mutex released, so a listener may itself call stopped() or
  // removeListener().
  for (const auto& listener : listeners) listener(now);
}

bool StopSwitch::stopped() const {
  MutexLock lock(mutex_);
  return stopped_;
}

int StopSwitch::addListener(std::function<void(bool)> listener) {
  MutexLock lock(mutex_);
  const int id = nextListener_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void StopSwitch::removeListener(int id) {
  MutexLock lock(mutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace deskhand::mcp
