#pragma once

// Watching an application's windows: one accessibility observer per process, whose
// notifications become "windowLifecycle" event lines. Everything here runs on the main thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "deskhand/core/json.h"
#include "deskhand/core/method_registry.h"
#include "deskhand/core/protocol.h"
#include "deskhand/platform/platform.h"

namespace deskhand {

// The watched applications of the process. Created before the reader starts; lives until
// exit. Main thread only, so it has no lock.
class WindowWatchers {
 public:
  // axGetWindow: the looked-up private function that gives a window element's number, if any.
  WindowWatchers(platform::Platform& platform, ProtocolOutput& output,
                 std::optional<platform::PrivateSymbol> axGetWindow);
  WindowWatchers(const WindowWatchers&) = delete;
  WindowWatchers& operator=(const WindowWatchers&) = delete;

  // Installs the observer for the application unless its pid is already watched; returns the
  // watch result.
  JsonObject installAppObserver(const platform::RunningApplication& app);

  // Registers every window notification on one window; failures are ignored.
  void observeWindow(platform::Observer& observer, const platform::Element& window);

  // Builds one "windowLifecycle" event and writes it as one line; dropped > 0: how many
  // notifications of the application were dropped since the last event ("dropped").
  void lifecycleEvent(int32_t pid, const std::string& notification, const platform::Element& element,
                      int64_t dropped = 0);

 private:
  void appObserverCallback(int32_t observerPid, const platform::Element& element, const std::string& notification);
  // The window's title now, else the last one read; remembered until the window is destroyed.
  std::string windowTitle(const platform::Element& element, bool destroyed);
  int64_t millisecondsNow();

  platform::Platform& platform_;
  ProtocolOutput& output_;
  const std::optional<platform::PrivateSymbol> axGetWindow_;
  // Accessibility observers of watched applications, by pid.
  std::map<int32_t, std::unique_ptr<platform::Observer>> appObservers;
  // The last title read of each window an event or the watch met: an event whose window no
  // longer answers (it was destroyed) or has no title at the moment still carries its title.
  std::unordered_map<platform::Element, std::string, platform::ElementHash> windowTitles_;
  // Of each watched pid, the dropped notifications already reported.
  std::map<int32_t, uint64_t> droppedReported_;
  const std::vector<std::string> windowNotifications;
};

// "watchApp" {"app" | "pid"}: resolves the application on the worker (code 18 when none
// matches), then installs the observer on the main thread.
MainBody watchApp(platform::Platform& platform, WindowWatchers& watchers, const JsonObject& params);

}  // namespace deskhand
