#pragma once

// Action recording: while a recording is active, every click, key press and scroll of the
// user anywhere on the desktop becomes one "recordingAction" event line.

#include <cstdint>
#include <string>
#include <vector>

#include "deskhand/core/dispatcher.h"
#include "deskhand/core/json.h"
#include "deskhand/platform/accessibility.h"
#include "deskhand/platform/input_monitor.h"
#include "deskhand/platform/workspace.h"

namespace deskhand {

class Service;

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
JsonObject summarizedElement(Service& service, const platform::Element& element);

// The summary of the element an event concerns: for a key press the application's focused
// element, otherwise the element under the pointer; empty when there is none.
JsonObject elementAtRecordingEvent(Service& service, const platform::InputEvent& event,
                                   const platform::RunningApplication& application);

// The global monitor's handler, on the main thread: writes one "recordingAction" line.
void emitRecordingEvent(Service& service, const platform::InputEvent& event);

// Method rows "startRecording" {"recordingId"} and "stopRecording"; bodies on the main thread.
MainBody startRecording(Service& service, const JsonObject& params);
MainBody stopRecording(Service& service, const JsonObject& params);

}  // namespace deskhand
