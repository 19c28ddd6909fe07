#pragma once

// Watching an application's windows: one accessibility observer per process, whose
// notifications become "windowLifecycle" event lines. Everything here runs on the main thread.

#include <string>

#include "deskhand/core/json.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

class Service;

// Installs the observer for the application unless its pid is already watched; returns the
// watch result. Main thread only.
JsonObject installAppObserver(Service& service, const platform::RunningApplication& app);

// Registers every window notification on one window; failures are ignored.
void observeWindow(Service& service, platform::Observer& observer, const platform::Element& window);

// Builds one "windowLifecycle" event and writes it as one line.
void lifecycleEvent(Service& service, int32_t pid, const std::string& notification, const platform::Element& element);

}  // namespace deskhand
