#include "deskhand/app/composition.h"

#include "deskhand/accessibility/accessibility_methods.h"
#include "deskhand/guard/window_guard.h"
#include "deskhand/pasteboard/pasteboard_methods.h"
#include "deskhand/remote/remote_methods.h"
#include "deskhand/targeting/app_resolution.h"
#include "deskhand/windows/window_methods.h"

namespace deskhand {

Composition::Composition(platform::Platform& platform, asio::io_context& mainLoop, int outputFd)
    : platform_(platform),
      output_(outputFd),
      recording_(platform, output_),
      lookups_(platform.privateFunctions),
      watchers_(platform, output_, lookups_.axGetWindow),
      input_{platform, lookups_},
      remoteInput_(platform, mainLoop),
      displays_(platform.displays),
      pasteboards_(platform),
      service_(methods_, mainLoop, output_) {
  registerPingMethod(methods_);
  registerRemoteMethods(methods_, remoteInput_, displays_);
  registerInputMethods(methods_, input_);
  registerRecordingMethods(methods_, recording_);
  registerTargetingMethods(methods_, platform_);
  registerWindowMethods(methods_, platform_, watchers_, captureSlots_);
  registerAccessibilityMethods(methods_, platform_);
  registerPasteboardMethods(methods_, pasteboards_);
  methods_.setWindowGuard(windowGuardCheck(platform_.windowList));

  // At the end of input, every key and button remote input still holds is released, on the
  // serial queue after any queued remote input.
  service_.addEndOfInputHook(RunsOn::serialQueue, [this] { remoteInput_.releaseRemoteInput(); });
}

}  // namespace deskhand
