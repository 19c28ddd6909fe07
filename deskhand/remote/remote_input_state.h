#pragma once

namespace deskhand {

class Service;

// Releases every key and mouse button that remote desktop input still holds down.
// Called with remoteInputLock held.
void releaseRemoteInputLocked(Service& service);

// The watchdog's body, on the main thread every 2 seconds.
void remoteInputWatchdogTick(Service& service);

}  // namespace deskhand
