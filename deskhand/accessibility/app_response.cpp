/*
 * Records which accessibility reads failed and turns that into the reason a walk stopped. Reads
 * made through ResponseWatch pass to the wrapped facility, and note() sets a flag for either of
 * two error codes. The flags are not cleared here, so cut() can be asked once the walk is over.
 */
#include "deskhand/accessibility/app_response.h"

#include "deskhand/platform/ax_names.h"
#include "deskhand/targeting/app_resolution.h"
#include "deskhand/accessibility/accessibility_errors.h"

namespace deskhand {

ServiceError appNotRespondingError(const platform::RunningApplication& app) {
  return ServiceError(kAppNotResponding,
                      "Application not responding: " + appDisplayName(app) + " (pid " + std::to_string(app.pid) + ")");
}

const char* walkCutName(WalkCut cut) {
  switch (cut) {
    case WalkCut::none: return "";
    case WalkCut::notResponding: return "notResponding";
    case WalkCut::applicationGone: return "applicationGone";
  }
  // The switch handles each enumerator; this return covers a value outside them.
  return "";
}

// Relaxed order is enough because each flag stands alone and announces no other data.
void ResponseWatch::note(int32_t error) {
  if (error == platform::kAXErrorCannotComplete) unanswered_.store(true, std::memory_order_relaxed);
  if (error == platform::kAXErrorInvalidUIElement) elementGone_.store(true, std::memory_order_relaxed);
}

platform::AttributeResult ResponseWatch::copyAttributeValue(const platform::Element& element,
                                                            const std::string& attribute) {
  platform::AttributeResult result = inner_.copyAttributeValue(element, attribute);
  note(result.error);
  return result;
}

platform::ActionNamesResult ResponseWatch::copyActionNames(const platform::Element& element) {
  platform::ActionNamesResult result = inner_.copyActionNames(element);
  note(result.error);
  return result;
}

WalkCut ResponseWatch::cut(platform::Platform& platform, const platform::RunningApplication& app) {
  // The role is read through inner_, so this probe sets no flag itself. If just one button
  // vanished, the application still answers and the result depends on unanswered() alone.
  if (elementGone()) {
    // Elements come and go while a walk runs; the walk is cut only when the application went.
    const platform::AttributeResult role = inner_.copyAttributeValue(inner_.applicationElement(app.pid), ax::kRole);
    const std::optional<platform::RunningApplication> now = platform.workspace.applicationWithPid(app.pid);
    if (role.error == platform::kAXErrorInvalidUIElement || !now || now->terminated) return WalkCut::applicationGone;
  }
  return unanswered() ? WalkCut::notResponding : WalkCut::none;
}

}  // namespace deskhand
