#pragma once

// The person's stop switch: a key chord pressed at the desktop (Ctrl+Alt+Escape unless
// configured otherwise) stops the agent's hands until it is pressed again. While stopped,
// every tool that acts (posts input, sets values, switches the front, writes the clipboard,
// starts applications) is refused; looking goes on. The chord is seen through the desktop's
// global input monitors, the ones recordings use; the tools refuse to post the chord
// themselves, so input the service posts never trips it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "deskhand/base/mutex.h"
#include "deskhand/mcp/key_codes.h"
#include "deskhand/platform/input_monitor.h"

namespace deskhand::mcp {

class StopSwitch {
 public:
  // chord: as press_keys names keys ("ctrl+alt+Escape"). Throws std::invalid_argument for a
  // chord that names no key or has no modifier (a plain key would stop the agent whenever the
  // person types it).
  explicit StopSwitch(const std::string& chord);
  // On the main loop's thread, or once the loop no longer runs.
  ~StopSwitch();

  // Watches the desktop's input for the chord: the monitor is installed on the main loop's
  // thread, as the platform wants, once the loop runs. watching() says whether it was.
  void watch(platform::InputMonitors& monitors, asio::io_context& mainLoop);
  bool watching() const;

  // The chord was pressed: flips the switch and tells every listener the new state.
  void pressed();
  bool stopped() const;
  // Whether a stroke is the chord (which no tool may post).
  bool isChord(const KeyStroke& stroke) const;
  const std::string& chordName() const { return name_; }

  // Called with the new state, on the thread that saw the chord. The returned id removes it.
  int addListener(std::function<void(bool stopped)> listener);
  void removeListener(int id);

  // The modifiers that count: a chord matches with exactly these held.
  static constexpr uint64_t kChordModifiers = kShiftFlag | kControlFlag | kOptionFlag | kCommandFlag;

 private:
  std::string name_;
  KeyStroke chord_;
  mutable Mutex mutex_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  bool watching_ GUARDED_BY(mutex_) = false;
  int nextListener_ GUARDED_BY(mutex_) = 1;
  std::vector<std::pair<int, std::function<void(bool)>>> listeners_ GUARDED_BY(mutex_);
  // Installed on the main loop's thread, and removed with the switch, which goes on that
  // thread too (or once the loop no longer runs).
  std::shared_ptr<std::unique_ptr<platform::InputMonitor>> monitor_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace deskhand::mcp
