#pragma once

// Remote desktop input: a remote viewer's keys, text, wheel and pointer input posted to the
// HID event tap, with the keys and buttons it holds down remembered across requests, presses
// counted into multi-clicks, and everything released when input stops.
//
// All state lives in Service (remoteKeys, remoteButtons, remoteClicks,
// remotePressedClickCounts, remoteInputAt) and is guarded by remoteInputLock, which is held
// for a whole request, a watchdog tick and a release, and never together with another lock.

#include <cstdint>
#include <set>

#include "deskhand/core/json.h"

namespace deskhand {

class Service;

// The modifier flags of the held keys: shift, control, option, command (either side each).
uint64_t remoteModifierFlags(const std::set<uint16_t>& keys);

// "remoteDesktopInput" {"type", ...} -> {"posted": true}; runs on the serial remote-input queue.
JsonValue remoteDesktopInput(Service& service, const JsonObject& params);

// Releases every key and mouse button that remote desktop input still holds down and resets
// the click sequence. Called with remoteInputLock held.
void releaseRemoteInputLocked(Service& service);

// The watchdog's body, on the main thread every 2 seconds: releases everything when no input
// or heartbeat has come for more than 10 seconds.
void remoteInputWatchdogTick(Service& service);

}  // namespace deskhand
