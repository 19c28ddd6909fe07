#pragma once

// Action recording: while a recording is active, every click, key press and scroll of the
// user anywhere on the desktop becomes one "recordingAction" event line.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "deskhand/base/mutex.h"
#include "deskhand/core/json.h"
#include "deskhand/core/method_registry.h"
#include "deskhand/core/protocol.h"
#include "deskhand/platform/accessibility.h"
#include "deskhand/platform/input_monitor.h"
#include "deskhand/platform/platform.h"
#include "deskhand/platform/workspace.h"

namespace deskhand {

// The monitored event types: left, right and other mouse button presses, key presses and
// scrolls (bit n set for type n).
inline constexpr uint64_t kRecordingEventMask = 0x240040A;

// While the frontmost application is one of these, nothing is written: the host application
// itself (the build setting DESKHAND_HOST_BUNDLE_ID), terminals and the system's
// credential prompts.
const std::vector<std::string>& recordingIgnoredAppIds();

// Key names that make a key press an action even without a command modifier.
const std::vector<std::string>& recordingActionKeyNames();

// The name of a virtual key code (US ANSI letter positions and a few named keys), else
// "key-" and the code in decimal.
std::string safeKeyName(uint16_t code);

// "cmd", "ctrl", "alt", "shift", in this order, for each flag that is set.
std::vector<std::string> recordingModifierNames(uint64_t modifierFlags);

// {"role", "label", "sensitive"} of an element; empty for the null element.
JsonObject summarizedElement(platform::Accessibility& ax, const platform::Element& element);

// The summary of the element an event concerns: for a key press the application's focused
// element, otherwise the element under the pointer; empty when there is none.
JsonObject elementAtRecordingEvent(platform::Platform& platform, const platform::InputEvent& event,
                                   const platform::RunningApplication& application);

// The recording of the process: at most one at a time, its global input monitor, its
// identifier and the count of events written. Created before the reader starts; lives until
// exit.
class RecordingSession {
 public:
  RecordingSession(platform::Platform& platform, ProtocolOutput& output) : platform_(platform), output_(output) {}
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  // "startRecording" {"recordingId"}: the identifier is checked on the worker; the body, which
  // replaces any running recording, runs on the main thread.
  MainBody startRecording(const JsonObject& params);
  // "stopRecording": the body runs on the main thread; params are ignored.
  MainBody stopRecording(const JsonObject& params);

  // The global monitor's handler, on the main thread: writes one "recordingAction" line.
  void emitRecordingEvent(const platform::InputEvent& event) EXCLUDES(recordingLock);

 private:
  platform::Platform& platform_;
  ProtocolOutput& output_;
  // The installed global input monitors (0 or 1). Main thread only.
  std::vector<std::unique_ptr<platform::InputMonitor>> recordingMonitors;
  Mutex recordingLock;
  std::string recordingId GUARDED_BY(recordingLock);
  int64_t recordingSequence GUARDED_BY(recordingLock) = 0;
};

// The feature's rows and failures.
void registerRecordingMethods(MethodRegistry& methods, RecordingSession& recording);

}  // namespace deskhand
