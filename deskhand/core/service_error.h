#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace deskhand {

inline constexpr const char* kComputerUseDomain = "ComputerUse";
inline constexpr const char* kRemoteDisplayDomain = "RemoteDisplay";

// The codes of the "ComputerUse" domain, each with the message it carries and the methods
// that raise it. A code names one failure; where two methods share a code they share it here.
enum class ComputerUseError : int64_t {
  unexpected = 0,                // a failure that is no ServiceError and tells nothing of itself
  noRunningAppForPid = 1,        // "No running app for pid N": appIdentity
  missingSnapshotName = 2,       // "Missing pasteboard name": pasteboardSnapshot
  missingRestoreName = 3,        // "Missing pasteboard name": pasteboardRestore
  invalidKeyboardEvent = 4,      // "Invalid keyboard event": postKey
  invalidScrollEvent = 5,        // "Invalid scroll event": postScroll
  mouseEventNeedsPid = 6,        // "Background mouse event requires pid": postMouse
  cannotCreateMouseEvent = 7,    // "Cannot create mouse event": postMouse
  noTargetApp = 8,              // "No matching running app": appWindows;
                                 // "Target process is not running": bringToFront
  restoreWindowsNoApp = 9,       // "No matching running app": restoreAppWindows
  windowServerNoApp = 10,        // "No matching running app": windowServerWindows
  axTreeNoApp = 11,              // "No matching running app": axTree
  performActionNoApp = 12,       // "No matching running app": performAXAction
  editElementNoApp = 13,         // "No matching running app": setAXValue, selectAXText
  watchAppNoApp = 18,            // "No matching running app": watchApp
  missingWindowId = 19,          // "Missing window id": captureWindow
  windowNotCapturable = 20,      // "Window N is not available to ScreenCaptureKit": captureWindow
  unableToEncode = 21,           // "Unable to encode captured window": captureWindow
  captureTimedOut = 22,          // "ScreenCaptureKit window capture timed out": captureWindow
  captureReturnedNothing = 23,   // "ScreenCaptureKit returned no result": captureWindow
  captureNeedsMacOS14 = 24,      // "ScreenCaptureKit window screenshots require macOS 14 or later"
  missingRecordingId = 25,       // "Missing recording id": startRecording
  ambiguousApp = 28,             // the ambiguity message: every method that resolves an app
  remoteInputNotTrusted = 40,    // "Remote desktop requires Accessibility permission"
  remoteEventNotCreated = 41,    // no message: remoteDesktopInput could not create an event
  invalidRemoteInput = 42,       // "Invalid remote desktop input", or no message for a bad field
  findElementsNoApp = 43,        // "No matching running app": findElements
  waitForNoApp = 44,             // "No matching running app": waitFor
  invalidElementQuery = 45,      // "Invalid element query: ...": findElements, waitFor
  invalidWaitCondition = 46,     // "Invalid wait condition: ...": waitFor
  appNotResponding = 47,         // "Application not responding: NAME (pid N)": appWindows,
                                 // restoreAppWindows, axTree, findElements, waitFor
  desktopGone = 48,              // "The desktop is gone: ...": every request once the service's
                                 // display died (the process then exits, status 3)
  invalidClipboardContents = 49, // "Invalid clipboard contents: ...": pasteboardWrite
  clipboardNotTaken = 50,        // "The clipboard did not take the new contents": pasteboardWrite
  notInstalled = 51,             // "No installed application named NAME": launchApplication
  launchFailed = 52,             // "Could not launch NAME: WHY": launchApplication
  exitedBeforeWindow = 53,       // "NAME exited before showing a window (pid N)": launchApplication
  regionOutsideWindow = 54,      // "Invalid region: ...", "Region is outside window N": captureWindow
  invalidWindowChange = 55,      // "Invalid window change: ...": manageWindow
  noSuchWindow = 56,             // "No window N": manageWindow
  windowChangeNotDone = 57,      // "The window manager did not ACTION window N: ...": manageWindow
  unknownMethod = 404,           // "Unknown method NAME": the dispatcher
};

// The codes of the "RemoteDisplay" domain.
enum class RemoteDisplayError : int64_t {
  managerError = 1,  // the display manager's "error" text: remoteDisplayStatus/Ensure/Release
};

// A method failure. Only the message reaches the host; a failure without a message of its
// own is described by a generic sentence naming its domain and code.
class ServiceError : public std::exception {
 public:
  ServiceError(std::string domain, int64_t code, std::optional<std::string> message = std::nullopt);
  // A "ComputerUse" failure, with or without a message of its own.
  ServiceError(ComputerUseError code, std::optional<std::string> message = std::nullopt);
  // A "RemoteDisplay" failure.
  ServiceError(RemoteDisplayError code, std::string message);

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const std::optional<std::string>& ownMessage() const { return message_; }
  // The text sent as the response's "error".
  const std::string& message() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string domain_;
  int64_t code_;
  std::optional<std::string> message_;
  std::string text_;
};

// "The operation couldn’t be completed. (DOMAIN error CODE.)"
std::string genericErrorText(const std::string& domain, int64_t code);

}  // namespace deskhand
