#pragma once

// Remote desktop input: a remote viewer's keys, text, wheel and pointer input posted to the
// HID event tap, with the keys and buttons it holds down remembered across requests, presses
// counted into multi-clicks, and everything released when input stops.
//
// All state is guarded by remoteInputLock, which is held for a whole request, a watchdog tick
// and a release, and never together with another lock.

#include <cstdint>
#include <limits>
#include <map>
#include <set>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "deskhand/base/mutex.h"
#include "deskhand/core/json.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// The most UTF-16 code units of text one "remoteDesktopInput" request types.
inline constexpr size_t kMaxRemoteTextUnits = 4096;

// The last remote press, for multi-click counting.
struct RemoteClickSequence {
  int64_t button = -1;
  double x = 0;
  double y = 0;
  double time = -std::numeric_limits<double>::infinity();
  int64_t clickCount = 0;
};

// The modifier flags of the held keys: shift, control, option, command (either side each).
uint64_t remoteModifierFlags(const std::set<uint16_t>& keys);

// The remote-input state of the process and its watchdog, which runs on the main loop every
// 2 seconds and releases everything when no input or heartbeat has come for more than 10
// seconds. Created before the reader starts; lives until exit.
class RemoteInput {
 public:
  RemoteInput(platform::Platform& platform, asio::io_context& mainLoop);
  RemoteInput(const RemoteInput&) = delete;
  RemoteInput& operator=(const RemoteInput&) = delete;

  // "remoteDesktopInput" {"type", ...} -> {"posted": true}; runs on the serial queue.
  JsonValue remoteDesktopInput(const JsonObject& params) EXCLUDES(remoteInputLock);

  // Releases every key and mouse button still held down and resets the click sequence: the
  // end-of-input step, run on the serial queue after any queued remote input.
  void releaseRemoteInput() EXCLUDES(remoteInputLock);

  // The watchdog's body, on the main thread.
  void remoteInputWatchdogTick() EXCLUDES(remoteInputLock);

  // Whether nothing is held and the click sequence is reset (for tests).
  bool holdsNothing() EXCLUDES(remoteInputLock);

 private:
  void scheduleWatchdog();
  double wallClockSeconds();
  void releaseRemoteInputLocked() REQUIRES(remoteInputLock);
  void postKey(const JsonObject& params) REQUIRES(remoteInputLock);
  void postText(const JsonObject& params) REQUIRES(remoteInputLock);
  void postWheel(const JsonObject& params) REQUIRES(remoteInputLock);
  void postPointer(const JsonObject& params) REQUIRES(remoteInputLock);

  platform::Platform& platform_;
  Mutex remoteInputLock;
  RemoteClickSequence remoteClicks GUARDED_BY(remoteInputLock);
  std::map<int64_t, int64_t> remotePressedClickCounts GUARDED_BY(remoteInputLock);
  std::set<uint16_t> remoteKeys GUARDED_BY(remoteInputLock);
  std::set<int64_t> remoteButtons GUARDED_BY(remoteInputLock);
  // Wall-clock seconds since 1970 of the last input or heartbeat.
  double remoteInputAt GUARDED_BY(remoteInputLock) = -std::numeric_limits<double>::infinity();
  asio::steady_timer remoteInputWatchdog;  // main thread only
};

}  // namespace deskhand
